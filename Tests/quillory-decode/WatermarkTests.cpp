#include "Encoding/ImageEncoder.hpp"
#include "Encoding/Watermark.hpp"

#include "Operations/Export.hpp"

#include "Platform/Image/PictureConversion.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/Sanitizers.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include "Support/ProcessorTime.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using PlatformImage::Picture;

const char* const dejaVuFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const dejaVuBoldFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

TEST(Watermark, ColoursAreSixHexadecimalDigitsAfterOneHash) {
    struct Row {
        const char* text;
        int red, green, blue;
    };
    const Row rows[] = {
        {"FF8000", 255, 128, 0},  {"#FF8000", 255, 128, 0}, {"#ff8000", 255, 128, 0},
        {"+FF800", 15, 248, 0},   {"#+00001", 0, 0, 1},     {"#abc", 255, 255, 255},
        {"orange", 255, 255, 255}, {"##FF8000", 255, 255, 255}, {" FF800", 255, 255, 255},
        {"0xFF80", 255, 255, 255}, {"-FF800", 255, 255, 255}, {"++FF80", 255, 255, 255},
        {"FF8000 ", 255, 255, 255}, {"", 255, 255, 255},    {"#", 255, 255, 255},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto colour = Watermark::color(row.text);
        EXPECT_EQ(std::lround(colour.red * 255), row.red);
        EXPECT_EQ(std::lround(colour.green * 255), row.green);
        EXPECT_EQ(std::lround(colour.blue * 255), row.blue);
        EXPECT_EQ(colour.alpha, 1);
    }
}

TEST(Watermark, WhatDrawsAndHowTextSplitsIntoLines) {
    const std::tuple<const char*, const char*, const char*, bool> drawRows[] = {
        {"", "words", "", false},         {"Text", "words", "", false},  {"text", " \t\n\r\u00a0\u2028", "", false},
        {"text", " words ", "", true},     {"image", "", "", false},     {"image", "", "mark.png", true},
        {"image", "words", "", false},
    };
    for (const auto& [mode, text, imagePath, expected] : drawRows) {
        SCOPED_TRACE(std::string(mode) + "|" + text + "|" + imagePath);
        Watermark::Options options;
        options.mode = mode, options.text = text, options.imagePath = imagePath;
        EXPECT_EQ(Watermark::draws(options), expected);
    }
    const std::pair<std::string, std::vector<std::string>> lineRows[] = {
        {"one", {"one"}},
        {"", {""}},
        {"a\r\nb", {"a", "", "b"}},
        {"\nmiddle\n", {"", "middle", ""}},
        {"x\u2028y\u0085z\u2029", {"x", "y", "z", ""}},
        {"v\vf\fc\rn", {"v", "f", "c", "n"}},
        {"caf\u00e9\u00a0\t", {"caf\u00e9\u00a0\t"}},
        {"\xc2\n\xe2\x80", {"\xc2", "\xe2\x80"}},  // cut characters are no line breaks
    };
    for (const auto& [text, expected] : lineRows) {
        SCOPED_TRACE(text);
        std::vector<std::string> split;
        for (std::optional<std::string_view> rest = text; rest;) {
            const Watermark::SplitLine first = Watermark::firstLine(*rest);
            split.emplace_back(first.line);
            rest = first.rest;
        }
        EXPECT_EQ(split, expected);
    }
}

TEST(Watermark, PlacementClampsTheOffset) {
    struct Row {
        const char* horizontal;
        const char* vertical;
        double offset;
        double x, y;
    };
    const Row rows[] = {
        {"right", "bottom", 20, 1000 - 20 - 100, 20},
        {"left", "top", 20, 20, 500 - 20 - 50},
        {"center", "middle", 20, 450, 225},
        {"Left", "Top", 20, 1000 - 20 - 100, 20},  // case counts: anything else is the default
        {"left", "bottom", 500, 100, 100},
        {"left", "bottom", -5, 0, 0},
        {"left", "bottom", std::nan(""), 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.horizontal) + " " + row.vertical + " " + std::to_string(row.offset));
        Watermark::Options options;
        options.horizontal = row.horizontal, options.vertical = row.vertical, options.offset = row.offset;
        EXPECT_EQ(Watermark::originX(options, 100, 1000), row.x);
        EXPECT_EQ(Watermark::originY(options, 50, 500), row.y);
    }
}

TEST(Watermark, FontSizesOutsideReasonStillGiveAFont) {
    const std::pair<double, double> rows[] = {{36, 36}, {0, 12}, {-4, 12}, {std::nan(""), 12}, {1e12, 16384}};
    for (const auto& [asked, used] : rows) {
        SCOPED_TRACE(asked);
        Watermark::Options options;
        options.fontPx = asked, options.fontName = "DejaVu Sans";
        EXPECT_EQ(Watermark::fontSize(options), used);
        auto font = Watermark::resolveFont(options);
        ASSERT_TRUE(font) << font.error().description();
        EXPECT_NEAR(font.value()->ascent() + font.value()->descent(), used * 1.164, used * 0.05);
    }
}

TEST(Watermark, FontsResolveByFamilyOrFileAndNeverFakeBold) {
    struct Row {
        const char* name;
        std::optional<std::string> fontFile;
        std::string fontName;
        std::string weight;
        std::optional<std::string> message;
    };
    const Row rows[] = {
        {"family", std::nullopt, "DejaVu Sans", "normal", std::nullopt},
        {"family in another case, bold", std::nullopt, "dejavu sans", "bold", std::nullopt},
        {"unknown family", std::nullopt, "No Such Family", "normal",
         "No Such Family isn't installed on this computer, so the watermark wasn't drawn"},
        {"a face name is no family", std::nullopt, "DejaVu Sans Bold", "bold",
         "DejaVu Sans Bold isn't installed on this computer, so the watermark wasn't drawn"},
        {"empty name", std::nullopt, "", "normal", " isn't installed on this computer, so the watermark wasn't drawn"},
        {"empty font file means by name", std::string(), "DejaVu Sans", "normal", std::nullopt},
        {"font file", std::string(dejaVuFile), "ignored", "normal", std::nullopt},
        {"bold font file", std::string(dejaVuBoldFile), "", "bold", std::nullopt},
        {"regular font file asked for bold", std::string(dejaVuFile), "", "bold",
         "DejaVu Sans has no bold, so the watermark wasn't drawn"},
        {"missing font file", std::string("/no/such/font.ttf"), "DejaVu Sans", "normal",
         "the watermark font file couldn't be opened: /no/such/font.ttf"},
        {"a file that is no font", std::string("/etc/hostname"), "DejaVu Sans", "normal",
         "the watermark font file couldn't be opened: /etc/hostname"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Watermark::Options options;
        options.fontFile = row.fontFile, options.fontName = row.fontName, options.weight = row.weight;
        auto resolved = Watermark::resolveFont(options);
        if (row.message) {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().description(), *row.message);
        } else {
            ASSERT_TRUE(resolved) << resolved.error().description();
            EXPECT_EQ(resolved.value()->family(), "DejaVu Sans");
            EXPECT_EQ(resolved.value()->isBold(), row.weight == "bold");
        }
    }
}

// A figure of this process's /proc status (VmRSS, VmHWM), in bytes.
std::uint64_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// What laying out a text and drawing it on a canvas holds at its peak, beyond what the process held
// before, what its layout was counted at, and what the process still holds once the layout is let
// go of and freed memory given back.
struct LaidOut {
    std::uint64_t held = 0, counted = 0, kept = 0;
};

// The variable that has this program measure one text read from its input and end, before any test
// runs: a process that ran other tests holds on to what they freed, and the text library to the
// buffers it made, and laying out the text there would take little that is new.
const char* const measureVariable = "QUILLORY_MEASURE_TEXT_MARK";

// A text mark as the measuring program reads it: the font's family, its file, the weight, the size,
// the place across and up, the canvas's width and height, a line each, then the text to the end.
std::string described(const Watermark::Options& options, int width, int height) {
    return options.fontName + '\n' + options.fontFile.value_or("") + '\n' + options.weight + '\n' +
           std::to_string(options.fontPx) + '\n' + options.horizontal + '\n' + options.vertical + '\n' +
           std::to_string(width) + '\n' + std::to_string(height) + '\n' + options.text;
}

[[maybe_unused]] const bool measuring = [] {
    if (!std::getenv(measureVariable)) return false;
    std::string input;
    char buffer[1 << 16];
    for (ssize_t count; (count = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) input.append(buffer, count);
    Watermark::Options options;
    options.mode = "text";
    std::string fields[8];
    std::size_t at = 0;
    for (std::string& field : fields) {
        const std::size_t end = input.find('\n', at);
        if (end == std::string::npos) ::_exit(2);
        field = input.substr(at, end - at), at = end + 1;
    }
    options.fontName = fields[0];
    if (!fields[1].empty()) options.fontFile = fields[1];
    options.weight = fields[2], options.fontPx = std::stod(fields[3]);
    options.horizontal = fields[4], options.vertical = fields[5];
    const int width = std::stoi(fields[6]), height = std::stoi(fields[7]);
    options.text = input.substr(at);
    input = std::string();
    LaidOut laid;
    {
        auto font = Watermark::resolveFont(options);
        auto context = PlatformGraphics::BitmapContext::create(width, height);
        ::malloc_trim(0);
        std::FILE* reset = std::fopen("/proc/self/clear_refs", "w");
        if (reset) std::fputs("5", reset), std::fclose(reset);
        const std::uint64_t before = statusBytes("VmRSS");
        if (font && context) {
            {
                auto block = Watermark::TextBlock::layOut(options, *font.value(), width, height, UINT64_MAX);
                if (block) block->draw(*context);
                if (block) laid.counted = block->countedBytes();
            }
            laid.held = statusBytes("VmHWM") - before;
            ::malloc_trim(0);
            const std::uint64_t after = statusBytes("VmRSS");
            laid.kept = after > before ? after - before : 0;
        }
    }
    (void)!::write(STDOUT_FILENO, &laid, sizeof laid);
    ::_exit(0);
}();

// The text mark measured by a fresh run of this program, on a canvas of width x height.
LaidOut laidOutPeak(const Watermark::Options& options, int width = 97, int height = 131) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0) return {};
    if (::pipe(fromChild) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(toChild[0], STDIN_FILENO), ::dup2(fromChild[1], STDOUT_FILENO);
        for (int end : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(end);
        ::setenv(measureVariable, "1", 1);
        ::execl("/proc/self/exe", "QuilloryDecodeTests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]), ::close(fromChild[1]);
    const std::string text = described(options, width, height);
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t count = ::write(toChild[1], text.data() + at, text.size() - at);
        if (count <= 0) break;
        at += static_cast<std::size_t>(count);
    }
    ::close(toChild[1]);
    LaidOut laid;
    if (::read(fromChild[0], &laid, sizeof laid) != sizeof laid) laid = {};
    ::close(fromChild[0]);
    ::waitpid(child, nullptr, 0);
    return laid;
}

TEST(Watermark, ATextsLayoutIsHeldToWhatItsLinesCount) {
    // The address sanitizer's quarantine and shadow keep what was freed resident beside what is held.
    if (TestSupport::addressSanitized) GTEST_SKIP() << "the sanitizer's runtime changes what is resident";
    struct Row {
        const char* name;
        std::string unit;
        int repeats;
        const char* fontName;
        std::optional<std::string> fontFile;
        bool plain;  // one line of characters the face has, of one script: counted close to what it holds
        std::uint64_t countedAtMost = UINT64_MAX;
    };
    const std::string line79 = std::string("mark mark mark mark mark mark mark mark mark mark mark mark mark mark mark mar\n");
    const Row rows[] = {
        {"one line, 200 KB", "mark ", 40000, "DejaVu Sans", std::nullopt, true},
        {"one line, 1 MB", "mark ", 200000, "DejaVu Sans", std::nullopt, true},
        {"one line, 3 MB, bold from a file", "Wo fi", 600000, "", std::string(dejaVuBoldFile), true},
        {"one line past a million pixels", "MMMMMMMMMM", 100000, "Liberation Serif", std::nullopt, true},
        {"accented letters the face has", "\u00e9t\u00e9 ", 200000, "DejaVu Sans", std::nullopt, true},
        // Only the lines beside the picture's rows are let go of before the widest is known.
        {"many short lines", "mark\n", 100000, "DejaVu Sans", std::nullopt, false, 12 << 20},
        {"40,000 lines of 79 characters", line79, 40000, "DejaVu Sans", std::nullopt, false, 12 << 20},
        {"a run of its own for each character", "a\u3042", 100000, "DejaVu Sans", std::nullopt, false},
        {"directions that change", "a\u05d0", 10000, "DejaVu Sans", std::nullopt, false},
        {"accents", "e\u0301\u00e9", 200000, "DejaVu Serif", std::nullopt, false},
        {"combining accents on nothing", "\u0301", 300000, "DejaVu Sans", std::nullopt, false},
        {"no glyph in the font", "\u6f22\U0010FFFD", 100000, "DejaVu Sans", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Watermark::Options options;
        options.mode = "text", options.fontName = row.fontName, options.fontFile = row.fontFile, options.fontPx = 8;
        options.weight = row.fontFile ? "bold" : "normal";
        for (int i = 0; i < row.repeats; ++i) options.text += row.unit;
        const LaidOut laid = laidOutPeak(options);
        ASSERT_GT(laid.held, 0u);
        ASSERT_GT(laid.counted, 0u);
        EXPECT_LE(laid.held, laid.counted) << laid.held << " bytes held";
        EXPECT_LE(laid.counted, row.countedAtMost);
        if (row.plain) {
            EXPECT_GE(laid.held * 10, laid.counted * 6) << laid.held << " bytes held, " << laid.counted << " counted";
            // The text library keeps a buffer as large as the longest text it shaped at once: lines
            // of 1 and 3 MB shaped whole left 50 and 130 MB behind.
            EXPECT_LT(laid.kept, std::uint64_t{24} << 20) << laid.kept << " bytes kept";
        }
    }
}

TEST(Watermark, ALineIsCountedByWhatItsCharactersTakeInTheLayout) {
    auto font = PlatformText::FontFace::named("DejaVu Sans", false, 8);
    ASSERT_TRUE(font);
    using Face = PlatformText::FontFace;
    // Characters beside those a line must have, and the runs they may begin.
    struct Row {
        const char* name;
        std::string line;
        std::uint64_t characters, marks, runs;
    };
    const Row rows[] = {
        {"printable ASCII", "Mark 2026!", 10, 0, 0},
        {"accented letters the face has", "caf\u00e9 \u00c5", 6, 0, 0},
        {"combining accents", "e\u0301\u0302", 3, 2, 0},
        {"a script the face has, after another", "a\u03b1\u03b2b", 4, 0, 2},
        {"a tab sets itself and what follows apart", "a\tb", 3, 0, 2},
        {"written right to left", "\u05d0\u05d1", 2, 0, 2},
        {"no glyph in the face", "\u6f22", 1, 0, 1},
        {"a control character", "\u0007", 1, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(font->layoutBytes(row.line),
                  Face::layoutBytesPerLine +
                      row.characters * (Face::layoutBytesPerCharacter + Face::layoutBytesPerShapedCharacter) +
                      row.marks * Face::layoutBytesPerMark + row.runs * Face::layoutBytesPerRun);
    }
    // Beyond the longest piece shaped at once, a character holds its glyph and its place alone.
    const std::string pieces(3 * Face::Line::pieceBytes, 'm');
    EXPECT_EQ(font->layoutBytes(pieces), Face::layoutBytesPerLine + pieces.size() * Face::layoutBytesPerCharacter +
                                             Face::Line::pieceBytes * Face::layoutBytesPerShapedCharacter);
}

// What a text's layout holds at least is known before a font is looked at, and is never more than
// what any face counts for it: a text left out for it could not have been held in any face. Where
// the face has every glyph and the line one script, the two are the same.
TEST(Watermark, ATextsLeastLayoutIsKnownWithoutAFontAndNeverPastWhatAFaceCounts) {
    using Face = PlatformText::FontFace;
    auto sans = Face::named("DejaVu Sans", false, 8);
    auto serif = Face::named("DejaVu Serif", false, 36);
    ASSERT_TRUE(sans);
    ASSERT_TRUE(serif);
    const std::pair<std::string, bool> lines[] = {
        {"Mark 2026!", true},
        {"e\u0301\u0302 e\u0301", true},
        {"a\tb\tc", true},
        {std::string(3 * Face::Line::pieceBytes, 'm'), true},
        {"a\u03b1\u03b2b", false},
        {"\u05d0\u05d1 abc", false},
        {"\u6f22\U0010FFFD\u0007", false},
        {"\xff\xfe broken", false},
    };
    for (const auto& [line, same] : lines) {
        SCOPED_TRACE(line.substr(0, 40));
        const std::uint64_t least = Face::leastLayoutBytes(line);
        EXPECT_GE(least, Face::layoutBytesPerLine + line.size() / 4 * Face::layoutBytesPerCharacter);
        for (const auto* face : {sans.get(), serif.get()}) {
            EXPECT_LE(least, face->layoutBytes(line));
            if (same) EXPECT_EQ(least, face->layoutBytes(line));
        }
    }
    // A text is held at least by its costliest line, beside the font's caches.
    EXPECT_EQ(Watermark::leastTextBytes("Mark 2026!\n" + lines[3].first + "\r\nab"),
              Watermark::layoutBytesPerText + Face::leastLayoutBytes(lines[3].first));
}

TEST(Watermark, ATextIsLaidOutOnlyWithinWhatIsLeftForIt) {
    Watermark::Options options;
    options.mode = "text", options.fontName = "DejaVu Sans", options.text = "caf\u00e9\nmark";
    auto font = Watermark::resolveFont(options);
    ASSERT_TRUE(font);
    // Both lines land on the picture and are kept.
    const std::uint64_t counted =
        Watermark::layoutBytesPerText + font.value()->layoutBytes("caf\u00e9") + font.value()->layoutBytes("mark");
    const std::pair<std::uint64_t, bool> rows[] = {{counted, true}, {counted - 1, false}, {0, false}};
    for (const auto& [available, laid] : rows) {
        SCOPED_TRACE(available);
        auto block = Watermark::TextBlock::layOut(options, *font.value(), 400, 300, available);
        ASSERT_EQ(bool(block), laid);
        if (laid) {
            EXPECT_TRUE(block->inkExtent());
            EXPECT_EQ(block->countedBytes(), counted);
        } else {
            EXPECT_EQ(block.error().description(), "the watermark text of 9 characters is too long to draw within the memory "
                                                   "an export may use, so the watermark wasn't drawn");
        }
    }
}

TEST(Watermark, ALineThatWouldTakeTheTextLibraryLongIsLeftOutAtOnce) {
    Watermark::Options options;
    options.mode = "text", options.fontName = "DejaVu Sans", options.fontPx = 8;
    auto font = Watermark::resolveFont(options);
    ASSERT_TRUE(font);
    // The work of a line beyond its length: tabs walk what comes before them, marks stacked on one
    // character look back over each other; letters of one direction are never reordered.
    const std::pair<std::string, std::uint64_t> workRows[] = {
        {"mark mark", 0},
        {"a\tb\tc", 1 + 3},
        {"a\u0301\u0301\u0301 e\u0301", 9 + 1},
        {"\u0301\u0301\u0301", 0},  // on the dotted circle the shaper puts before them
        {"\t\u0007x\t", 0 + 3},
        {"\u05d0\u05d1 \u05d2", 0},
    };
    for (const auto& [line, work] : workRows) {
        SCOPED_TRACE(line);
        EXPECT_EQ(font.value()->layoutWork(line), work);
    }
    struct Row {
        const char* name;
        std::string text;
        bool laid;
    };
    std::string tabs, stacked = "a", turns, tabsOnLines;
    for (int i = 0; i < 66667; ++i) tabs += "\t\u0007x";
    for (int i = 0; i < 200000; ++i) stacked += "\u0301";
    for (int i = 0; i < 66667; ++i) turns += "a\u05d0 ";
    for (int i = 0; i < 2000; ++i) tabsOnLines += "\t\u0007x\t\u0007x\n";
    const Row rows[] = {
        {"200 KB of tabs and control characters", tabs, false},
        {"200,000 accents on one letter", stacked, false},
        {"200,000 characters that turn direction", turns, false},
        {"the same tabs a few on each line", tabsOnLines, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        options.text = row.text;
        const auto started = ProcessorTime::thisThread();
        auto block = Watermark::TextBlock::layOut(options, *font.value(), 97, 131, UINT64_MAX);
        const double seconds = std::chrono::duration<double>(ProcessorTime::thisThread() - started).count();
        ASSERT_EQ(bool(block), row.laid);
        // Laid out whole, the first three took from 14 s to a minute and more.
        EXPECT_LT(seconds, 10);
        if (!row.laid) {
            EXPECT_EQ(block.error().description(),
                      "the watermark text of 200001 characters is too long to lay out within the time an export "
                      "may take, so the watermark wasn't drawn");
        }
    }
}

TEST(Watermark, ALineThatTurnsDirectionIsLeftOutAtOnceOnlyWhereTheTextLibraryWouldReorderItForLong) {
    // The text library reorders the runs of a line that has runs of both directions by adding each
    // run of the line's own level after all those before it: where that level is written left to
    // right, 80,000 runs took it 5 s and 400,000 minutes. A line written right to left, or whose
    // runs are all written one way (embeddings and isolates of Latin in Latin, Arabic digits among
    // Latin letters, which the bidirectional algorithm raises two levels), is not reordered so:
    // 24,000 embedding pairs took it 0.1 s.
    Watermark::Options options;
    options.mode = "text", options.fontName = "DejaVu Sans", options.fontPx = 36;
    auto font = Watermark::resolveFont(options);
    ASSERT_TRUE(font);
    const auto repeated = [](const std::string& unit, int times) {
        std::string line;
        for (int i = 0; i < times; ++i) line += unit;
        return line;
    };
    struct Row {
        const char* name;
        std::string line;
        bool laid;
        double seconds;  // of processor time, at most
    };
    const Row rows[] = {
        {"right-to-left marks", repeated("a\u200f", 70000), false, 2},
        {"Arabic letter marks", repeated("a\u061c", 70000), false, 2},
        {"overrides and pops", repeated("a\u202eb\u202c", 70000), false, 2},
        {"Hebrew words among Latin ones", repeated("a \u05d0 ", 60000), false, 2},
        {"right-to-left isolates of Hebrew", repeated("a\u2067\u05d0\u2069", 70000), false, 2},
        {"left-to-right isolates of Hebrew", repeated("a\u2066\u05d0\u2069", 70000), false, 2},
        {"first-strong isolates of Hebrew", repeated("a\u2068\u05d0\u2069", 70000), false, 2},
        {"unit separators in a line turned by an override", "a\u202e" + repeated("\u05d0\u001f", 70000), false, 2},
        {"embedding pairs", repeated("x\u202ay\u202c", 24000), true, 1},
        {"embeddings of Latin in Latin", repeated("a\u202bb\u202ac\u202c\u202c", 20000), true, 5},
        {"isolates of Latin in Latin", repeated("a\u2067b\u2069", 20000), true, 5},
        {"Arabic digits among Latin letters", repeated("a\u0660", 40000), true, 5},
        {"left-to-right marks among Hebrew", repeated("\u05d0\u200e", 40000), true, 5},
        {"Latin words among Hebrew ones", repeated("\u05d0 a ", 30000), true, 5},
        {"left-to-right overrides in Hebrew", repeated("\u05d0\u202db\u202c", 30000), true, 5},
        {"an override of a few words", "\u202eQuillory 2026\u202c", true, 1},
        {"a right-to-left mark in a name", "Quillory\u200f \u05e9\u05dc\u05d5\u05dd\u200e 2026", true, 1},
        {"an isolate", "\u00a9 \u2067\u05e9\u05dc\u05d5\u05dd\u2069 2026", true, 1},
        {"Arabic digits in Arabic", "\u0633\u0646\u0629 \u0662\u0660\u0662\u0666", true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        options.text = row.line;
        const auto started = ProcessorTime::thisThread();
        auto block = Watermark::TextBlock::layOut(options, *font.value(), 1600, 1200, UINT64_MAX);
        const double seconds = std::chrono::duration<double>(ProcessorTime::thisThread() - started).count();
        ASSERT_EQ(bool(block), row.laid) << font.value()->layoutWork(row.line) << " steps of work";
        EXPECT_LT(seconds, row.seconds);
        if (row.laid) {
            EXPECT_TRUE(block->inkExtent());
        } else {
            const auto characters = std::count_if(row.line.begin(), row.line.end(), [](char byte) { return (byte & 0xC0) != 0x80; });
            EXPECT_EQ(block.error().description(), "the watermark text of " + std::to_string(characters) +
                                                       " characters is too long to lay out within the time an export "
                                                       "may take, so the watermark wasn't drawn");
        }
    }
}

TEST(Watermark, GlyphsPastTheLargestImagedSizeAreFilledAsOutlines) {
    if (TestSupport::addressSanitized) GTEST_SKIP() << "the sanitizer's runtime changes what is resident";
    // The images of "M" and "W" at 10,000 pixels, which the drawing library made and kept while the
    // text was drawn, took 300 MB beside the 24 MB of the canvas the drawing touches.
    Watermark::Options options;
    options.mode = "text", options.fontName = "DejaVu Sans", options.fontPx = 10000, options.text = "MW";
    options.horizontal = "center", options.vertical = "middle";
    const LaidOut laid = laidOutPeak(options, 3000, 2000);
    ASSERT_GT(laid.counted, 0u);
    EXPECT_LT(laid.held, std::uint64_t{64} << 20) << laid.held << " bytes held";
}

TEST(Watermark, WhatATextsGlyphsLeftInTheLibrariesCachesIsLetGoOfOnceItIsDrawn) {
    if (TestSupport::addressSanitized) GTEST_SKIP() << "the sanitizer's runtime changes what is resident";
    // Three glyphs of 10,000 pixels over a 3000 x 2000 picture: the drawing library kept their images,
    // and the font engine the last one's, about 420 MB in all, after the export.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        const auto render = [](const std::optional<Watermark::Options>& mark) {
            const PlatformImage::PixelFormat rgb{PlatformImage::ColorModel::rgb, PlatformImage::Sample::uint8,
                                                 PlatformImage::Alpha::none};
            auto picture = Picture::blank(3000, 2000, rgb);
            if (picture) (void)ImageEncoder::render(std::move(picture).value(), ImageEncoder::ExportFormat::png, {}, mark, {});
            ::malloc_trim(0);
            return statusBytes("VmRSS");
        };
        Watermark::Options mark;
        mark.mode = "text", mark.text = "Wq@", mark.fontName = "DejaVu Sans", mark.fontPx = 10000;
        mark.horizontal = "center", mark.vertical = "middle";
        // The same export unmarked first, and once marked: what the libraries make once for any
        // text stays, as it would after a small one.
        render(std::nullopt);
        mark.fontPx = 10, render(mark), mark.fontPx = 10000;
        const std::uint64_t reference = render(std::nullopt);
        const std::int64_t grown = static_cast<std::int64_t>(render(mark)) - static_cast<std::int64_t>(reference);
        (void)!::write(pipe[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::int64_t grown = INT64_MAX;
    if (::read(pipe[0], &grown, sizeof grown) != sizeof grown) grown = INT64_MAX;
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_LT(grown, std::int64_t{32} << 20) << grown << " bytes more resident than after the unmarked export";
}

// Exports drawn over a plain black picture, read back as pixels.
class WatermarkPixels : public ::testing::Test {
protected:
    void SetUp() override { TestSupport::run("convert -size 400x300 xc:black " + quoted(folder / "black.png")); }

    Picture render(const WatermarkOptions& options, std::optional<std::int64_t> maxWidth = std::nullopt) {
        ExportRequest request;
        request.id = "mark";
        request.sourcePath = (folder / "black.png").string();
        request.targetPath = (folder / "out.png").string();
        request.format = "PNG";
        request.maxWidth = maxWidth;
        request.watermark = options;
        auto rendered = Export::renderForExport(request, ImageEncoder::ExportFormat::png, std::nullopt, std::nullopt);
        EXPECT_TRUE(rendered) << rendered.error().description();
        EXPECT_FALSE(rendered->watermarkMessage) << *rendered->watermarkMessage;
        return rendered->picture;
    }

    // The box of lit pixels, in bitmap coordinates with y up: left, bottom, right, top (exclusive).
    struct Box {
        int left = 1 << 20, bottom = 1 << 20, right = -1, top = -1;
    };
    static Box litBox(const Picture& picture, int threshold = 128) {
        const auto rgba = PlatformImage::rgba8(picture, PlatformImage::Alpha::straight);
        Box box;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                if (rgba[(static_cast<std::size_t>(y) * picture.width() + x) * 4] >= threshold) {
                    const int up = picture.height() - 1 - y;
                    box.left = std::min(box.left, x), box.right = std::max(box.right, x + 1);
                    box.bottom = std::min(box.bottom, up), box.top = std::max(box.top, up + 1);
                }
        return box;
    }
    static bool lit(const Picture& picture, int x, int up, int threshold = 128) {
        const auto rgba = PlatformImage::rgba8(picture, PlatformImage::Alpha::straight);
        const int y = picture.height() - 1 - up;
        return rgba[(static_cast<std::size_t>(y) * picture.width() + x) * 4] >= threshold;
    }

    TemporaryDirectory folder;
};

TEST_F(WatermarkPixels, TextLandsInEachCornerAndTheCentre) {
    // Full blocks ink their whole advance and reach down to the font's descent.
    const std::string text = "\u2588\u2588\u2588";
    auto font = PlatformText::FontFace::named("DejaVu Sans", false, 36);
    ASSERT_TRUE(font);
    const double width = font->lineWidth(text), height = font->ascent() + font->descent();
    struct Row {
        const char* horizontal;
        const char* vertical;
        double left, bottom;
    };
    const Row rows[] = {
        {"right", "bottom", 400 - 20 - width, 20},
        {"left", "bottom", 20, 20},
        {"left", "top", 20, 300 - 20 - height},
        {"right", "top", 400 - 20 - width, 300 - 20 - height},
        {"center", "middle", (400 - width) / 2, (300 - height) / 2},
    };
    for (const auto& fromFile : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.horizontal) + " " + row.vertical + (fromFile ? " from the file" : " by name"));
            WatermarkOptions options;
            options.mode = "text", options.text = text, options.fontName = "DejaVu Sans", options.color = "#ff0000";
            if (fromFile) options.fontFile = dejaVuFile;
            options.horizontal = row.horizontal, options.vertical = row.vertical;
            const Box box = litBox(render(options));
            EXPECT_NEAR(box.left, row.left, 1.5);
            EXPECT_NEAR(box.right, row.left + width, 1.5);
            EXPECT_NEAR(box.bottom, row.bottom, 1.5);
            EXPECT_LE(box.top, row.bottom + height + 1.5);
            EXPECT_GT(box.top, row.bottom + height * 0.6);
        }
    }
}

TEST_F(WatermarkPixels, LinesAlignWithinTheBlockAsTheBlockDoes) {
    auto font = PlatformText::FontFace::named("DejaVu Sans", false, 24);
    ASSERT_TRUE(font);
    WatermarkOptions options;
    options.mode = "text", options.text = "\u2588\u2588\u2588\u2588\n\u2588", options.fontName = "DejaVu Sans";
    options.fontPx = 24;
    const double wide = font->lineWidth("\u2588\u2588\u2588\u2588"), narrow = font->lineWidth("\u2588");
    const double step = font->ascent() + font->descent() + font->leading();
    // The short last line sits on the bottom offset and is right-aligned under the long one.
    const Picture picture = render(options);
    const int row = 20 + 2;
    EXPECT_TRUE(lit(picture, static_cast<int>(400 - 20 - narrow / 2), row));
    EXPECT_FALSE(lit(picture, static_cast<int>(400 - 20 - wide + 2), row));
    EXPECT_TRUE(lit(picture, static_cast<int>(400 - 20 - wide + 2), static_cast<int>(row + step)));
}

TEST_F(WatermarkPixels, TurnsRunTheTextTheWayTheAngleSays) {
    // A full block then a lower half block: which side the half block lies on shows the turn.
    auto font = PlatformText::FontFace::named("DejaVu Sans", false, 36);
    ASSERT_TRUE(font);
    const std::string text = "\u2588\u2584";
    const double width = font->lineWidth(text), height = font->ascent() + font->descent();
    struct Row {
        std::int64_t angle;
        double spanX, spanY;
        // Where, as fractions of the lit box, a lit and an unlit pixel are found.
        double litX, litY, darkX, darkY;
    };
    const Row rows[] = {
        {0, width, height, 0.9, 0.1, 0.9, 0.9},     // the half block on the right, lower half
        {90, height, width, 0.1, 0.1, 0.9, 0.1},    // top to bottom; the half block below, on the left
        {180, width, height, 0.1, 0.9, 0.1, 0.1},   // upside down: the half block on the left, upper half
        {270, height, width, 0.9, 0.9, 0.1, 0.9},   // bottom to top: the half block above, on the right
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.angle);
        WatermarkOptions options;
        options.mode = "text", options.text = text, options.fontName = "DejaVu Sans", options.angle = row.angle;
        const Picture picture = render(options);
        const Box box = litBox(picture);
        // The turned block is placed by its turned extent: its right side 20 pixels from the edge.
        EXPECT_LE(box.right, 400 - 20 + 1);
        EXPECT_GE(box.left, 400 - 20 - row.spanX - 1);
        EXPECT_GE(box.bottom, 20 - 1);
        EXPECT_LE(box.top, 20 + row.spanY + 1);
        const auto at = [&](double fx, double fy) {
            return lit(picture, static_cast<int>(box.left + fx * (box.right - box.left)),
                       static_cast<int>(box.bottom + fy * (box.top - box.bottom)));
        };
        EXPECT_TRUE(at(row.litX, row.litY));
        EXPECT_FALSE(at(row.darkX, row.darkY));
    }
}

TEST_F(WatermarkPixels, APictureIsDrawnAtItsNaturalSizeAndBlendsAtItsOpacity) {
    TestSupport::run("convert -size 30x20 xc:white " + quoted(folder / "mark.png"));
    struct Row {
        double opacity;
        int gray;
    };
    const Row rows[] = {{50, 128}, {250, 255}, {100, 255}, {0, 0}, {-3, 0}, {std::nan(""), 0}};
    for (const auto& row : rows) {
        for (std::optional<std::int64_t> maxWidth : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{200}}) {
            SCOPED_TRACE(std::to_string(row.opacity) + (maxWidth ? " scaled" : ""));
            WatermarkOptions options;
            options.mode = "image", options.imagePath = (folder / "mark.png").string(), options.opacity = row.opacity;
            const Picture picture = render(options, maxWidth);
            const int width = picture.width();
            const auto rgba = PlatformImage::rgba8(picture, PlatformImage::Alpha::straight);
            const auto gray = [&](int x, int up) {
                return static_cast<int>(rgba[(static_cast<std::size_t>(picture.height() - 1 - up) * width + x) * 4]);
            };
            EXPECT_NEAR(gray(width - 20 - 1, 20), row.gray, 2);
            EXPECT_NEAR(gray(width - 20 - 30, 20 + 19), row.gray, 2);
            EXPECT_EQ(gray(width - 20, 20), 0);
            EXPECT_EQ(gray(width - 20 - 31, 20), 0);
            EXPECT_EQ(gray(width - 21, 20 + 20), 0);
            EXPECT_EQ(gray(width - 21, 19), 0);
        }
    }
}

TEST(WatermarkExport, AnUndrawableWatermarkIsReportedAndTheExportStillSucceeds) {
    TemporaryDirectory folder;
    TestSupport::run("convert -size 64x48 xc:gray " + quoted(folder / "gray.png"));
    struct Row {
        const char* name;
        WatermarkOptions options;
        std::string message;
    };
    WatermarkOptions unknownFont;
    unknownFont.mode = "text", unknownFont.text = "mark", unknownFont.fontName = "No Such Family";
    WatermarkOptions missingPicture;
    missingPicture.mode = "image", missingPicture.imagePath = (folder / "missing.png").string();
    const Row rows[] = {
        {"unknown font", unknownFont, "No Such Family isn't installed on this computer, so the watermark wasn't drawn"},
        {"missing picture", missingPicture, "the watermark image couldn't be opened: " + missingPicture.imagePath},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ExportRequest request;
        request.id = "mark";
        request.sourcePath = (folder / "gray.png").string();
        request.targetPath = (folder / "out.jpg").string();
        request.format = "JPEG";
        request.quality = 80;
        request.watermark = row.options;
        const ExportResponse response = Export::exportPicture(request, std::nullopt);
        EXPECT_FALSE(response.error);
        EXPECT_EQ(response.watermarkError, row.message);
        EXPECT_EQ(response.width, 64);
        EXPECT_GT(response.bytes.value_or(0), 0);
    }
}

}  // namespace
