// Recognising QuickDraw pictures (the header test, and the choice by extension, type and bytes)
// and decoding them at the asked size, with their failures.
#include "CatalogPreview/PICTDecoder.hpp"

#include "TestSupport/PICTHeader.hpp"
#include "TestSupport/PNGBytes.hpp"
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using PICTHeader::Bytes;

// Builds the header bytes from a version, a size word and a frame given as top, left, bottom,
// right.
Bytes header(int version, int size, int top, int left, int bottom, int right) {
    return PICTHeader::bytes(version, size, {top, left, bottom, right});
}

// Places the header at offset within bytes of the given length, so the 512-byte prefix and the
// total length can vary on their own.
Bytes fileWith(const Bytes& head, std::size_t offset, std::size_t length) {
    return PICTHeader::inFile(head, offset, length);
}

TEST(PICTDecoder, testsThePictureHeader) {
    // The version 2 header of a 100 by 200 frame, which the next lines alter one byte at a time.
    Bytes version2 = header(2, 0, 0, 0, 100, 200);
    Bytes version2Last = version2;
    // Byte 17 set to 0xFF must still pass, while byte 15 set to 0x01 breaks the version opcode, as
    // the rows below expect.
    version2Last[17] = 0xFF;
    Bytes version2Wrong = version2;
    version2Wrong[15] = 0x01;
    struct Row {
        const char* name;
        Bytes bytes;
        std::uint64_t length;
        // length is the size that signature is told the file has, and it can differ from the bytes
        // passed in.
        bool passes;
    } rows[] = {
        {"version 1 at 512", fileWith(header(1, 100, 0, 0, 10, 10), 512, 612), 612, true},
        {"version 1 at 0", fileWith(header(1, 12, 0, 0, 10, 10), 0, 12), 12, true},
        {"version 1, size word 11", fileWith(header(1, 11, 0, 0, 10, 10), 0, 12), 12, false},
        {"version 1, size word past the file", fileWith(header(1, 101, 0, 0, 10, 10), 512, 612), 612, false},
        {"version 1, size word counted from its own offset", fileWith(header(1, 100, 0, 0, 10, 10), 0, 100), 100, true},
        {"version 2 at 512, size word ignored", fileWith(version2, 512, 530), 530, true},
        {"version 2, last byte FF", fileWith(version2Last, 0, 18), 18, true},
        {"version 2, wrong opcode", fileWith(version2Wrong, 0, 18), 18, false},
        {"version 2 cut short", fileWith(version2, 0, 18), 17, true},  // the length only matters to version 1
        {"version 2 bytes missing", Bytes(version2.begin(), version2.begin() + 17), 17, false},
        {"negative frame origin", fileWith(header(2, 0, -50, -50, 50, 50), 0, 18), 18, true},
        {"zero height", fileWith(header(2, 0, 10, 0, 10, 200), 0, 18), 18, false},
        {"negative width", fileWith(header(2, 0, 0, 200, 10, 100), 0, 18), 18, false},
        {"width 32767", fileWith(header(2, 0, 0, -16384, 10, 16383), 0, 18), 18, true},
        {"width 32768", fileWith(header(2, 0, 0, -16384, 10, 16384), 0, 18), 18, false},
        {"nothing", Bytes{}, 0, false},
    };
    // For version 1, a size word below 12 fails, and the size must fit the space from its own
    // offset to the end: 512 + 100 = 612 passes, 512 + 101 fails. Version 2 ignores the size word
    // and the told length, but not missing bytes. The frame's width and height must be positive
    // and at most 32767, whatever its origin.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PICTDecoder::signature(row.bytes, row.length), row.passes);
    }
}

// Gives every test its own temporary directory, which is removed with the fixture.
class PICTFiles : public ::testing::Test {
protected:
    // Writes the bytes under name in the test's directory and returns the full path.
    std::filesystem::path write(const std::string& name, const Bytes& bytes) { return directory_.write(name, bytes); }
    TestSupport::TemporaryDirectory directory_;
    // Members are built in declaration order, so folder_ can read directory_'s path only because
    // it is declared after it.
    const std::filesystem::path folder_ = directory_.path();
};

TEST_F(PICTFiles, recognisesByExtensionTypeAndBytes) {
    // A version 2 picture behind a 512-byte prefix, a version 1 resource with no prefix, 600 bytes
    // that are no picture, and a picture whose first three bytes are overwritten with a JPEG
    // start.
    Bytes picture = fileWith(header(2, 0, 0, 0, 100, 200), 512, 600);
    Bytes resource = fileWith(header(1, 40, 0, 0, 10, 10), 0, 40);
    Bytes garbage(600, 0x5A);
    Bytes jpegNamedPicture = picture;
    jpegNamedPicture[0] = 0xFF, jpegNamedPicture[1] = 0xD8, jpegNamedPicture[2] = 0xFF;
    // A directory with a picture extension, which handles must refuse.
    std::filesystem::create_directory(folder_ / "folder.pic");
    struct Row {
        std::string name;
        Bytes bytes;
        bool handled;
    } rows[] = {
        {"with-header.pic", picture, true},
        {"resource.PIC", resource, true},
        {"garbage.pic", garbage, false},
        {"another-format.pic", jpegNamedPicture, false},
        {"garbage.pict", garbage, true},  // the extension alone decides
        {"garbage.pct", garbage, true},
        {"no-extension", picture, true},
        {"no-extension-garbage", garbage, false},
        {"unknown.qqz", picture, true},  // a type the system does not know says nothing
        {"unknown-garbage.qqz", garbage, false},
        {"picture.jpg", picture, false},
        {"picture.mov", picture, false},
    };
    // A .pic file is handled only when its bytes pass the header test and do not start as another
    // format. .pict and .pct are taken on extension alone, even for garbage. No extension, or one
    // the system has no type for, leaves the choice to the bytes, while a known other type such as
    // .jpg or .mov is refused even over a picture.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PICTDecoder::handles(write(row.name, row.bytes)), row.handled);
    }
    EXPECT_FALSE(PICTDecoder::handles(folder_ / "folder.pic"));
    // The path embeds a NUL before ".pic", so the extension after it must not count.
    EXPECT_FALSE(PICTDecoder::handles((folder_ / "with-header.pic").string() + std::string("\0.pic", 5)));
    EXPECT_FALSE(PICTDecoder::handles(folder_ / "missing.pic"));
    // The same missing file is accepted as .pict, since that extension decides without reading,
    // and refused as .pic, whose bytes cannot be read.
    EXPECT_TRUE(PICTDecoder::handles(folder_ / "missing.pict"));
}

// A picture of the given frame whose left half is painted black.
PictBuilder halfBlack(int width, int height) {
    // The builder is returned unfinished, so callers choose file() for the form behind the
    // 512-byte prefix or picture() for the bare resource.
    return PictBuilder::version2(0, 0, height, width).op(0x0031).rect(0, 0, height, width / 2).end();
}

// The channel count comes from the picture's format, so this works with or without an alpha
// channel. The first three bytes of the pixel are taken as red, green and blue.
std::array<int, 3> rgbAt(const PlatformImage::Picture& picture, int x, int y) {
    const int channels = picture.format().channels();
    const std::uint8_t* p = picture.row(y) + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
    return {p[0], p[1], p[2]};
}

// White is the ground that shows wherever a picture's opcodes painted nothing.
const std::array<int, 3> black{0, 0, 0}, white{255, 255, 255};

TEST_F(PICTFiles, decodesWithOrWithoutTheFileHeader) {
    PictBuilder picture = halfBlack(40, 20);
    Bytes noVersion = picture.file();
    noVersion[522] = noVersion[523] = 0x55;  // no version opcode at either place: read as it is
    struct Row {
        std::string name;
        Bytes bytes;
        bool asWritten;
    } rows[] = {
        {"with-header.pict", picture.file(), true},
        {"resource.pict", picture.picture(), true},
        {"neither.pict", noVersion, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // With Enlarge::never and a maximum of 512, the 40 by 20 frame is drawn at its own size.
        auto decoded = PICTDecoder::decode(write(row.name, row.bytes), 512, PICTDecoder::Enlarge::never);
        if (!row.asWritten) {
            // Read as version 1 bytes from the header on, its opcodes are others than written: the
            // black half is never painted, whatever the reading makes of them.
            EXPECT_FALSE(decoded.ok() && decoded->format == "PICT" && rgbAt(decoded->picture, 5, 10) == black);
            continue;
        }
        // Decoded as written, the picture is an opaque PICT at its frame's size: black at x 5,
        // where the left half was painted, and white at x 35.
        ASSERT_TRUE(decoded.ok()) << decoded.error().description();
        EXPECT_EQ(decoded->format, "PICT");
        EXPECT_EQ(decoded->picture.width(), 40);
        EXPECT_EQ(decoded->picture.height(), 20);
        EXPECT_FALSE(decoded->picture.hasAlpha());
        EXPECT_EQ(rgbAt(decoded->picture, 5, 10), black);
        EXPECT_EQ(rgbAt(decoded->picture, 35, 10), white);
    }
    // decodeResource takes the bare picture bytes, with no 512-byte prefix, and draws them the
    // same way.
    auto resource = PICTDecoder::decodeResource(picture.picture(), 512);
    ASSERT_TRUE(resource.ok());
    EXPECT_EQ(rgbAt(resource->picture, 5, 10), black);
}

// The picture is drawn once at the asked size: enlarged when asked, shrunk to maxPixel, and a
// frame of 32767 x 32767 never drawn at that size first. The properties keep the frame.
TEST_F(PICTFiles, drawsAtTheAskedSize) {
    // width and height give the frame; drawnWidth and drawnHeight give the size the decoder must
    // produce for that maxPixel and Enlarge choice.
    struct Row {
        const char* name;
        int width, height, maxPixel;
        PICTDecoder::Enlarge enlarge;
        int drawnWidth, drawnHeight;
    } rows[] = {
        {"enlarged", 100, 50, 400, PICTDecoder::Enlarge::toMaxPixel, 400, 200},
        {"not enlarged", 100, 50, 400, PICTDecoder::Enlarge::never, 100, 50},
        {"shrunk", 1000, 500, 400, PICTDecoder::Enlarge::never, 400, 200},
        {"shrunk while enlarging", 1000, 500, 400, PICTDecoder::Enlarge::toMaxPixel, 400, 200},
        {"exactly maxPixel", 400, 3, 400, PICTDecoder::Enlarge::toMaxPixel, 400, 3},
        {"a thin side stays one pixel", 3000, 1, 300, PICTDecoder::Enlarge::never, 300, 1},
        {"the largest frame", 32767, 32767, 64, PICTDecoder::Enlarge::never, 64, 64},
    };
    // The longer side is scaled to maxPixel when it is larger, or when enlarging is asked, and the
    // other side follows the ratio: 100 by 50 enlarged to 400 gives 400 by 200. A 3000 by 1 frame
    // shrunk to 300 keeps one pixel of height rather than 0.1.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The frame may lie anywhere: here it starts at -100, -100.
        Bytes bytes = PictBuilder::version2(-100, -100, row.height - 100, row.width - 100)
                          .op(0x0031).rect(-100, -100, row.height - 100, row.width / 2 - 100).end().file();
        // Each row overwrites the same file name, so its decoding sees only that row's bytes.
        auto decoded = PICTDecoder::decode(write("sized.pict", bytes), row.maxPixel, row.enlarge);
        ASSERT_TRUE(decoded.ok()) << decoded.error().description();
        EXPECT_EQ(decoded->picture.width(), row.drawnWidth);
        EXPECT_EQ(decoded->picture.height(), row.drawnHeight);
        // Because the frame starts at -100, -100, these checks show that its top-left maps to
        // pixel 0,0 and its bottom-right, outside the painted left half, to the last pixel.
        EXPECT_EQ(rgbAt(decoded->picture, 0, 0), black);
        EXPECT_EQ(rgbAt(decoded->picture, row.drawnWidth - 1, row.drawnHeight - 1), white);
        EXPECT_EQ(*decoded->properties.at("PixelWidth").as<std::int64_t>(), row.width);
        EXPECT_EQ(*decoded->properties.at("PixelHeight").as<std::int64_t>(), row.height);
        // The properties hold exactly two entries, and both give the frame's size rather than the
        // drawn one, so the largest frame reports 32767 while drawing 64.
        EXPECT_EQ(decoded->properties.size(), 2u);
    }
}

TEST_F(PICTFiles, failuresAnswerTheirTexts) {
    // Drew nothing but ended: all white. Stopped early with nothing drawn: unfinished.
    auto blank = PICTDecoder::decode(write("blank.pict", PictBuilder::version2(0, 0, 10, 10).end().file()), 64,
                                     PICTDecoder::Enlarge::never);
    // A picture that only ends is not a failure: it decodes to white.
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(rgbAt(blank->picture, 5, 5), white);

    // The rectangle opcode gets only one of its four words before the file ends, so nothing is
    // painted before reading stops.
    Bytes cut = PictBuilder::version2(0, 0, 10, 10).op(0x0031).u16(0).file();  // a rectangle cut short
    Bytes zeroWidth = PictBuilder::version2(0, 10, 10, 10).end().file();
    // A frame from -20000 to 20000 is 40000 wide, past 32767, and fails with the same text as a
    // zero width.
    Bytes tooWide = PictBuilder::version2(0, -20000, 10, 20000).end().file();
    struct Row {
        const char* name;
        Bytes bytes;
        std::string error;
    } rows[] = {
        {"unfinished.pict", cut, "the picture could not be read to its end and drew nothing before it stopped"},
        {"zero.pict", zeroWidth, "image has zero width or height"},
        {"wide.pict", tooWide, "image has zero width or height"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = PICTDecoder::decode(write(row.name, row.bytes), 64, PICTDecoder::Enlarge::toMaxPixel);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().description(), row.error);
        // These failures carry a DecodeError, whose text is the one listed for that case in
        // DecodeError's own tests.
        EXPECT_TRUE(decoded.error().decodeError().has_value());
    }
    // What cannot be read answers in its own words, not as a shared decoding failure.
    for (const char* name : {"short.pict", "missing.pict"}) {
        SCOPED_TRACE(name);
        // short.pict is 100 zero bytes, too short to hold a header; missing.pict is never written.
        if (std::string(name) == "short.pict") write(name, Bytes(100, 0));
        auto decoded = PICTDecoder::decode(folder_ / name, 64, PICTDecoder::Enlarge::never);
        ASSERT_FALSE(decoded.ok());
        EXPECT_FALSE(decoded.error().decodeError().has_value());
        EXPECT_FALSE(decoded.error().description().empty());
    }
    // A file that does not exist answers with the system's own error text.
    EXPECT_EQ(PICTDecoder::decode(folder_ / "missing.pict", 64, PICTDecoder::Enlarge::never).error().description(),
              "No such file or directory");
}

// A picture cut short answers what it painted, in its colours, even when that is one colour over
// the whole frame; only one that painted nothing answers that it drew nothing.
TEST_F(PICTFiles, unfinishedPicturesAnswerWhatTheyPainted) {
    // A lambda so that each row starts from a fresh builder holding a 10 by 10 frame and a pure
    // red colour.
    const auto red = [] { return PictBuilder::version2(0, 0, 10, 10).op(0x001A).u16(0xFFFF).u16(0).u16(0); };
    struct Row {
        const char* name;
        Bytes bytes;
        std::optional<std::array<int, 3>> colour;  // of every pixel; none: the unfinished-picture failure
    } rows[] = {
        {"red, ended", red().op(0x0031).rect(0, 0, 10, 10).end().file(), std::array<int, 3>{255, 0, 0}},
        {"red, cut inside the next opcode", red().op(0x0031).rect(0, 0, 10, 10).op(0x0031).u16(0).file(), std::array<int, 3>{255, 0, 0}},
        {"white, cut", PictBuilder::version2(0, 0, 10, 10).op(0x001A).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF)
                           .op(0x0031).rect(0, 0, 10, 10).file(), white},
        {"a colour set, nothing painted, cut", red().op(0x0031).u16(0).file(), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = PICTDecoder::decode(write("cut.pict", row.bytes), 64, PICTDecoder::Enlarge::never);
        if (!row.colour) {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().description(), "the picture could not be read to its end and drew nothing before it stopped");
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << decoded.error().description();
        EXPECT_TRUE(decoded->drawnToEnd);  // cut in its file, not by its clock
        for (int at : {0, 5, 9}) EXPECT_EQ(rgbAt(decoded->picture, at, at), *row.colour) << at;
    }
}

// Pictures written by external tools. Tests of this fixture need ppmtopict from netpbm and
// ImageMagick's convert on the PATH.
class PeerFiles : public PICTFiles {
protected:
    void SetUp() override {
        // command -v exits non-zero when a tool is not found, so the test is skipped rather than
        // failed.
        if (std::system("command -v ppmtopict > /dev/null && command -v convert > /dev/null") != 0)
            GTEST_SKIP() << "netpbm and ImageMagick are installed by scripts/setup";
    }
    // command must contain both {in} and {out}; each is replaced once with the paths in.ppm and
    // out in the test's directory.
    std::filesystem::path make(const std::string& command) {
        std::string line = command;
        line.replace(line.find("{in}"), 4, (folder_ / "in.ppm").string());
        line.replace(line.find("{out}"), 5, (folder_ / "out").string());
        // The source is a 60 by 40 gradient from red at the top to blue at the bottom, at 8 bits a
        // channel.
        EXPECT_EQ(std::system(("convert -size 60x40 gradient:red-blue -depth 8 " + (folder_ / "in.ppm").string()).c_str()), 0);
        // The tool's stderr is dropped; only its exit status is checked.
        EXPECT_EQ(std::system((line + " 2>/dev/null").c_str()), 0);
        return folder_ / "out";
    }
};

// Bytes of another format behind a picture name decode as that format; a blank one does not.
TEST_F(PeerFiles, anotherFormatBehindThePictureName) {
    // JPEG bytes renamed to .pict decode as JPEG, scaled to 30 on the longer side (60 to 30), with
    // a PixelWidth property.
    auto jpeg = make("convert {in} JPEG:{out}");
    std::filesystem::rename(jpeg, folder_ / "photo.pict");
    auto decoded = PICTDecoder::decode(folder_ / "photo.pict", 30, PICTDecoder::Enlarge::toMaxPixel);
    ASSERT_TRUE(decoded.ok()) << decoded.error().description();
    EXPECT_EQ(decoded->format, "JPEG");
    EXPECT_EQ(decoded->picture.width(), 30);
    EXPECT_EQ(decoded->properties.count("PixelWidth"), 1u);

    // An all-white JPEG behind a .pict name.
    ASSERT_EQ(std::system(("convert -size 60x40 xc:white JPEG:" + (folder_ / "white.pict").string()).c_str()), 0);
    auto blank = PICTDecoder::decode(folder_ / "white.pict", 30, PICTDecoder::Enlarge::never);
    ASSERT_FALSE(blank.ok());
    EXPECT_FALSE(blank.error().decodeError().has_value());  // the picture's own failure: its header
}

// Pictures written by the peers decode to their pixels at the asked size. ImageMagick's JPEG
// pictures stop at the rows they add after the QuickTime image, whose data does not unpack to its
// declared length; the image drawn before that stop stands.
TEST_F(PeerFiles, peerPicturesDecode) {
    // Each of the three writers must give a PICT that draws at 30 by 20 from the 60 by 40 source.
    // Column 15 is sampled in row 1, where red dominates, and in row 18, where blue does.
    for (const char* command : {"ppmtopict {in} > {out}", "convert {in} PICT:{out}", "convert {in} -compress JPEG PICT:{out}"}) {
        SCOPED_TRACE(command);
        auto path = make(command);
        auto decoded = PICTDecoder::decode(path, 30, PICTDecoder::Enlarge::never);
        ASSERT_TRUE(decoded.ok()) << decoded.error().description();
        EXPECT_EQ(decoded->format, "PICT");
        EXPECT_EQ(decoded->picture.width(), 30);
        EXPECT_EQ(decoded->picture.height(), 20);
        auto left = rgbAt(decoded->picture, 15, 1), right = rgbAt(decoded->picture, 15, 18);
        EXPECT_GT(left[0], 200);   // red at the top
        EXPECT_LT(left[2], 60);
        EXPECT_GT(right[2], 200);  // blue at the bottom
        EXPECT_LT(right[0], 60);
    }
}

// A direct-bits pixmap of one colour (opcode 0x009A), 32 bits a pixel packed by component: every
// row is its red, green and blue planes in runs of PackBits.
Bytes flatDirectBits(int width, int height, std::array<int, 3> rgb) {
    // The frame starts at 0,0, and the pixmap covers it whole.
    PictBuilder b = PictBuilder::version2(0, 0, height, width);
    b.op(0x009A).u32(0xFF).u16(0x8000 | static_cast<unsigned>(width * 4)).rect(0, 0, height, width).pixMap(4, 32, 3, 8);
    b.rect(0, 0, height, width).rect(0, 0, height, width).u16(0);
    for (int y = 0; y < height; ++y) {
        Bytes row;
        for (int plane = 0; plane < 3; ++plane) {
            // Each plane is cut into runs of at most 128 pixels, each with a header of 257 - run
            // followed by the value: width 200 gives headers 129 and 185.
            for (int left = width; left > 0; left -= 128) {
                const int run = std::min(left, 128);
                row.push_back(static_cast<std::uint8_t>(257 - run));
                row.push_back(static_cast<std::uint8_t>(rgb[static_cast<std::size_t>(plane)]));
            }
        }
        // Each packed row is preceded by its length as a word.
        b.u16(static_cast<unsigned>(row.size())).bytes(row);
    }
    return b.end().file();
}

// White stands for a picture whose opcodes drew nothing; a picture painted in one colour keeps it,
// however it was painted.
TEST_F(PICTFiles, onePaintedColourIsKept) {
    // Near-black is close to black but not white. Maroon is 0x8080 in each 16-bit red word, 128 *
    // 257, which gives 128 at 8 bits.
    const std::array<int, 3> nearBlack{2, 2, 2}, maroon{128, 0, 0};
    struct Row {
        const char* name;
        Bytes bytes;
        std::array<int, 3> rgb;
    } rows[] = {
        {"a scan of one colour", flatDirectBits(200, 144, nearBlack), nearBlack},
        {"a painted frame", PictBuilder::version2(0, 0, 20, 30).op(0x0031).rect(0, 0, 20, 30).end().file(), black},
        {"a frame painted in the pen's colour",
         PictBuilder::version2(0, 0, 20, 30).op(0x001A).u16(0x8080).u16(0).u16(0).op(0x0031).rect(-5, -5, 40, 40).end().file(),
         maroon},
        {"nothing but state and a clip",
         PictBuilder::version2(0, 0, 20, 30).op(0x001A).u16(0).u16(0).u16(0).op(0x0001).region(0, 0, 10, 10).end().file(),
         white},
        {"a white rectangle", PictBuilder::version2(0, 0, 20, 30).op(0x0032).rect(0, 0, 20, 30).end().file(), white},
    };
    // Rows, in order: a flat direct-bits scan, a frame painted in the default colour, a rectangle
    // in maroon reaching past the frame, only a colour and a clip with nothing painted, and a
    // white rectangle.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = PICTDecoder::decode(write("flat.pict", row.bytes), 512, PICTDecoder::Enlarge::never);
        ASSERT_TRUE(decoded.ok()) << decoded.error().description();
        const auto& picture = decoded->picture;
        // Three samples are taken: the top-left corner, the centre and the bottom-right corner.
        for (auto [x, y] : {std::pair{0, 0}, {picture.width() / 2, picture.height() / 2}, {picture.width() - 1, picture.height() - 1}})
            EXPECT_EQ(rgbAt(picture, x, y), row.rgb) << x << "," << y;
    }
}

// A picture resource that is another format's bytes decodes as that format, as a file does.
TEST_F(PICTFiles, aResourceOfAnotherFormatDecodesAsThatFormat) {
    // A 48 by 24 PNG given as a picture resource is drawn at 32 by 16 and reported as PNG.
    const Bytes png = PNGBytes::gradient(48, 24);
    auto decoded = PICTDecoder::decodeResource(png, 32);
    ASSERT_TRUE(decoded.ok()) << decoded.error().description();
    EXPECT_EQ(decoded->format, "PNG");
    EXPECT_EQ(decoded->picture.width(), 32);
    EXPECT_EQ(decoded->picture.height(), 16);
    // Bytes that are neither a picture nor another format fail.
    auto garbage = PICTDecoder::decodeResource(Bytes(64, 0x5A), 32);
    EXPECT_FALSE(garbage.ok());
}

// A one-colour raster written by ImageMagick decodes in its colour, not as white.
TEST_F(PeerFiles, aOneColourPictureKeepsItsColour) {
    const auto path = folder_ / "maroon.pict";
    // A 40 by 30 raster filled with rgb(128,0,0); both corners are checked.
    ASSERT_EQ(std::system(("convert -size 40x30 'xc:rgb(128,0,0)' PICT:" + path.string()).c_str()), 0);
    auto decoded = PICTDecoder::decode(path, 64, PICTDecoder::Enlarge::never);
    ASSERT_TRUE(decoded.ok()) << decoded.error().description();
    EXPECT_EQ(rgbAt(decoded->picture, 0, 0), (std::array<int, 3>{128, 0, 0}));
    EXPECT_EQ(rgbAt(decoded->picture, 39, 29), (std::array<int, 3>{128, 0, 0}));
}

}  // namespace

namespace {

// PackBits as QuickDraw writes it, in units of `unit` bytes: runs of three or more equal units
// repeated, the rest literal.
Bytes packBits(const Bytes& row, std::size_t unit) {
    // Counts whole units; bytes past the last whole unit are dropped.
    const std::size_t units = row.size() / unit;
    // Compares unit a with unit b byte by byte.
    const auto same = [&](std::size_t a, std::size_t b) {
        return std::equal(row.begin() + std::ptrdiff_t(a * unit), row.begin() + std::ptrdiff_t((a + 1) * unit),
                          row.begin() + std::ptrdiff_t(b * unit));
    };
    Bytes out;
    std::size_t at = 0;
    while (at < units) {
        std::size_t run = 1;
        while (at + run < units && run < 128 && same(at, at + run)) ++run;
        // A run of three to 128 equal units is written as 257 - run followed by one copy of the
        // unit: five equal units give 252.
        if (run >= 3) {
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.insert(out.end(), row.begin() + std::ptrdiff_t(at * unit), row.begin() + std::ptrdiff_t((at + 1) * unit));
            at += run;
            continue;
        }
        // A literal grows until three equal units start, or until it holds 128 units.
        std::size_t literal = 0;
        while (at + literal < units && literal < 128 &&
               !(at + literal + 2 < units && same(at + literal, at + literal + 1) && same(at + literal, at + literal + 2)))
            ++literal;
        // The loop always moves on by at least one unit.
        if (literal == 0) literal = 1;
        // The literal's header counts units less one, so two 2-byte words give 1, not 3.
        out.push_back(static_cast<std::uint8_t>(literal - 1));
        out.insert(out.end(), row.begin() + std::ptrdiff_t(at * unit), row.begin() + std::ptrdiff_t((at + literal) * unit));
        at += literal;
    }
    return out;
}

// Rows behind their packed lengths (a word, these rows being longer than 250 bytes).
Bytes packedRows(const std::vector<Bytes>& rows, std::size_t unit = 1) {
    Bytes out;
    for (const Bytes& row : rows) {
        Bytes packed = packBits(row, unit);
        // The length word is written high byte first.
        out.push_back(static_cast<std::uint8_t>(packed.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(packed.size()));
        out.insert(out.end(), packed.begin(), packed.end());
    }
    return out;
}

// Rows stored unpacked, one after another, for the pictures they are compared with.
Bytes joinedRows(const std::vector<Bytes>& rows) {
    Bytes out;
    for (const Bytes& row : rows) out.insert(out.end(), row.begin(), row.end());
    return out;
}

}  // namespace

// Packed rows are kept packed when read and unpacked only as they are drawn (at a small size only
// the rows sampled): every packed form draws, at every size, the same pixels as its rows stored
// whole.
TEST_F(PICTFiles, packedRowsDrawAsTheSameRowsStoredWhole) {
    // Odd sizes, 301 by 203, so no row or scale divides evenly.
    const int width = 301, height = 203;
    // Red is a flat 40 for x 100 to 139 and blue a flat 200 in the first ten rows of every fifty,
    // so the packed forms hold both long runs and literals.
    const auto red = [](int x, int y) { return x >= 100 && x < 140 ? 40 : (x * 7 + y * 3) & 255; };
    const auto green = [](int x, int y) { return (x * y) & 255; };
    const auto blue = [](int x, int y) { return y % 50 < 10 ? 200 : (x + 2 * y) & 255; };
    std::vector<Bytes> argb, threePlanes, fourPlanes, words, indices;
    for (int y = 0; y < height; ++y) {
        // whole interleaves the pixels as alpha 0x3C, red, green, blue; planes3 is the red plane,
        // then green, then blue; planes4 puts a plane of 0x3C before those three.
        Bytes whole, planes3, planes4(static_cast<std::size_t>(width), 0x3C), word, index;
        for (int x = 0; x < width; ++x) whole.insert(whole.end(), {0x3C, std::uint8_t(red(x, y)), std::uint8_t(green(x, y)), std::uint8_t(blue(x, y))});
        // Unary + turns each captureless lambda into a function pointer, so the three share one
        // type in the braced list.
        for (const auto& plane : {+red, +green, +blue})
            for (int x = 0; x < width; ++x) planes3.push_back(static_cast<std::uint8_t>(plane(x, y)));
        planes4.insert(planes4.end(), planes3.begin(), planes3.end());
        for (int x = 0; x < width; ++x) {
            // The 16-bit pixel keeps 5 bits a channel, red in bits 10 to 14: a red of 40 gives 5
            // << 10.
            const unsigned value = unsigned(red(x, y) >> 3) << 10 | unsigned(green(x, y) >> 3) << 5 | unsigned(blue(x, y) >> 3);
            word.insert(word.end(), {std::uint8_t(value >> 8), std::uint8_t(value)});
            // The index red % 6 + 6 * (blue % 6) lies in 0..35, one entry of the 36-colour table.
            index.push_back(static_cast<std::uint8_t>(red(x, y) % 6 + 6 * (blue(x, y) % 6)));
        }
        argb.push_back(whole), threePlanes.push_back(planes3), fourPlanes.push_back(planes4);
        words.push_back(word), indices.push_back(index);
    }
    std::vector<std::uint32_t> table;
    // Entry i packs i * 7 at bits 16, 255 - i * 5 at bits 8 and i * 3 at bits 0: entry 35 gives
    // 245, 80 and 105.
    for (int i = 0; i < 36; ++i) table.push_back(std::uint32_t(i * 7) << 16 | std::uint32_t(255 - i * 5) << 8 | std::uint32_t(i * 3));

    // The component size is 5 bits for 16-bit pixels and 8 otherwise; the row bytes are set by the
    // caller.
    const auto direct = [&](unsigned packType, unsigned pixelSize, unsigned cmpCount, int rowBytes, const Bytes& rows) {
        auto b = PictBuilder::version2(0, 0, height, width);
        b.op(0x009A).u32(0xFF).u16(0x8000 | rowBytes).rect(0, 0, height, width);
        b.pixMap(packType, pixelSize, cmpCount, pixelSize == 16 ? 5 : 8);
        return b.rect(0, 0, height, width).rect(0, 0, height, width).u16(0).bytes(rows).end().file();
    };
    // The opcode alone separates the forms: 0x0090 with rows stored whole, 0x0098 with rows
    // packed. The row bytes are width, one byte a pixel.
    const auto indexed = [&](std::uint16_t opcode, const Bytes& rows) {
        auto b = PictBuilder::version2(0, 0, height, width);
        b.op(opcode).u16(0x8000 | width).rect(0, 0, height, width).pixMap(0, 8, 1, 8).clut(table);
        return b.rect(0, 0, height, width).rect(0, 0, height, width).u16(0).bytes(rows).end().file();
    };
    struct Pair {
        const char* name;
        Bytes whole, packed;
    };
    // Each pair draws the same image twice: once with rows stored whole (pack type 1 for direct
    // pixels) and once in a packed form.
    const Pair pairs[] = {
        {"32-bit pixels in three packed planes", direct(1, 32, 3, 4 * width, joinedRows(argb)), direct(4, 32, 3, 4 * width, packedRows(threePlanes))},
        {"32-bit pixels in four packed planes", direct(1, 32, 3, 4 * width, joinedRows(argb)), direct(0, 32, 4, 4 * width, packedRows(fourPlanes))},
        {"16-bit pixels packed by the word", direct(1, 16, 3, 2 * width, joinedRows(words)), direct(0, 16, 3, 2 * width, packedRows(words, 2))},
        {"indexed pixels packed", indexed(0x0090, joinedRows(indices)), indexed(0x0098, packedRows(indices))},
    };
    // The frame's own width, three smaller sizes at which only sampled rows are drawn, and 1000,
    // which enlarges.
    const int sizes[] = {width, 64, 97, 150, 1000};
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const auto wholePath = write("whole.pict", pair.whole);
        const auto packedPath = write("packed.pict", pair.packed);
        for (int maxPixel : sizes) {
            SCOPED_TRACE(maxPixel);
            auto whole = PICTDecoder::decode(wholePath, maxPixel, PICTDecoder::Enlarge::toMaxPixel);
            auto packed = PICTDecoder::decode(packedPath, maxPixel, PICTDecoder::Enlarge::toMaxPixel);
            ASSERT_TRUE(whole.ok()) << whole.error().description();
            ASSERT_TRUE(packed.ok()) << packed.error().description();
            ASSERT_EQ(packed->picture.width(), whole->picture.width());
            ASSERT_EQ(packed->picture.height(), whole->picture.height());
            // The packed and whole forms must give the same pixels, byte for byte.
            EXPECT_TRUE(std::ranges::equal(packed->picture.pixels(), whole->picture.pixels()));
        }
    }
    // The pixels themselves, at the frame's size.
    auto full = PICTDecoder::decode(write("full.pict", pairs[0].packed), width, PICTDecoder::Enlarge::never);
    ASSERT_TRUE(full.ok());
    // At x 120 in row 7, red is the flat band's 40, green is 840 & 255 = 72, and blue is 200 in a
    // flat row. At x 3 in row 60, red is 201, green 180, and blue (3 + 120) & 255 = 123, since 60
    // % 50 = 10 is not below 10.
    EXPECT_EQ(rgbAt(full->picture, 120, 7), (std::array<int, 3>{40, (120 * 7) & 255, 200}));
    EXPECT_EQ(rgbAt(full->picture, 3, 60), (std::array<int, 3>{(3 * 7 + 60 * 3) & 255, 180, (3 + 120) & 255}));
}
