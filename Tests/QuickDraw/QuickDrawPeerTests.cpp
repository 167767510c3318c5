// Pictures written by peer tools (netpbm's ppmtopict, ImageMagick's PICT writer) parse into the
// expected opcodes, and their pixmaps unpack to the source pixels exactly, with and without the
// 512-byte file header.
#include "TestSupport/QuickDrawPictures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace QuickDraw;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Pixels to feed the peer tools: rgb holds width × height × 3 bytes, row by row from the top. That
// is the layout written as PPM and the layout compared against the unpacked pictures.
struct Source {
    int width, height;
    Bytes rgb;  // red, green, blue per pixel, rows from the top
};

// Twelve colours for the palette writers, or a smooth field of many colours for the direct ones.
Source makeSource(int width, int height, bool fewColours) {
    // Each entry is one red, green, blue triple and all twelve differ, so an index that picks the
    // wrong entry shows up as a colour mismatch.
    static const std::uint8_t palette[12][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 255, 0},
                                                {0, 255, 255}, {255, 0, 255}, {0, 0, 0},     {255, 255, 255},
                                                {128, 64, 32}, {32, 128, 64}, {64, 32, 128}, {200, 200, 200}};
    Source source{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (fewColours) {
                // The entry steps every three columns and shifts by five entries per row. For x 7,
                // y 1 it is (2 + 5) % 12 = 7, which is white.
                const auto* c = palette[(x / 3 + y * 5) % 12];
                source.rgb.insert(source.rgb.end(), {c[0], c[1], c[2]});
            } else {
                // Red ramps across the width and blue down the height, while green mixes both and
                // wraps with & 0xFF. With width 100, x 50 gives red 127. The result holds far more
                // than twelve colours, for the writers that keep direct pixels.
                source.rgb.insert(source.rgb.end(), {static_cast<std::uint8_t>(x * 255 / width),
                                                     static_cast<std::uint8_t>((x * 7 + y * 31) & 0xFF),
                                                     static_cast<std::uint8_t>(y * 255 / height)});
            }
        }
    }
    return source;
}

// Runs each test in a scratch directory for this process, and skips the whole suite when either
// command-line writer is missing from the path.
class PeerPictures : public ::testing::Test {
protected:
    void SetUp() override {
        // command -v exits nonzero when a program is not found, so a nonzero status from the shell
        // means at least one of the two writers is absent.
        if (std::system("command -v ppmtopict > /dev/null && command -v convert > /dev/null") != 0) {
            GTEST_SKIP() << "netpbm and ImageMagick are installed by scripts/setup";
        }
        // The process id in the name keeps test processes that run at the same time from writing
        // into each other's files.
        directory_ = fs::temp_directory_path() / ("quickdraw-peers-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code form of remove_all reports failure instead of throwing, so cleanup cannot
        // turn a passing test into an error.
        fs::remove_all(directory_, ignored);
    }

    // Writes the source as a PPM, runs the command (with {in} and {out}), and returns the picture file.
    Bytes make(const Source& source, const std::string& command) {
        // Every call reuses the same two names, so each call overwrites the previous input and
        // picture.
        fs::path in = directory_ / "in.ppm", out = directory_ / "out.pict";
        {
            // The stream closes at the end of its block, so the PPM is complete on disk before the
            // command reads it.
            std::ofstream ppm(in, std::ios::binary);
            // A binary PPM header: magic P6, width and height, maximum sample 255, then the raw
            // rgb bytes.
            ppm << "P6\n" << source.width << " " << source.height << "\n255\n";
            ppm.write(reinterpret_cast<const char*>(source.rgb.data()), static_cast<std::streamsize>(source.rgb.size()));
        }
        std::string line = command;
        // Only the first occurrence of each placeholder is replaced. A command without one makes
        // find return npos, and replace then throws std::out_of_range.
        line.replace(line.find("{in}"), 4, in.string());
        line.replace(line.find("{out}"), 5, out.string());
        // This is EXPECT rather than ASSERT because ASSERT cannot return from a function that
        // returns Bytes. The tool's error output is discarded, and a failing command still leaves
        // whatever file exists to be read.
        EXPECT_EQ(std::system((line + " 2>/dev/null").c_str()), 0) << line;
        std::ifstream file(out, std::ios::binary);
        // Reads the whole file byte for byte; a missing file yields an empty vector.
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }

    fs::path directory_;
};

// Colour table channels are 16 bits wide while the source has 8. Only the top byte is compared, so
// 0xFF00 and 0xFFFF both match 255.
std::uint8_t high(std::uint16_t channel) { return static_cast<std::uint8_t>(channel >> 8); }

// The picture parsed from the file as written, and from its bytes without the file header.
std::vector<Parsed> bothForms(const Bytes& file) {
    // The first parse skips the 512-byte file header by offset, and the second gets a copy with
    // the header cut off. Both must give the same picture, and the file must hold at least 512
    // bytes.
    std::vector<Parsed> forms;
    forms.push_back(parsePicture(file, 512));
    forms.push_back(parsePicture(Bytes(file.begin() + 512, file.end()), 0));
    return forms;
}

// Checks a palette pixmap pixel by pixel: each packed index is looked up in the colour table and
// must give the source colour.
void expectIndexedPixels(const QDBitMapInfo& bitmap, const Source& source) {
    ASSERT_TRUE(bitmap.pixMapInfo.has_value());
    ASSERT_TRUE(bitmap.pixMapInfo->clut);
    const auto& clut = bitmap.pixMapInfo->clut->clut;
    int bits = bitmap.pixMapInfo->pixelSize;
    const Bytes data = bitmap.unpackedData();
    // Unpacked rows are rowBytes long, which may exceed width × bits / 8. The size is therefore
    // checked against rowBytes, and the index math below steps rows by rowBytes too.
    ASSERT_EQ(data.size(), static_cast<std::size_t>(bitmap.rowBytes * source.height));
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            // Pixels pack most significant bit first. With 4 bits, x 3 is bit 12, in byte 1; it is
            // shifted right by 8 − 4 − 4 = 0 and masked with 0xF, giving the low nibble.
            std::size_t bit = static_cast<std::size_t>(x) * bits;
            std::uint8_t byte = data[static_cast<std::size_t>(y * bitmap.rowBytes) + bit / 8];
            std::size_t index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            // An index past the table would read outside clut, and ASSERT stops the test before
            // that read.
            ASSERT_LT(index, clut.size());
            const std::uint8_t* expected = &source.rgb[static_cast<std::size_t>((y * source.width + x) * 3)];
            ASSERT_EQ(high(clut[index].red()), expected[0]) << x << "," << y;
            ASSERT_EQ(high(clut[index].green()), expected[1]) << x << "," << y;
            ASSERT_EQ(high(clut[index].blue()), expected[2]) << x << "," << y;
        }
    }
}

// Checks a direct pixmap: 24-bit pixels are red, green, blue, and 32-bit ones carry an alpha byte
// first, which must be 255.
void expectDirectPixels(const QDBitMapInfo& bitmap, const Source& source) {
    ASSERT_TRUE(bitmap.pixMapInfo.has_value());
    int bytesPerPixel = bitmap.pixMapInfo->pixelSize / 8;
    ASSERT_TRUE(bytesPerPixel == 3 || bytesPerPixel == 4);
    const Bytes data = bitmap.unpackedData();
    ASSERT_EQ(data.size(), static_cast<std::size_t>(bitmap.rowBytes * source.height));
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            // Pixel x of row y starts at y × rowBytes + x × bytesPerPixel; with 4 bytes the
            // pointer is then moved past the alpha byte.
            const std::uint8_t* pixel = &data[static_cast<std::size_t>(y * bitmap.rowBytes + x * bytesPerPixel)];
            if (bytesPerPixel == 4) {
                ASSERT_EQ(*pixel++, 255);  // opaque alpha first
            }
            const std::uint8_t* expected = &source.rgb[static_cast<std::size_t>((y * source.width + x) * 3)];
            ASSERT_EQ(Bytes(pixel, pixel + 3), Bytes(expected, expected + 3)) << x << "," << y;
        }
    }
}

// Returns the first image opcode's bitmap, which BitRectOpcode reaches through a pointer and
// DirectBitOpcode holds directly. With no image opcode it records a failure and returns an empty
// static bitmap, whose missing pixMapInfo then fails the pixel checks.
const QDBitMapInfo& onlyImage(const QDPicture& picture) {
    for (const auto& opcode : picture.opcodes) {
        if (auto* bits = std::get_if<BitRectOpcode>(&opcode)) return *bits->bitmapInfo;
        if (auto* direct = std::get_if<DirectBitOpcode>(&opcode)) return direct->bitmapInfo;
    }
    static const QDBitMapInfo none;
    ADD_FAILURE() << "no image opcode";
    return none;
}

// Both palette writers, at three widths of five rows each, must give a single BitRectOpcode
// between the version-2 header opcodes and EndOp, in both file forms.
TEST_F(PeerPictures, PaletteRasters) {
    struct Row {
        const char* name;
        const char* command;
    };
    const Row writers[] = {
        {"ppmtopict", "ppmtopict {in} > {out}"},
        {"ImageMagick palette", "convert {in} -type Palette PICT:{out}"},
    };
    for (const Row& writer : writers) {
        for (int width : {16, 100, 300}) {
            SCOPED_TRACE(std::string(writer.name) + " " + std::to_string(width));
            Source source = makeSource(width, 5, true);
            Bytes file = make(source, writer.command);
            for (const Parsed& parsed : bothForms(file)) {
                ASSERT_EQ(parsed.headerError, std::nullopt);
                EXPECT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
                EXPECT_EQ(kindsOf(parsed.picture),
                          (std::vector<std::string>{"NoOp", "VersionOp", "Version2HeaderOp", "RegionOp",
                                                    "BitRectOpcode", "EndOp"}));
                // QDRect::whole takes top, left, bottom, right, so the frame is 5 rows tall and
                // width columns wide.
                EXPECT_EQ(parsed.picture.frame, QDRect::whole(0, 0, 5, width));
                expectIndexedPixels(onlyImage(parsed.picture), source);
            }
        }
    }
}

// Without -type Palette, ImageMagick keeps the many-colour source as direct pixels in one
// DirectBitOpcode.
TEST_F(PeerPictures, TrueColourRasters) {
    for (int width : {16, 100, 300}) {
        SCOPED_TRACE(width);
        Source source = makeSource(width, 6, false);
        Bytes file = make(source, "convert {in} PICT:{out}");
        for (const Parsed& parsed : bothForms(file)) {
            ASSERT_EQ(parsed.headerError, std::nullopt);
            EXPECT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
            EXPECT_EQ(kindsOf(parsed.picture),
                      (std::vector<std::string>{"NoOp", "VersionOp", "Version2HeaderOp", "RegionOp",
                                                "DirectBitOpcode", "EndOp"}));
            expectDirectPixels(onlyImage(parsed.picture), source);
        }
    }
}

// With JPEG compression, ImageMagick wraps the image in a QuickTime opcode, which is expected as
// the fifth opcode.
TEST_F(PeerPictures, QuickTimeJPEG) {
    Source source = makeSource(100, 30, false);
    Bytes file = make(source, "convert {in} -compress JPEG PICT:{out}");
    for (const Parsed& parsed : bothForms(file)) {
        ASSERT_EQ(parsed.headerError, std::nullopt);
        ASSERT_GE(parsed.picture.opcodes.size(), 5u);
        ASSERT_EQ(kindOf(parsed.picture.opcodes[4]), "QuickTimeOpcode");
        const auto& payload = *std::get<QuickTimeOpcode>(parsed.picture.opcodes[4]).quicktimePayload;
        // The image description names the codec, gives the size as fixed-point numbers and carries
        // the compressed bytes. 0xFF 0xD8 is the JPEG start-of-image marker.
        const auto& idsc = *payload.idsc;
        EXPECT_EQ(idsc.codecType.description(), "jpeg");
        EXPECT_EQ(idsc.dimensions, (QDDelta{FixedPoint::whole(100), FixedPoint::whole(30)}));
        EXPECT_EQ(idsc.dataStatus.kind, QuickTimePictureDataStatus::Kind::unchanged);
        EXPECT_EQ(codecToContentType(idsc), "public.jpeg");
        ASSERT_TRUE(idsc.data.has_value());
        ASSERT_GE(idsc.data->size(), 4u);
        EXPECT_EQ(static_cast<std::int64_t>(idsc.data->size()), idsc.dataSize);
        EXPECT_EQ((*idsc.data)[0], 0xFF);
        EXPECT_EQ((*idsc.data)[1], 0xD8);
        ASSERT_TRUE(payload.srcMask.has_value());
        // The source mask spans the whole 30 × 100 image, in top, left, bottom, right order.
        EXPECT_EQ(payload.srcMask->boundingBox, QDRect::whole(0, 0, 30, 100));
        EXPECT_EQ(payload.transform.size(), 3u);
    }
}

// Every peer picture, cut at every byte, stops with the opcodes before the cut.
TEST_F(PeerPictures, CutAtEveryByte) {
    const char* commands[] = {"ppmtopict {in} > {out}", "convert {in} PICT:{out}",
                              "convert {in} -compress JPEG PICT:{out}"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        // Only ppmtopict gets the twelve-colour source; the ImageMagick commands get the
        // many-colour one.
        Bytes file = make(makeSource(100, 4, std::string(command).find("ppmtopict") != std::string::npos), command);
        // Cuts are made on the picture without its 512-byte header, so every prefix starts with
        // the picture's own bytes.
        Bytes picture(file.begin() + 512, file.end());
        auto full = descriptionsOf(parsePicture(picture).picture);
        // Every prefix from 10 bytes up to one byte short of the whole must report where it
        // stopped. It must also give no more opcodes than the whole picture, and the same
        // descriptions for the opcodes it does read.
        for (std::size_t length = 10; length < picture.size(); ++length) {
            auto cut = parsePicture(Bytes(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(length)));
            auto texts = descriptionsOf(cut.picture);
            ASSERT_TRUE(cut.stop.has_value()) << length;
            ASSERT_LE(texts.size(), full.size()) << length;
            for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], full[i]) << length;
        }
    }
}

}  // namespace
