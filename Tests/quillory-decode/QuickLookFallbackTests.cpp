// The system thumbnail fallback as the decode road and exports use it: the size asked of the
// system, the picture read back, the failure it answers, and the sizes the headers of the pictures
// only it reads tell.
#include "Decoding/QuickLookFallback.hpp"

#include "TestSupport/TemporaryDirectory.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QuickLookFallback::Ceiling;

class SystemFallback : public ::testing::Test {
protected:
    void SetUp() override {
        std::string command = "convert -size 300x200 gradient:red-blue '" + picture_.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    ThumbnailGenerator::Options isolated(fs::path thumbnailers) {
        ThumbnailGenerator::Options options;
        options.thumbnailerDirectories = std::vector<fs::path>{std::move(thumbnailers)};
        options.cacheDirectory = folder_ / "cache";
        return options;
    }
    // A thumbnailer that notes the size it was asked for and runs the script's last line.
    fs::path fake(const std::string& lastLine, const std::string& mimeTypes = "image/png;image/svg+xml;") {
        fs::path program = folder_ / "fake-thumbnailer";
        std::ofstream(program) << "#!/bin/sh\necho \"$3\" > '" << (folder_ / "size.txt").string() << "'\n"
                               << lastLine << "\n";
        fs::permissions(program, fs::perms::owner_all);
        fs::create_directories(folder_ / "thumbnailers");
        std::ofstream(folder_ / "thumbnailers" / "fake.thumbnailer")
            << "[Thumbnailer Entry]\nExec=" << program.string() << " %i %o %s\nMimeType=" << mimeTypes << "\n";
        return folder_ / "thumbnailers";
    }
    std::string askedSize() {
        std::ifstream stream(folder_ / "size.txt");
        std::string size;
        std::getline(stream, size);
        return size;
    }

    TestSupport::TemporaryDirectory directory_;
    const fs::path folder_ = directory_.path();
    const fs::path picture_ = folder_ / "picture.png";
};

TEST_F(SystemFallback, readsBackTheInstalledThumbnailersPicture) {
    auto thumbnail = QuickLookFallback::thumbnail(picture_, 128, Ceiling::capped, isolated("/usr/share/thumbnailers"));
    ASSERT_TRUE(thumbnail.ok()) << description(thumbnail.error());
    EXPECT_EQ(thumbnail->width(), 128);
    EXPECT_NEAR(thumbnail->height(), 85, 1);
}

TEST_F(SystemFallback, asksTheSystemAtMostTheCeilingOnTheDecodeRoad) {
    struct Row {
        int maxPixel;
        Ceiling ceiling;
        const char* asked;
    } rows[] = {{4096, Ceiling::capped, "2048"},
                {2048, Ceiling::capped, "2048"},
                {4096, Ceiling::none, "4096"},
                {512, Ceiling::capped, "512"}};
    auto thumbnailers = fake("cp \"$1\" \"$2\"");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.maxPixel);
        auto thumbnail = QuickLookFallback::thumbnail(picture_, row.maxPixel, row.ceiling, isolated(thumbnailers));
        ASSERT_TRUE(thumbnail.ok()) << description(thumbnail.error());
        EXPECT_EQ(askedSize(), row.asked);
        EXPECT_EQ(thumbnail->width(), 300);  // never enlarged
    }
}

// A thumbnailer enlarges what it draws to the size it is asked; this one draws 1024 x 768 whatever it
// is asked. A picture whose header tells its size (64 x 48 here) is asked at no more, and what comes
// back larger is brought down to it; a picture whose size nothing tells is taken as it comes.
TEST_F(SystemFallback, asksAndReadsAPictureWhoseHeaderTellsItsSizeAtNoMore) {
    const fs::path enlarged = folder_ / "enlarged.png";
    ASSERT_EQ(std::system(("convert -size 1024x768 gradient:red-blue '" + enlarged.string() + "'").c_str()), 0);
    for (const char* kind : {"bmp", "xpm"}) {
        const std::string command = "convert -size 64x48 gradient:red-blue '" + (folder_ / "logo.").string() + kind + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    auto thumbnailers = fake("cp '" + enlarged.string() + "' \"$2\"", "image/bmp;image/x-xpixmap;image/png;");
    struct Row {
        const char* name;
        int maxPixel;
        Ceiling ceiling;
        const char* asked;
        std::pair<int, int> size;
    } rows[] = {{"logo.bmp", 1024, Ceiling::none, "64", {64, 48}},
                {"logo.xpm", 30000, Ceiling::none, "64", {64, 48}},
                {"logo.xpm", 4096, Ceiling::capped, "64", {64, 48}},
                {"logo.bmp", 32, Ceiling::capped, "32", {32, 24}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(row.maxPixel));
        auto thumbnail = QuickLookFallback::thumbnail(folder_ / row.name, row.maxPixel, row.ceiling, isolated(thumbnailers));
        ASSERT_TRUE(thumbnail.ok()) << description(thumbnail.error());
        EXPECT_EQ(askedSize(), row.asked);
        EXPECT_EQ((std::pair{thumbnail->width(), thumbnail->height()}), row.size);
    }

    // The PNG a service hands a worker, read back there for the file it was made of.
    std::ifstream stream(enlarged, std::ios::binary);
    const std::vector<std::uint8_t> png{std::istreambuf_iterator<char>(stream), {}};
    struct Handed {
        fs::path file;
        std::pair<int, int> size;
    } handed[] = {{folder_ / "logo.bmp", {64, 48}}, {folder_ / "logo.xpm", {64, 48}}, {picture_, {1024, 768}}};
    for (const auto& row : handed) {
        SCOPED_TRACE(row.file.filename().string());
        auto read = QuickLookFallback::fromPng(png, 30000, row.file);
        ASSERT_TRUE(read.ok()) << description(read.error());
        EXPECT_EQ((std::pair{read->width(), read->height()}), row.size);
    }
}

TEST_F(SystemFallback, answersUnreadableWhenTheSystemHasNoPicture) {
    for (const char* lastLine : {"exit 1", "echo not a picture > \"$2\""}) {
        SCOPED_TRACE(lastLine);
        auto thumbnail = QuickLookFallback::thumbnail(picture_, 256, Ceiling::capped, isolated(fake(lastLine)));
        ASSERT_FALSE(thumbnail.ok());
        EXPECT_EQ(description(thumbnail.error()), "file could not be read as an image");
    }
}

// A thumbnailer stopped at its time limit says nothing of the file: the picture was too large for it
// to draw in time (the answer names the limit the service gives it). This one sleeps past a short
// limit; one that ends otherwise without a picture is still answered as above.
TEST_F(SystemFallback, answersTooLargeToDrawInTimeWhenTheThumbnailerIsStoppedAtItsLimit) {
    ThumbnailGenerator::Options options = isolated(fake("sleep 30"));
    options.limit = std::chrono::milliseconds(300);
    auto thumbnail = QuickLookFallback::thumbnail(picture_, 256, Ceiling::none, options);
    ASSERT_FALSE(thumbnail.ok());
    EXPECT_EQ(thumbnail.error(), DecodeError::thumbnailerTimedOut);
    EXPECT_EQ(description(thumbnail.error()), "the picture is too large for the system's thumbnailer to draw within 20 seconds");
}

TEST_F(SystemFallback, drawsSVGFilesBeyondTheCeilingItself) {
    auto thumbnailers = fake("cp '" + picture_.string() + "' \"$2\"");
    for (const char* name : {"drawing.svg", "DRAWING.SVG"}) {
        SCOPED_TRACE(name);
        fs::path drawing = folder_ / name;
        std::ofstream(drawing) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="20">)"
                               << R"(<rect width="30" height="20" fill="#0a0"/></svg>)";
        auto thumbnail = QuickLookFallback::thumbnail(drawing, 4096, Ceiling::capped, isolated(thumbnailers));
        ASSERT_TRUE(thumbnail.ok()) << description(thumbnail.error());
        EXPECT_EQ(thumbnail->width(), 4096);
        EXPECT_EQ(thumbnail->height(), 2731);
    }
    // At the ceiling or below, the system is asked like for any other file.
    fs::path drawing = folder_ / "drawing.svg";
    auto asked = QuickLookFallback::thumbnail(drawing, 1024, Ceiling::capped, isolated(thumbnailers));
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(asked->width(), 300);
}

// Little-endian fields, as the bitmap and icon headers written below hold them.
void putLittle(std::vector<std::uint8_t>& bytes, std::uint64_t value, int width) {
    for (int at = 0; at < width; ++at) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * at)));
}

// A BMP file header and an information header of 40 bytes, with no pixels after them.
std::vector<std::uint8_t> bitmapHeader(std::int32_t width, std::int32_t height) {
    std::vector<std::uint8_t> bytes{'B', 'M'};
    putLittle(bytes, 54, 4);
    putLittle(bytes, 0, 4);
    putLittle(bytes, 54, 4);
    putLittle(bytes, 40, 4);
    putLittle(bytes, static_cast<std::uint32_t>(width), 4);
    putLittle(bytes, static_cast<std::uint32_t>(height), 4);
    putLittle(bytes, 1, 2);
    putLittle(bytes, 24, 2);
    bytes.resize(54, 0);
    return bytes;
}

// An icon of one entry whose directory says `directorySide` (0 meaning 256) and whose picture is
// the given bytes.
std::vector<std::uint8_t> iconOf(std::uint8_t directorySide, const std::vector<std::uint8_t>& picture) {
    std::vector<std::uint8_t> bytes;
    putLittle(bytes, 0, 2);
    putLittle(bytes, 1, 2);
    putLittle(bytes, 1, 2);
    bytes.insert(bytes.end(), {directorySide, directorySide, 0, 0});
    putLittle(bytes, 1, 2);
    putLittle(bytes, 32, 2);
    putLittle(bytes, picture.size(), 4);
    putLittle(bytes, 22, 4);
    bytes.insert(bytes.end(), picture.begin(), picture.end());
    return bytes;
}

std::vector<std::uint8_t> pngHeader(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t side : {width, height})
        for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<std::uint8_t>(side >> shift));
    bytes.insert(bytes.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
    return bytes;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// An Apple icon family of these entries: each a type and its data.
std::vector<std::uint8_t> iconFamily(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
    std::vector<std::uint8_t> body;
    for (const auto& [type, data] : entries) {
        body.insert(body.end(), type.begin(), type.end());
        for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<std::uint8_t>((data.size() + 8) >> shift));
        body.insert(body.end(), data.begin(), data.end());
    }
    std::vector<std::uint8_t> bytes{'i', 'c', 'n', 's'};
    for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<std::uint8_t>((body.size() + 8) >> shift));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

TEST(DeclaredSize, readsTheSizeTheHeadersOfThePicturesOnlyTheFallbackReadsTell) {
    TestSupport::TemporaryDirectory directory;
    using Size = std::optional<std::pair<int, int>>;
    // Files made by a peer tool from a 64 x 48 picture, and a 48 x 48 icon.
    struct Made {
        const char* name;
        const char* conversion;
        Size expected;
    } made[] = {
        {"logo.bmp", "", std::pair{64, 48}},
        {"core.bmp", "BMP2:", std::pair{64, 48}},
        {"logo.ico", "-resize 48x48! ", std::pair{48, 48}},
        {"sizes.ico", "-define icon:auto-resize=16,32,48 ", std::pair{48, 48}},
        {"logo.tga", "", std::pair{64, 48}},
        {"Targa named without its extension", "TGA:", std::pair{64, 48}},
        {"logo.xbm", "", std::pair{64, 48}},
        {"logo.xpm", "", std::pair{64, 48}},
        {"logo.png", "", std::nullopt},
        {"logo.jpg", "", std::nullopt},
        {"logo.gif", "", std::nullopt},
    };
    for (const auto& row : made) {
        SCOPED_TRACE(row.name);
        const fs::path file = directory / row.name;
        std::string conversion = row.conversion;
        std::string prefix;
        if (conversion.ends_with(":")) std::swap(prefix, conversion);
        const std::string command = "convert -size 64x48 gradient:red-blue " + conversion + "'" + prefix + file.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        auto size = QuickLookFallback::declaredSize(file);
        ASSERT_EQ(size.has_value(), row.expected.has_value());
        if (size) {
            EXPECT_EQ((std::pair{size->width, size->height}), *row.expected);
        }
    }

    // Headers written here: the forms a peer tool does not make, and ones that do not read.
    std::vector<std::uint8_t> targa{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0, 100, 0, 32, 8};
    std::vector<std::uint8_t> cutBitmap = bitmapHeader(64, 48);
    cutBitmap.resize(20);
    std::vector<std::uint8_t> oddHeader = bitmapHeader(64, 48);
    oddHeader[14] = 99;
    // An icon's bitmap entry is the information header alone, its height counting the mask's rows.
    const std::vector<std::uint8_t> entryBitmap = bitmapHeader(32, 64);
    const std::vector<std::uint8_t> entryInfo(entryBitmap.begin() + 14, entryBitmap.end());
    struct Written {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Size expected;
    } written[] = {
        {"stored top-down.bmp", bitmapHeader(30, -20), std::pair{30, 20}},
        {"no width.bmp", bitmapHeader(0, 20), std::nullopt},
        {"cut short.bmp", cutBitmap, std::nullopt},
        {"no bitmap header of that length.bmp", oddHeader, std::nullopt},
        {"PNG entry, which is not drawn.ico", iconOf(0, pngHeader(512, 384)), std::nullopt},
        {"bitmap entry with its mask.ico", iconOf(32, entryInfo), std::pair{32, 32}},
        {"unreadable entry.ico", iconOf(0, {1, 2, 3}), std::nullopt},
        {"family of entries cut short.icns", iconFamily({{"is32", std::vector<std::uint8_t>(40)}, {"ic08", pngHeader(256, 256)},
                                    {"it32", std::vector<std::uint8_t>(40)}}),
         std::nullopt},
        {"family with a short mask.icns", iconFamily({{"TOC ", std::vector<std::uint8_t>(8)}, {"it32", std::vector<std::uint8_t>(40)},
                                                  {"t8mk", std::vector<std::uint8_t>(40)}}),
         std::nullopt},
        {"family of masks only.icns", iconFamily({{"t8mk", std::vector<std::uint8_t>(40)}}), std::nullopt},
        {"picture.tga", targa, std::pair{200, 100}},
        {"picture.TGA", targa, std::pair{200, 100}},
        {"Targa known by its bytes.dat", targa, std::pair{200, 100}},
        {"Targa known by its bytes", targa, std::pair{200, 100}},
        // Its head reads as a cursor's of no entries too: one of 15 bits the loaders take for that.
        {"Targa of 15 bits", [&] { auto bytes = targa; bytes[16] = 15; return bytes; }(), std::nullopt},
        {"unknown Targa kind.tga", {0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0, 100, 0, 32, 8}, std::nullopt},
        {"comments.xpm", bytesOf("/* XPM */\n/* made by hand */\nstatic char *p[] = {\n/* w h n c */\n\"3 2 1 1\",\n\". c red\",\n\"...\",\n\"...\"};\n"),
         std::pair{3, 2}},
        {"second form.xpm", bytesOf("! XPM2\n5 4 1 1\n. c red\n"), std::pair{5, 4}},
        {"no colours.xpm", bytesOf("/* XPM */\nstatic char *p[] = {\n\"3 2 0 1\"};\n"), std::nullopt},
        // The thumbnailer's loaders take text that begins with another comment for C source.
        {"comment first.xpm", bytesOf("/* made by hand */ /* XPM */\nstatic char *p[] = {\n\"3 2 1 1\"};\n"), std::nullopt},
        {"no mark.xpm", bytesOf("static char *p[] = {\n\"3 2 1 1\"};\n"), std::nullopt},
        {"hot spot.xbm",
         bytesOf("#define arrow_width 16\n#define arrow_height 9\n#define arrow_x_hot 1\n"
                 "static unsigned char arrow_bits[] = { 0x00 };\n"),
         std::pair{16, 9}},
        {"comment first.xbm",
         bytesOf("/* a cursor */\n#define arrow_width 16\n#define arrow_height 9\nstatic unsigned char arrow_bits[] = { 0x00 };\n"),
         std::nullopt},
        {"other names.xbm", bytesOf("#define a_width 16\n#define b_height 9\nstatic char a_bits[] = { 0 };\n"), std::pair{16, 9}},
        {"no bits line.xbm", bytesOf("#define a_width 16\n#define a_height 9\nstatic char a_pixels[] = { 0 };\n"), std::nullopt},
        {"no bits.h", bytesOf("#define window_width 640\n#define window_height 480\nint main() {}\n"), std::nullopt},
        {"empty.bmp", {}, std::nullopt},
    };
    for (const auto& row : written) {
        SCOPED_TRACE(row.name);
        auto size = QuickLookFallback::declaredSize(directory.write(row.name, row.bytes));
        ASSERT_EQ(size.has_value(), row.expected.has_value());
        if (size) {
            EXPECT_EQ((std::pair{size->width, size->height}), *row.expected);
        }
    }
    EXPECT_FALSE(QuickLookFallback::declaredSize(directory / "missing.bmp"));
    EXPECT_FALSE(QuickLookFallback::declaredSize(directory.path()));
}

// Pictures written here in the forms the thumbnailer reads: a PNG file whole, and the entries of
// icons and icon families with their pixels.
std::vector<std::uint8_t> pngFile(std::uint32_t width, std::uint32_t height) {
    const std::string name = "/tmp/quillory-png-" + std::to_string(::getpid()) + "-" + std::to_string(width) + "x" + std::to_string(height) + ".png";
    const std::string command = "convert -size " + std::to_string(width) + "x" + std::to_string(height) + " gradient:red-blue PNG32:'" + name + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream stream(name, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stream), {}};
    fs::remove(name);
    return bytes;
}

// An icon's bitmap entry: its information header (the height counting the mask's rows), the colour
// rows of 32 bits a pixel, and the mask's rows.
std::vector<std::uint8_t> bitmapEntry(int width, int height, int bitmapWidth, int bitmapHeight) {
    std::vector<std::uint8_t> bytes;
    putLittle(bytes, 40, 4);
    putLittle(bytes, static_cast<std::uint32_t>(bitmapWidth), 4);
    putLittle(bytes, static_cast<std::uint32_t>(bitmapHeight * 2), 4);
    putLittle(bytes, 1, 2);
    putLittle(bytes, 32, 2);
    bytes.resize(40, 0);
    bytes.resize(40 + std::size_t(width) * height * 4 + std::size_t((width + 31) / 32 * 4) * height, 0x80);
    return bytes;
}

struct IconEntry {
    std::uint8_t directoryWidth, directoryHeight;
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> icon(const std::vector<IconEntry>& entries) {
    std::vector<std::uint8_t> bytes;
    putLittle(bytes, 0, 2);
    putLittle(bytes, 1, 2);
    putLittle(bytes, entries.size(), 2);
    std::size_t offset = 6 + 16 * entries.size();
    for (const auto& entry : entries) {
        bytes.insert(bytes.end(), {entry.directoryWidth, entry.directoryHeight, 0, 0});
        putLittle(bytes, 1, 2);
        putLittle(bytes, 32, 2);
        putLittle(bytes, entry.data.size(), 4);
        putLittle(bytes, offset, 4);
        offset += entry.data.size();
    }
    for (const auto& entry : entries) bytes.insert(bytes.end(), entry.data.begin(), entry.data.end());
    return bytes;
}

// An icon family's colour planes of a side, run-length coded, and its mask.
std::vector<std::uint8_t> colourPlanes(int side) {
    std::vector<std::uint8_t> bytes;
    for (int plane = 0; plane < 3; ++plane)
        for (int left = side * side; left > 0; left -= std::min(left, 130)) {
            const int run = std::min(left, 130);
            if (run >= 3) {
                bytes.insert(bytes.end(), {static_cast<std::uint8_t>(run + 125), static_cast<std::uint8_t>(60 * plane)});
            } else {
                bytes.push_back(static_cast<std::uint8_t>(run - 1));
                bytes.insert(bytes.end(), std::size_t(run), 7);
            }
        }
    return bytes;
}
std::vector<std::uint8_t> mask(int side) { return std::vector<std::uint8_t>(std::size_t(side) * side, 0xFF); }

// An icon family's colour planes of a side as a photo's: a gradient with grain, run-length coded as
// an icon editor codes it (repeats of three or more, the rest as they are), after `prefix` bytes of 0.
std::vector<std::uint8_t> grainedPlanes(int side, std::size_t prefix = 0) {
    std::mt19937 random(static_cast<unsigned>(side));
    std::normal_distribution<double> grain(0, 6);
    std::vector<std::uint8_t> bytes(prefix, 0);
    for (int plane = 0; plane < 3; ++plane) {
        std::vector<std::uint8_t> samples;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const double level = plane == 0 ? 240 - 200.0 * x / side : plane == 1 ? 60 + 150.0 * y / side : 30 + 100.0 * (x + y) / side;
                samples.push_back(static_cast<std::uint8_t>(std::clamp(level + grain(random), 0.0, 255.0)));
            }
        const auto repeats = [&](std::size_t at) {
            std::size_t run = 1;
            while (at + run < samples.size() && run < 130 && samples[at + run] == samples[at]) ++run;
            return run;
        };
        for (std::size_t at = 0; at < samples.size();) {
            if (const std::size_t run = repeats(at); run >= 3) {
                bytes.insert(bytes.end(), {static_cast<std::uint8_t>(run + 125), samples[at]});
                at += run;
                continue;
            }
            const std::size_t start = at;
            while (at < samples.size() && at - start < 128 && repeats(at) < 3) ++at;
            bytes.push_back(static_cast<std::uint8_t>(at - start - 1));
            bytes.insert(bytes.end(), samples.begin() + static_cast<std::ptrdiff_t>(start), samples.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    return bytes;
}

// The size the thumbnailer's own loaders read a file at: the picture it draws before it brings it
// to the size asked. Nothing where they read none.
std::optional<std::pair<int, int>> loadersSize(const fs::path& file) {
    GError* error = nullptr;
    int width = 0, height = 0;
    // Its header first: a picture too large to read here is not read.
    if (!gdk_pixbuf_get_file_info(file.c_str(), &width, &height) || std::int64_t{width} * height > 64 << 20)
        return std::nullopt;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (error) g_error_free(error);
    if (!picture) return std::nullopt;
    std::pair size{gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture)};
    g_object_unref(picture);
    return size;
}

std::optional<std::pair<int, int>> declared(const fs::path& file) {
    auto size = QuickLookFallback::declaredSize(file);
    if (!size) return std::nullopt;
    return std::pair{size->width, size->height};
}

// Targa files of every kind, named with their extension and without: the size told is the one the
// thumbnailer's loaders read, whatever the name.
TEST(DeclaredSize, readsTargaFilesOfEveryKindAsTheThumbnailersLoadersDo) {
    TestSupport::TemporaryDirectory directory;
    struct Row {
        int imageType;
        const char* conversion;
    } rows[] = {
        {1, "-colors 200 -type Palette"}, {2, "-type TrueColor"}, {2, "-alpha set -type TrueColorAlpha"},
        {3, "-colorspace gray -type Grayscale"}, {9, "-colors 200 -type Palette -compress RLE"}, {10, "-compress RLE"},
        {11, "-colorspace gray -type Grayscale -compress RLE"},
    };
    for (const auto& row : rows) {
        for (const char* name : {"picture.tga", "picture"}) {
            SCOPED_TRACE(std::string(row.conversion) + " as " + name);
            const fs::path file = directory / name;
            const std::string command = "convert -size 64x48 gradient:red-blue -attenuate 0.5 +noise Gaussian " +
                                        std::string(row.conversion) + " 'TGA:" + file.string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0);
            std::ifstream stream(file, std::ios::binary);
            const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(stream), {}};
            ASSERT_GT(bytes.size(), 18u);
            EXPECT_EQ(bytes[2], row.imageType);
            EXPECT_EQ(loadersSize(file), (std::pair{64, 48}));
            EXPECT_EQ(declared(file), (std::pair{64, 48}));
        }
    }
}

// The size told is that of the entry the thumbnailer draws, as its loaders read it: not a PNG
// header an icon's directory does not draw, not an entry of a type it does not read, not a cut one.
TEST(DeclaredSize, isTheSizeOfTheEntryTheThumbnailerDraws) {
    TestSupport::TemporaryDirectory directory;
    using Size = std::optional<std::pair<int, int>>;
    const auto entry48 = bitmapEntry(48, 48, 48, 48);
    const std::vector<std::uint8_t> brokenPng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 'b', 'r', 'o', 'k', 'e', 'n'};
    std::vector<std::uint8_t> cutPng = pngFile(64, 64), headerOnly = cutPng;
    cutPng.resize(cutPng.size() - 20);
    headerOnly.resize(33);
    std::vector<std::uint8_t> cutEntry = entry48;
    cutEntry.resize(1000);
    // A 128-pixel entry of real colour (tens of kilobytes), whole and cut: within its last run, whose
    // code the thumbnailer reads and whose bytes it takes as far as they go, and at half its length.
    const auto real128 = grainedPlanes(128, 4);
    EXPECT_GT(real128.size(), std::size_t{40000});
    const std::vector<std::uint8_t> cutInLastRun(real128.begin(), real128.end() - 1),
        cutInHalf(real128.begin(), real128.begin() + static_cast<std::ptrdiff_t>(real128.size() / 2));
    // An icon of 1001 entries, all pointing at one 16-pixel bitmap.
    std::vector<std::uint8_t> sharing;
    const auto bitmap16 = bitmapEntry(16, 16, 16, 16);
    for (std::uint64_t field : {0, 1, 1001}) putLittle(sharing, field, 2);
    for (int entry = 0; entry < 1001; ++entry) {
        sharing.insert(sharing.end(), {16, 16, 0, 0});
        putLittle(sharing, 1, 2);
        putLittle(sharing, 32, 2);
        putLittle(sharing, bitmap16.size(), 4);
        putLittle(sharing, 6 + 16 * 1001, 4);
    }
    sharing.insert(sharing.end(), bitmap16.begin(), bitmap16.end());
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Size expected;
    } rows[] = {
        {"a 48-px entry and a 1-px one holding a PNG header of 30000.ico",
         icon({{48, 48, entry48}, {1, 1, pngHeader(30000, 30000)}}), std::pair{48, 48}},
        {"a 48-px entry and a 256-px PNG entry.ico", icon({{48, 48, entry48}, {0, 0, pngFile(256, 256)}}), std::pair{48, 48}},
        {"a PNG entry alone.ico", icon({{0, 0, pngFile(64, 64)}}), std::nullopt},
        {"the larger entry's bitmap of another size.ico",
         icon({{16, 16, bitmapEntry(16, 16, 16, 16)}, {32, 32, bitmapEntry(32, 16, 32, 16)}}), std::nullopt},
        {"the larger of one area is the later.ico",
         icon({{32, 32, bitmapEntry(32, 32, 32, 32)}, {16, 64, bitmapEntry(16, 64, 16, 64)}}), std::pair{16, 64}},
        {"an entry whose pixels are cut short.ico", icon({{48, 48, cutEntry}}), std::pair{48, 48}},
        {"an entry past the end.ico", icon({{48, 48, {}}}), std::nullopt},
        {"ic08 of 256 and ic10 of 1024.icns", iconFamily({{"ic08", pngFile(256, 256)}, {"ic10", pngFile(1024, 1024)}}),
         std::pair{256, 256}},
        {"ic10 alone.icns", iconFamily({{"ic10", pngFile(1024, 1024)}}), std::nullopt},
        {"16 px with a broken ic10.icns", iconFamily({{"is32", colourPlanes(16)}, {"s8mk", mask(16)}, {"ic10", brokenPng}}),
         std::pair{16, 16}},
        {"16 px with an ic08 PNG header of 100000.icns",
         iconFamily({{"is32", colourPlanes(16)}, {"s8mk", mask(16)}, {"ic08", pngHeader(100000, 100000)}}), std::pair{16, 16}},
        {"an ic08 PNG header of 100000 alone.icns", iconFamily({{"ic08", pngHeader(100000, 100000)}}), std::nullopt},
        {"16 px with an ic08 cut short.icns", iconFamily({{"is32", colourPlanes(16)}, {"s8mk", mask(16)}, {"ic08", cutPng}}),
         std::pair{64, 64}},
        {"16 px with an ic08 cut before its data.icns",
         iconFamily({{"is32", colourPlanes(16)}, {"s8mk", mask(16)}, {"ic08", headerOnly}}), std::pair{16, 16}},
        {"ic08 drawn at its own size.icns", iconFamily({{"ic08", pngFile(300, 100)}}), std::pair{300, 100}},
        {"the later of ic08 and ic09.icns", iconFamily({{"ic09", pngFile(64, 64)}, {"ic08", pngFile(48, 48)}}), std::pair{48, 48}},
        {"16, 32, 128 and 256.icns",
         iconFamily({{"is32", colourPlanes(16)}, {"s8mk", mask(16)}, {"il32", colourPlanes(32)}, {"l8mk", mask(32)},
                     {"it32", [] { auto planes = colourPlanes(128); planes.insert(planes.begin(), 4, 0); return planes; }()},
                     {"t8mk", mask(128)}, {"ic08", pngFile(256, 256)}}),
         std::pair{256, 256}},
        {"48 px without its mask, and 32.icns", iconFamily({{"ih32", colourPlanes(48)}, {"il32", colourPlanes(32)}, {"l8mk", mask(32)}}),
         std::pair{32, 32}},
        {"32 px whose colour is cut, and 16.icns",
         iconFamily({{"il32", [] { auto planes = colourPlanes(32); planes.resize(planes.size() - 2); return planes; }()},
                     {"l8mk", mask(32)}, {"is32", colourPlanes(16)}, {"s8mk", mask(16)}}),
         std::pair{16, 16}},
        {"16, 32 and 128 of real colour.icns",
         iconFamily({{"is32", grainedPlanes(16)}, {"s8mk", mask(16)}, {"il32", grainedPlanes(32)}, {"l8mk", mask(32)},
                     {"it32", real128}, {"t8mk", mask(128)}}),
         std::pair{128, 128}},
        {"128 of real colour alone.icns", iconFamily({{"it32", real128}, {"t8mk", mask(128)}}), std::pair{128, 128}},
        {"128 of real colour without its prefix.icns",
         iconFamily({{"it32", grainedPlanes(128)}, {"t8mk", mask(128)}}), std::pair{128, 128}},
        {"48 of real colour.icns", iconFamily({{"ih32", grainedPlanes(48)}, {"h8mk", mask(48)}}), std::pair{48, 48}},
        {"128 cut within its last run, and 16.icns",
         iconFamily({{"is32", grainedPlanes(16)}, {"s8mk", mask(16)}, {"it32", cutInLastRun}, {"t8mk", mask(128)}}),
         std::pair{128, 128}},
        {"128 cut in half, and 16.icns",
         iconFamily({{"is32", grainedPlanes(16)}, {"s8mk", mask(16)}, {"it32", cutInHalf}, {"t8mk", mask(128)}}),
         std::pair{16, 16}},
        {"1001 entries of one bitmap.ico", sharing, std::pair{16, 16}},
        {"types the thumbnailer does not draw.icns",
         iconFamily({{"ic04", pngFile(16, 16)}, {"ic05", pngFile(32, 32)}, {"icsb", pngFile(18, 18)}, {"icsB", pngFile(36, 36)},
                     {"sb24", pngFile(24, 24)}, {"SB24", pngFile(48, 48)}, {"ic07", pngFile(128, 128)}, {"ic13", pngFile(256, 256)}}),
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = directory.write(row.name, row.bytes);
        EXPECT_EQ(loadersSize(file), row.expected);
        EXPECT_EQ(declared(file), row.expected);
    }
}

// Icons and pictures with one to eight bytes of their head changed: the size told is always the one
// the thumbnailer's loaders read, where they read the file, and an icon they do not read tells none.
TEST(DeclaredSize, agreesWithTheThumbnailersLoadersOnChangedHeads) {
    TestSupport::TemporaryDirectory directory;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> originals;
    for (const char* name : {"logo.bmp", "logo.tga", "logo.xbm", "logo.xpm", "logo.ico", "cursor.cur"}) {
        const fs::path file = directory / name;
        const std::string conversion = std::string(name) == "logo.ico" ? "-define icon:auto-resize=16,32,48 " : "";
        ASSERT_EQ(std::system(("convert -size 64x48 gradient:red-blue " + conversion + "'" + file.string() + "'").c_str()), 0);
        std::ifstream stream(file, std::ios::binary);
        originals.emplace_back(name, std::vector<std::uint8_t>{std::istreambuf_iterator<char>(stream), {}});
    }
    originals.emplace_back("two.ico", icon({{48, 48, bitmapEntry(48, 48, 48, 48)}, {16, 16, bitmapEntry(16, 16, 16, 16)}}));
    originals.emplace_back("family.icns", iconFamily({{"is32", colourPlanes(16)}, {"s8mk", mask(16)}, {"il32", colourPlanes(32)},
                                                      {"l8mk", mask(32)}, {"ic08", pngFile(64, 64)}}));
    std::mt19937 random(85);
    int drawn = 0;
    for (int index = 0; index < 320; ++index) {
        const auto& [name, original] = originals[index % originals.size()];
        std::vector<std::uint8_t> bytes = original;
        const std::size_t head = std::min<std::size_t>(bytes.size(), 64);
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int change = 0; change < changes; ++change) bytes[random() % head] = static_cast<std::uint8_t>(random());
        const std::string changed = std::to_string(index) + "-" + name;
        SCOPED_TRACE(changed);
        const fs::path file = directory.write(changed, bytes);
        // Where the loaders read nothing the thumbnailer draws nothing, and no size is answered.
        const auto loaders = loadersSize(file);
        if (!loaders) continue;
        ++drawn;
        EXPECT_EQ(declared(file), loaders);
    }
    EXPECT_GT(drawn, 100);
}

// An icon of which the thumbnailer draws nothing is not asked of it, nor a picture whose canvas
// would take it past its memory, counted as it holds it: three bytes a pixel without alpha, four
// with. A 12000 x 12000 bitmap of 24 bits (432 MB) is asked, one of 32 bits refused at once, and so
// are Targa files and X pixmaps of that size with alpha and without; a 1 KB bitmap of 18000 x 18000
// is refused. Only their headers are written: the count is made before anything is drawn.
TEST_F(SystemFallback, asksNothingTheThumbnailerCouldNotDrawWithinItsMemory) {
    auto thumbnailers = fake("cp '" + picture_.string() + "' \"$2\"",
                             "image/bmp;image/x-icns;image/png;image/vnd.microsoft.icon;image/x-tga;image/x-xpixmap;");
    std::vector<std::uint8_t> rle = bitmapHeader(18000, 18000);
    rle[28] = 8;   // 8 bits a pixel,
    rle[30] = 1;   // run-length coded,
    rle.resize(1080, 0);
    rle[rle.size() - 1] = 1;  // and at once ended.
    std::vector<std::uint8_t> bitmap32 = bitmapHeader(12000, 12000), bitmap8 = bitmap32;
    bitmap32[28] = 32;
    bitmap8[28] = 8;
    const std::vector<std::uint8_t> targa24{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x2E, 0xE0, 0x2E, 24, 0x20};
    std::vector<std::uint8_t> targa32 = targa24, targa15 = targa24;
    targa32[16] = 32, targa32[17] = 0x28;
    targa15[16] = 15;  // which the thumbnailer cannot draw, nor the catch-all loader hold at this size
    const auto pixmap = [](const char* second) {
        return bytesOf(std::string("/* XPM */\nstatic char *p[] = {\n\"12000 12000 2 1\",\n\". c #FF8000\",\n\"") + second + "\",\n");
    };
    const char* tooLarge = "the picture is too large to decode within the memory a request may hold";
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;  // none: asked of the thumbnailer
    } rows[] = {
        {"12000 of 24 bits.bmp", bitmapHeader(12000, 12000), nullptr},
        {"12000 of 8 bits.bmp", bitmap8, nullptr},
        {"12000 of 32 bits.bmp", bitmap32, tooLarge},
        {"18000.bmp", rle, tooLarge},
        {"12000 Targa of 24 bits", targa24, nullptr},
        {"12000 Targa of 32 bits", targa32, tooLarge},
        {"12000 Targa of 15 bits.tga", targa15, tooLarge},
        {"12000 opaque.xpm", pixmap("x c navy"), nullptr},
        {"12000 with none.xpm", pixmap("x c None"), tooLarge},
        {"types not drawn.icns", iconFamily({{"ic04", pngFile(16, 16)}, {"sb24", pngFile(24, 24)}}),
         "file could not be read as an image"},
        {"PNG entry only.ico", iconOf(0, pngFile(64, 64)), "file could not be read as an image"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(folder_ / "size.txt");
        std::ofstream(folder_ / row.name, std::ios::binary).write(reinterpret_cast<const char*>(row.bytes.data()), row.bytes.size());
        auto thumbnail = QuickLookFallback::thumbnail(folder_ / row.name, 512, Ceiling::none, isolated(thumbnailers));
        if (!row.error) {
            ASSERT_TRUE(thumbnail.ok()) << description(thumbnail.error());
            EXPECT_EQ(askedSize(), "512");
            continue;
        }
        ASSERT_FALSE(thumbnail.ok());
        EXPECT_EQ(description(thumbnail.error()), row.error);
        EXPECT_FALSE(fs::exists(folder_ / "size.txt"));
        auto png = QuickLookFallback::systemPng(folder_ / row.name, 512);
        ASSERT_FALSE(png.ok());
        EXPECT_EQ(description(png.error()), row.error);
    }
}

// An export at full size asks the thumbnailer for the picture at its natural size: what it holds is
// its canvas alone, and what comes back is its PNG (as large as the rows of a picture of grain, past
// the usual bound of a thumbnail's PNG) and the picture read from it. A bitmap of 8000 x 8000 is
// asked; one of 12000 x 12000, whose PNG and picture would pass the memory of a whole decode, is
// refused at once as too large, however little its thumbnailer holds. Only headers are written.
TEST_F(SystemFallback, asksAPictureAtItsNaturalSizeWhereWhatComesBackFits) {
    auto thumbnailers = fake("cp '" + picture_.string() + "' \"$2\"", "image/bmp;");
    std::vector<std::uint8_t> rle = bitmapHeader(8000, 8000);
    rle[28] = 8;  // 8 bits a pixel,
    rle[30] = 1;  // run-length coded
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int maxPixel;
        const char* error;  // none: asked at maxPixel
    } rows[] = {
        {"8000 of 24 bits.bmp", bitmapHeader(8000, 8000), 8000, nullptr},
        {"8000 run-length coded.bmp", rle, 8000, nullptr},
        {"12000 of 24 bits.bmp", bitmapHeader(12000, 12000), 12000,
         "the picture is too large to decode within the memory a request may hold"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(folder_ / "size.txt");
        std::ofstream(folder_ / row.name, std::ios::binary).write(reinterpret_cast<const char*>(row.bytes.data()), row.bytes.size());
        auto thumbnail = QuickLookFallback::thumbnail(folder_ / row.name, row.maxPixel, Ceiling::none, isolated(thumbnailers));
        if (!row.error) {
            ASSERT_TRUE(thumbnail.ok()) << description(thumbnail.error());
            EXPECT_EQ(askedSize(), std::to_string(row.maxPixel));
            continue;
        }
        ASSERT_FALSE(thumbnail.ok());
        EXPECT_EQ(description(thumbnail.error()), row.error);
        EXPECT_FALSE(fs::exists(folder_ / "size.txt"));
    }
}

// What drawing a picture at its natural size holds, as the thumbnailer holds it: a run-length coded
// bitmap (which it holds with alpha, four bytes a pixel) or one of 32 bits, and one of 24 bits (three
// bytes a pixel, where the picture read back is four), each most at the moment its PNG and the
// picture read from it are held. The count alone: only headers are written.
TEST(DeclaredSize, countsWhatDrawingAPictureHoldsAsTheThumbnailerHoldsIt) {
    TestSupport::TemporaryDirectory directory;
    std::vector<std::uint8_t> rle8 = bitmapHeader(8000, 8000), rle4 = bitmapHeader(9000, 9000), bitmap32 = bitmapHeader(8000, 8000);
    rle8[28] = 8, rle8[30] = 1;
    rle4[28] = 4, rle4[30] = 2;
    bitmap32[28] = 32;
    // The PNG's rows with their filter bytes, stored as they are, and what its blocks add.
    const auto png = [](std::uint64_t side, std::uint64_t bytesPerPixel) {
        const std::uint64_t rows = side * (1 + side * bytesPerPixel);
        return rows + rows / 128 + (std::uint64_t{64} << 10);
    };
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t held;
    } rows[] = {
        {"run-length 8 bits.bmp", rle8, png(8000, 4) + 8000ull * 8000 * 4},
        {"run-length 4 bits.bmp", rle4, png(9000, 4) + 9000ull * 9000 * 4},
        {"32 bits.bmp", bitmap32, png(8000, 4) + 8000ull * 8000 * 4},
        {"24 bits.bmp", bitmapHeader(8000, 8000), png(8000, 3) + 8000ull * 8000 * 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = directory / row.name;
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(row.bytes.data()), row.bytes.size());
        EXPECT_EQ(QuickLookFallback::drawnBytes(file), row.held);
    }
    EXPECT_EQ(QuickLookFallback::drawnBytes(directory / "none.bmp"), std::nullopt);
}

// The summary's size is the header's only where the thumbnail is that picture brought down.
TEST(DeclaredSize, holdsWhereTheThumbnailIsThatPictureBroughtDown) {
    using QuickLookFallback::isDrawnAs;
    EXPECT_TRUE(isDrawnAs({48, 48}, {48, 48}));
    EXPECT_TRUE(isDrawnAs({300, 100}, {150, 50}));
    EXPECT_TRUE(isDrawnAs({300, 100}, {128, 43}));
    EXPECT_FALSE(isDrawnAs({48, 48}, {1024, 1024}));   // enlarged
    EXPECT_FALSE(isDrawnAs({30000, 30000}, {1024, 512}));  // another picture
    EXPECT_FALSE(isDrawnAs({300, 100}, {100, 300}));
}

}  // namespace
