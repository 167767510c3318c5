#include "Encoding/Watermark.hpp"

#include "Operations/Export.hpp"

#include "Platform/Image/PictureConversion.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/Sanitizers.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
    const std::pair<const char*, std::vector<std::string>> lineRows[] = {
        {"one", {"one"}},
        {"a\r\nb", {"a", "", "b"}},
        {"\nmiddle\n", {"", "middle", ""}},
        {"x\u2028y\u0085z", {"x", "y", "z"}},
        {"caf\u00e9", {"caf\u00e9"}},
    };
    for (const auto& [text, expected] : lineRows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Watermark::lines(text), expected);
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

// What laying out a text and drawing it holds at its peak, beyond what the process held before,
// measured in a process of its own: the text library keeps what it allocated for a long line.
std::uint64_t laidOutPeak(const Watermark::Options& options) {
    int pipe[2];
    if (::pipe(pipe) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        auto font = Watermark::resolveFont(options);
        std::FILE* reset = std::fopen("/proc/self/clear_refs", "w");
        if (reset) std::fputs("5", reset), std::fclose(reset);
        const std::uint64_t before = statusBytes("VmRSS");
        if (font) {
            auto context = PlatformGraphics::BitmapContext::create(97, 131);
            auto block = Watermark::TextBlock::layOut(options, *font.value(), 97, 131, UINT64_MAX);
            if (block && context) block->draw(*context);
        }
        const std::uint64_t grown = statusBytes("VmHWM") - before;
        (void)!::write(pipe[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::uint64_t grown = 0;
    if (::read(pipe[0], &grown, sizeof grown) != sizeof grown) grown = 0;
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    return grown;
}

TEST(Watermark, ATextsLayoutIsHeldToWhatItsLengthCounts) {
    // The address sanitizer's quarantine and shadow keep what was freed resident beside what is held.
    if (TestSupport::addressSanitized) GTEST_SKIP() << "the sanitizer's runtime changes what is resident";
    struct Row {
        const char* name;
        std::string unit;
        int repeats;
        const char* fontName;
        std::optional<std::string> fontFile;
        bool plain;  // printable ASCII in a face that has it all: counted close to what it holds
    };
    const Row rows[] = {
        {"one line, 200 KB", "mark ", 40000, "DejaVu Sans", std::nullopt, true},
        {"one line, 1 MB", "mark ", 200000, "DejaVu Sans", std::nullopt, true},
        {"one line, 3 MB, bold from a file", "Wo fi", 600000, "", std::string(dejaVuBoldFile), true},
        {"one line past a million pixels", "MMMMMMMMMM", 100000, "Liberation Serif", std::nullopt, true},
        {"many short lines", "mark\n", 100000, "DejaVu Sans", std::nullopt, false},
        {"a run of its own for each character", "a\u3042", 100000, "DejaVu Sans", std::nullopt, false},
        {"directions that change", "a\u05d0", 10000, "DejaVu Sans", std::nullopt, false},
        {"accents", "e\u0301\u00e9", 200000, "DejaVu Serif", std::nullopt, false},
        {"no glyph in the font", "\u6f22\U0010FFFD", 100000, "DejaVu Sans", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Watermark::Options options;
        options.mode = "text", options.fontName = row.fontName, options.fontFile = row.fontFile, options.fontPx = 8;
        options.weight = row.fontFile ? "bold" : "normal";
        for (int i = 0; i < row.repeats; ++i) options.text += row.unit;
        auto font = Watermark::resolveFont(options);
        ASSERT_TRUE(font) << font.error().description();
        const std::uint64_t counted = Watermark::textLayoutBytes(options.text, *font.value());
        const std::uint64_t held = laidOutPeak(options);
        ASSERT_GT(held, 0u);
        EXPECT_LE(held, counted) << held << " bytes held";
        if (row.plain) {
            EXPECT_GE(held * 10, counted * 6) << held << " bytes held, " << counted << " counted";
        }
    }
}

TEST(Watermark, ATextIsLaidOutOnlyWithinWhatIsLeftForIt) {
    Watermark::Options options;
    options.mode = "text", options.fontName = "DejaVu Sans", options.text = "caf\u00e9\nmark";
    auto font = Watermark::resolveFont(options);
    ASSERT_TRUE(font);
    // Nine characters, one not ASCII, and two lines.
    const std::uint64_t counted = Watermark::textLayoutBytes(options.text, *font.value());
    EXPECT_EQ(counted, Watermark::layoutBytesPerText + 9 * Watermark::layoutBytesPerCharacter +
                           Watermark::layoutBytesPerOtherCharacter + 2 * Watermark::layoutBytesPerLine);
    const std::pair<std::uint64_t, bool> rows[] = {{counted, true}, {counted - 1, false}, {0, false}};
    for (const auto& [available, laid] : rows) {
        SCOPED_TRACE(available);
        auto block = Watermark::TextBlock::layOut(options, *font.value(), 400, 300, available);
        ASSERT_EQ(bool(block), laid);
        if (laid) EXPECT_TRUE(block->inkExtent());
        else
            EXPECT_EQ(block.error().description(), "the watermark text of 9 characters is too long to draw within the memory "
                                                   "an export may use, so the watermark wasn't drawn");
    }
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
