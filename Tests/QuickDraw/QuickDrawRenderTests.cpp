// Pictures built opcode by opcode render to the expected pixels: shapes with every verb, lines with
// pen sizes, patterns and transfer modes, regions as clips, bitmaps and pixmaps, text, comments;
// a failing opcode leaves the rest of the picture drawn; peer rasters render pixel for pixel.
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"
#include "Platform/Text/FontFace.hpp"
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The result of rendering one picture: the context's pixels, the failure text of each opcode that
// failed, and whether the context was still valid afterwards.
struct Rendered {
    PlatformGraphics::Bitmap bitmap;
    std::vector<std::string> failures;
    bool valid = false;

    // Red, green, blue at (x, y) from the top-left corner.
    std::array<int, 3> at(int x, int y) const {
        // Pixels are four bytes each and rows are width × 4 bytes apart. The first three bytes are
        // red, green, blue; the fourth is not read.
        const std::uint8_t* p = &bitmap.pixels[(static_cast<std::size_t>(y) * bitmap.width + x) * 4];
        return {p[0], p[1], p[2]};
    }
    bool dark(int x, int y) const {
        auto c = at(x, y);
        // Dark means the channels sum below 192, an average under 64, so antialiased edges near
        // black still count.
        return c[0] + c[1] + c[2] < 3 * 64;
    }
    bool white(int x, int y) const { return at(x, y) == std::array<int, 3>{255, 255, 255}; }
};

// Parses the picture and draws it at zoom 1. The picture must parse without stopping, and execute
// must succeed even when single opcodes fail, because those failures are collected separately and
// returned by failures().
Rendered render(const Bytes& bytes) {
    Parsed parsed = parsePicture(bytes);
    EXPECT_EQ(parsed.headerError, std::nullopt);
    EXPECT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
    auto context = QuickdrawCGRenderer::makeContext(parsed.picture, 1);
    Rendered out;
    // Without a context it records a failure and returns an empty Rendered with valid false.
    if (!context) {
        ADD_FAILURE() << "no context";
        return out;
    }
    QuickdrawCGRenderer renderer(context.get());
    EXPECT_TRUE(renderer.execute(parsed.picture, 1).ok());
    out.bitmap = context->bitmap();
    out.failures = renderer.failures();
    out.valid = context->isValid();
    return out;
}

const std::array<int, 3> black{0, 0, 0}, whiteRGB{255, 255, 255}, red{255, 0, 0};

// A version-2 picture whose 40 × 40 frame starts at the origin; the probes expect its untouched
// pixels to be white.
PictBuilder canvas() { return PictBuilder::version2(0, 0, 40, 40); }

// Each row is a picture plus probes of expected colours. Rectangles are given as top, left,
// bottom, right, with bottom and right exclusive, so painting (10, 10, 30, 30) covers pixels 10 to
// 29.
TEST(QuickDrawRender, ShapesWithEveryVerb) {
    struct Probe {
        int x, y;
        std::array<int, 3> rgb;
    };
    struct Row {
        const char* name;
        PictBuilder picture;
        std::vector<Probe> probes;
    };
    std::vector<Row> rows;
    rows.push_back({"paint rect", canvas().op(0x0031).rect(10, 10, 30, 30).end(),
                    {{20, 20, black}, {10, 10, black}, {29, 29, black}, {9, 20, whiteRGB}, {30, 20, whiteRGB}}});
    // 0x0039 repeats the last rectangle, here the framed one, and paints it.
    rows.push_back({"same rect paints the last one", canvas().op(0x0030).rect(10, 10, 30, 30).op(0x0039).end(),
                    {{20, 20, black}, {5, 5, whiteRGB}}});
    rows.push_back({"erase inside a painted rect", canvas().op(0x0031).rect(0, 0, 40, 40).op(0x0032).rect(10, 10, 30, 30).end(),
                    {{20, 20, whiteRGB}, {5, 5, black}}});
    // rect(0, 0, 40, 20) blackens the left half. Inverting (10, 10, 30, 30) then turns (15, 15)
    // white and (25, 15) black, while (15, 5) and (25, 35) lie outside it.
    rows.push_back({"invert inverts both ways",
                    canvas().op(0x0031).rect(0, 0, 40, 20).op(0x0033).rect(10, 10, 30, 30).end(),
                    {{15, 5, black}, {15, 15, whiteRGB}, {25, 15, black}, {25, 35, whiteRGB}}});
    // 0x001A sets the foreground to red, with 16-bit channels 0xFFFF, 0, 0, and the fill takes
    // that colour.
    rows.push_back({"fill with the fill pattern's colour",
                    canvas().op(0x001A).u16(0xFFFF).u16(0).u16(0).op(0x0034).rect(10, 10, 30, 30).end(),
                    {{20, 20, red}, {5, 5, whiteRGB}}});
    rows.push_back({"paint an oval", canvas().op(0x0051).rect(0, 0, 40, 40).end(),
                    {{20, 20, black}, {1, 1, whiteRGB}, {38, 38, whiteRGB}, {20, 2, black}}});
    // With 16 × 16 corners, the very corner stays white while the edge midpoints are painted.
    rows.push_back({"paint a round rect with corners", canvas().op(0x000B).point(16, 16).op(0x0041).rect(0, 0, 40, 40).end(),
                    {{20, 20, black}, {0, 0, whiteRGB}, {20, 0, black}, {0, 20, black}}});
    // An arc from 0 over 90 degrees, measured clockwise from the top, covers only the upper-right
    // quarter.
    rows.push_back({"paint an arc from the top clockwise a quarter", canvas().op(0x0061).rect(0, 0, 40, 40).i16(0).i16(90).end(),
                    {{30, 10, black}, {10, 10, whiteRGB}, {10, 30, whiteRGB}, {30, 30, whiteRGB}}});
    // The polygon's size word, 22, counts itself (2), its bounds (8) and three points (12). Points
    // are v, h, so the triangle fills the upper-left half.
    rows.push_back({"paint a polygon", canvas().op(0x0071).u16(22).rect(0, 0, 40, 40).point(0, 0).point(0, 40).point(40, 0).end(),
                    {{5, 5, black}, {35, 35, whiteRGB}}});
    rows.push_back({"rgb foreground paints red", canvas().op(0x001A).u16(0xFFFF).u16(0).u16(0).op(0x0031).rect(0, 0, 40, 40).end(),
                    {{20, 20, red}}});
    // 0x000E takes a QuickDraw 1 colour as a 32-bit value, and 205 paints red, as the probe
    // checks.
    rows.push_back({"quickdraw 1 colours", canvas().op(0x000E).u32(205).op(0x0031).rect(0, 0, 40, 40).end(), {{20, 20, red}}});
    // Pen mode 10 xors the pen, which gives the same pixels as the invert row above.
    rows.push_back({"xor pen inverts where it paints",
                    canvas().op(0x0031).rect(0, 0, 40, 20).op(0x0008).u16(10).op(0x0031).rect(10, 10, 30, 30).end(),
                    {{15, 5, black}, {15, 15, whiteRGB}, {25, 15, black}, {25, 35, whiteRGB}}});
    rows.push_back({"region painted", canvas().op(0x0081).region(10, 10, 30, 30).end(), {{20, 20, black}, {5, 5, whiteRGB}}});
    // The 8 × 8 pattern has four rows of 0xF0 then four of 0x0F, so 4 × 4 blocks alternate. (0, 0)
    // and (4, 4) are black, (4, 0) and (0, 4) are white, and the tile repeats every 8 pixels.
    rows.push_back({"patterned paint tiles both pen colours",
                    canvas().op(0x0009).bytes({0xF0, 0xF0, 0xF0, 0xF0, 0x0F, 0x0F, 0x0F, 0x0F}).op(0x0031).rect(0, 0, 40, 40).end(),
                    {{0, 0, black}, {3, 3, black}, {4, 0, whiteRGB}, {0, 4, whiteRGB}, {4, 4, black}, {8, 0, black}, {12, 4, black}}});
    // The origin opcode takes h 5, then v 7. The rectangle (10, 10, 20, 20) therefore lands on
    // columns 5 to 14 and rows 3 to 12.
    rows.push_back({"origin moves later drawing up and left",
                    canvas().op(0x000C).i16(5).i16(7).op(0x0031).rect(10, 10, 20, 20).end(),
                    {{5, 3, black}, {14, 12, black}, {16, 14, whiteRGB}}});
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rendered out = render(row.picture.picture());
        // Messages after << are only evaluated when the expectation fails, so front() is read only
        // when failures is nonempty.
        EXPECT_TRUE(out.failures.empty()) << out.failures.front();
        for (const Probe& probe : row.probes) EXPECT_EQ(out.at(probe.x, probe.y), probe.rgb) << probe.x << "," << probe.y;
    }
}

// The frame (10, 20, 30, 60) is 40 wide and 20 tall, so the context measures 40 × zoom by 20 ×
// zoom. The 5 × 5 rectangle at the frame's corner covers 0 to 5 × zoom − 1 each way.
TEST(QuickDrawRender, FrameOriginAndZoom) {
    // A frame starting at (top 10, left 20) puts its corner at the context's origin, at any zoom.
    Bytes picture = PictBuilder::version2(10, 20, 30, 60).op(0x0031).rect(10, 20, 15, 25).end().picture();
    Parsed parsed = parsePicture(picture);
    for (double zoom : {1.0, 2.0, 0.5}) {
        SCOPED_TRACE(zoom);
        auto context = QuickdrawCGRenderer::makeContext(parsed.picture, zoom);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->width(), static_cast<int>(40 * zoom));
        EXPECT_EQ(context->height(), static_cast<int>(20 * zoom));
        QuickdrawCGRenderer renderer(context.get());
        ASSERT_TRUE(renderer.execute(parsed.picture, zoom).ok());
        Rendered out{context->bitmap(), {}, true};
        EXPECT_EQ(out.at(0, 0), black);
        // At every zoom, the probe at 3 × zoom falls inside that square and the probe at 6 × zoom
        // falls outside it.
        EXPECT_EQ(out.at(static_cast<int>(3 * zoom), static_cast<int>(3 * zoom)), black);
        EXPECT_EQ(out.at(static_cast<int>(6 * zoom), static_cast<int>(6 * zoom)), whiteRGB);
        EXPECT_EQ(out.at(context->width() - 1, context->height() - 1), whiteRGB);
    }
}

// 0x0014 sets a fill pixel pattern. Type 2 carries an 8-byte old pattern and then one RGB colour,
// here pure blue.
TEST(QuickDrawRender, PixelPatterns) {
    // A colour pixel pattern fills with its colour.
    Rendered solid = render(canvas().op(0x0014).u16(2).bytes({0, 0, 0, 0, 0, 0, 0, 0}).u16(0).u16(0).u16(0xFFFF)
                                .op(0x0034).rect(0, 0, 40, 40).end().picture());
    EXPECT_TRUE(solid.failures.empty()) << solid.failures.front();
    EXPECT_EQ(solid.at(20, 20), (std::array<int, 3>{0, 0, 255}));

    // A pixmap pattern tiles its pixels from the picture's corner when painted.
    PictBuilder b = canvas();
    // Type 1 is a full pixmap pattern: the old pattern, then a 2 × 2 pixmap with rowBytes 2 and
    // the 0x8000 flag. Its table holds red and blue, and its indices 0 1 / 1 0 make a
    // checkerboard.
    b.op(0x0013).u16(1).bytes({0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0});
    b.u16(0x8000 | 2).rect(0, 0, 2, 2).pixMap(0, 8, 1, 8).clut({0xFF0000, 0x0000FF}).bytes({0, 1, 1, 0});
    b.op(0x0031).rect(0, 0, 40, 40);
    // Filling asks the pattern for one colour, which a pixmap pattern does not have.
    b.op(0x0014).u16(1).bytes({0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0});
    b.u16(0x8000 | 2).rect(0, 0, 2, 2).pixMap(0, 8, 1, 8).clut({0xFF0000, 0x0000FF}).bytes({0, 1, 1, 0});
    b.op(0x0034).rect(0, 0, 10, 10);
    Rendered tiled = render(b.end().picture());
    // Tiling starts at the picture's corner, so (1, 0) and (0, 1) are blue, and (21, 21) lands on
    // the tile's (1, 1), index 0, which is red.
    EXPECT_EQ(tiled.at(0, 0), red);
    EXPECT_EQ(tiled.at(1, 0), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(tiled.at(0, 1), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(tiled.at(21, 21), red);
    // Only the fill fails; the earlier paint with the same pattern stays drawn underneath.
    ASSERT_EQ(tiled.failures.size(), 1u);
    EXPECT_EQ(tiled.failures[0], "cannotBlend(message: \"blend Color called with pixpattern\")");
}

TEST(QuickDrawRender, ShadePatternsBlendThePenColours) {
    // The 50 % shade fills with the blend of black and white.
    Rendered out = render(canvas().op(0x000A).bytes({0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}).op(0x0034).rect(0, 0, 40, 40).end().picture());
    // The 0xAA 0x55 rows alternate pixels, half black and half white, so each channel comes out
    // near 127.
    for (int c : out.at(20, 20)) EXPECT_NEAR(c, 127, 2);
}

TEST(QuickDrawRender, FramesAndLinesFollowThePenSize) {
    // A 1-pixel frame marks the rectangle's edge and leaves its inside alone.
    Rendered frame = render(canvas().op(0x0030).rect(10, 10, 30, 30).end().picture());
    EXPECT_FALSE(frame.white(10, 20));
    EXPECT_TRUE(frame.white(20, 20));
    EXPECT_TRUE(frame.white(5, 20));

    struct Row {
        int penSize;
        int firstRow, lastRow;  // the rows a horizontal line at v 10 covers
    };
    // The pen hangs below and right of its path. A horizontal line at v 10 with pen size n
    // therefore covers rows 10 to 10 + n − 1, and the rows just outside stay white.
    for (const Row& row : {Row{1, 10, 10}, Row{4, 10, 13}, Row{6, 10, 15}}) {
        SCOPED_TRACE(row.penSize);
        // 0x0007 sets the pen size as a point, and 0x0020 draws from (v 10, h 5) to (v 10, h 30).
        Rendered out = render(canvas().op(0x0007).point(row.penSize, row.penSize).op(0x0020).point(10, 5).point(10, 30).end().picture());
        for (int y = row.firstRow; y <= row.lastRow; ++y) EXPECT_TRUE(out.dark(20, y)) << y;
        EXPECT_TRUE(out.white(20, row.firstRow - 1));
        EXPECT_TRUE(out.white(20, row.lastRow + 1));
    }
    // A short line from the pen continues where the last line ended.
    Rendered chained = render(canvas().op(0x0020).point(10, 5).point(10, 20).op(0x0023).u8(0).u8(10).end().picture());
    EXPECT_TRUE(chained.dark(20, 15));
    EXPECT_TRUE(chained.white(20, 25));
}

TEST(QuickDrawRender, RegionsClip) {
    // The clip region limits a later paint; a clip rectangle replaces it rather than narrowing it.
    Rendered clipped = render(canvas().op(0x0001).region(10, 10, 20, 20).op(0x0031).rect(0, 0, 40, 40).end().picture());
    EXPECT_EQ(clipped.at(15, 15), black);
    EXPECT_EQ(clipped.at(25, 25), whiteRGB);
    EXPECT_EQ(clipped.at(5, 5), whiteRGB);
    // The second clip opcode sets the clip to (20, 20, 30, 30) outright, so only (25, 25) gets
    // paint.
    Rendered replaced = render(canvas()
                                   .op(0x0001).region(10, 10, 20, 20)
                                   .op(0x0001).region(20, 20, 30, 30)
                                   .op(0x0031).rect(0, 0, 40, 40)
                                   .end()
                                   .picture());
    EXPECT_EQ(replaced.at(15, 15), whiteRGB);
    EXPECT_EQ(replaced.at(25, 25), black);
    // A region of two squares (scan lines) paints only them.
    Rendered twoSquares = render(
        canvas().op(0x0081).region(0, 0, 20, 20, {0, 0, 10, 0x7FFF, 10, 0, 20, 0x7FFF, 20, 10, 20, 0x7FFF, 0x7FFF}).end().picture());
    EXPECT_EQ(twoSquares.at(5, 5), black);
    EXPECT_EQ(twoSquares.at(15, 5), whiteRGB);
    EXPECT_EQ(twoSquares.at(15, 15), black);
    EXPECT_EQ(twoSquares.at(5, 15), whiteRGB);
}

TEST(QuickDrawRender, AFailingOpcodeLeavesTheRestDrawn) {
    // bic mode is refused; an arc of an empty rectangle would need a singular matrix. Neither
    // may stop the drawing before or after it.
    Rendered out = render(canvas()
                              .op(0x0031).rect(0, 0, 10, 10)
                              .op(0x0008).u16(3)
                              .op(0x0031).rect(10, 10, 20, 20)
                              .op(0x0008).u16(0)
                              .op(0x0061).rect(5, 5, 5, 5).i16(0).i16(90)
                              .op(0x0031).rect(30, 30, 40, 40)
                              .end()
                              .picture());
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.at(5, 5), black);
    // The rectangle drawn in the refused mode leaves no paint behind.
    EXPECT_EQ(out.at(15, 15), whiteRGB);
    EXPECT_EQ(out.at(35, 35), black);
    // The two failures arrive in opcode order, one per failing opcode.
    ASSERT_EQ(out.failures.size(), 2u);
    EXPECT_EQ(out.failures[0], "unsupportedMode(mode: bicMode)");
    EXPECT_NE(out.failures[1].find("singularTransform"), std::string::npos);
}

// A 1-bit bitmap 16 × 2: the first row alternates bytes 0xFF 0x00, the second 0x00 0xFF.
PictBuilder& bitmapOpcode(PictBuilder& b, std::uint16_t opcode, int dstTop, int dstLeft, int scale, unsigned mode = 0) {
    // rowBytes 2 has no 0x8000 flag, so this is a 1-bit bitmap. The source bounds and rectangle
    // are 2 × 16, the destination is scaled by scale, and the transfer mode comes last.
    b.op(opcode).u16(2).rect(0, 0, 2, 16).rect(0, 0, 2, 16).rect(dstTop, dstLeft, dstTop + 2 * scale, dstLeft + 16 * scale).u16(mode);
    // 0x0091 carries a mask region after the mode, here covering the left 4 × scale columns.
    if (opcode == 0x0091) b.region(dstTop, dstLeft, dstTop + 2 * scale, dstLeft + 4 * scale);
    // Row 0 is set in columns 0 to 7 and row 1 in columns 8 to 15.
    return b.bytes({0xFF, 0x00, 0x00, 0xFF});
}

TEST(QuickDrawRender, BitmapsAndPixmaps) {
    {
        SCOPED_TRACE("1-bit bitmap in the pen colours, twice its size");
        PictBuilder b = canvas();
        b.op(0x001A).u16(0xFFFF).u16(0).u16(0);
        // Scale 2 doubles each bit, and set bits take the red foreground. Row 0 covers rows 10 and
        // 11 at columns 0 to 15, so (16, 10) is white. Row 1 covers rows 12 and 13 at columns 16
        // to 31, so (0, 12) is white and (17, 13) is red.
        bitmapOpcode(b, 0x0090, 10, 0, 2);
        Rendered out = render(b.end().picture());
        EXPECT_TRUE(out.failures.empty()) << out.failures.front();
        EXPECT_EQ(out.at(0, 10), red);
        EXPECT_EQ(out.at(15, 11), red);
        EXPECT_EQ(out.at(16, 10), whiteRGB);
        EXPECT_EQ(out.at(0, 12), whiteRGB);
        EXPECT_EQ(out.at(17, 13), red);
    }
    {
        SCOPED_TRACE("a mask region limits the bitmap");
        PictBuilder b = canvas();
        bitmapOpcode(b, 0x0091, 10, 0, 2);
        Rendered out = render(b.end().picture());
        // The mask (10, 0, 14, 8) at scale 2 lets columns 0 to 7 draw and leaves column 9 out.
        EXPECT_EQ(out.at(0, 10), black);
        EXPECT_EQ(out.at(7, 10), black);
        EXPECT_EQ(out.at(9, 10), whiteRGB);  // outside the mask, though the bit is set
    }
    {
        SCOPED_TRACE("8-bit pixmap through its colour table");
        PictBuilder b = canvas();
        // rowBytes 4 with the pixmap flag over 2 × 4 pixels of 8 bits. Indices 0 1 2 0 / 2 2 1 1
        // pick red, green and blue, so (3, 1) is green and column 4 lies outside the image.
        b.op(0x0090).u16(0x8000 | 4).rect(0, 0, 2, 4).pixMap(0, 8, 1, 8).clut({0xFF0000, 0x00FF00, 0x0000FF});
        b.rect(0, 0, 2, 4).rect(0, 0, 2, 4).u16(0).bytes({0, 1, 2, 0, 2, 2, 1, 1});
        Rendered out = render(b.end().picture());
        EXPECT_TRUE(out.failures.empty()) << out.failures.front();
        EXPECT_EQ(out.at(0, 0), red);
        EXPECT_EQ(out.at(1, 0), (std::array<int, 3>{0, 255, 0}));
        EXPECT_EQ(out.at(2, 0), (std::array<int, 3>{0, 0, 255}));
        EXPECT_EQ(out.at(3, 1), (std::array<int, 3>{0, 255, 0}));
        EXPECT_EQ(out.at(4, 0), whiteRGB);
    }
    {
        SCOPED_TRACE("bic mode fails the bitmap alone");
        PictBuilder b = canvas();
        // Transfer mode 3 is refused for the bitmap, which draws nothing, while the rectangle
        // after it still paints.
        bitmapOpcode(b, 0x0090, 10, 0, 1, 3);
        b.op(0x0031).rect(30, 30, 40, 40);
        Rendered out = render(b.end().picture());
        ASSERT_EQ(out.failures.size(), 1u);
        EXPECT_EQ(out.failures[0], "unsupportedMode(mode: bicMode)");
        EXPECT_EQ(out.at(0, 10), whiteRGB);
        EXPECT_EQ(out.at(35, 35), black);
    }
}

// A pixmap of 16, 24 or 32 bits a pixel carries a colour table beside its direct colours (a
// 10 × 12 BitsRect of about 600 bytes): the table is ignored, and the pixels draw as they are.
TEST(QuickDrawRender, ColourTablesBesideDirectPixelsAreIgnored) {
    // The 16-bit pixel 0x7C1F holds, below a zero top bit, five bits each of red, green and blue:
    // 31, 0, 31, which scale to 255, 0, 255. The 32-bit pixel puts alpha before red, green and
    // blue.
    struct Row {
        const char* name;
        unsigned bits;
        Bytes pixel;  // the first pixel's bytes; the others are black
        std::array<int, 3> rgb;
    } rows[] = {
        {"16 bits", 16, {0x7C, 0x1F}, {255, 0, 255}},
        {"24 bits", 24, {10, 200, 30}, {10, 200, 30}},
        {"32 bits", 32, {255, 10, 200, 30}, {10, 200, 30}},
    };
    const int width = 10, height = 12;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // rowBytes is width × bits / 8, giving 20, 30 or 40 with no padding.
        const unsigned rowBytes = width * row.bits / 8;
        Bytes data(rowBytes * height, 0);
        for (std::size_t at = 0; at < data.size(); at += row.pixel.size()) {
            // Only 32-bit pixels have an alpha byte, set to 255 at the start of each pixel; the
            // 16- and 24-bit data stay zero, which is black.
            if (row.bits == 32) data[at] = 255;  // opaque black elsewhere
        }
        std::copy(row.pixel.begin(), row.pixel.end(), data.begin());
        PictBuilder b = canvas();
        // 16-bit pixels use components of 5 bits and the others of 8. The four-entry table that
        // follows does not change the drawn colours.
        b.op(0x0090).u16(0x8000 | rowBytes).rect(0, 0, height, width).pixMap(0, row.bits, 3, row.bits == 16 ? 5 : 8);
        b.clut({0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00}).rect(0, 0, height, width).rect(0, 0, height, width).u16(0).bytes(data);
        Bytes picture = b.end().picture();
        Rendered out = render(picture);
        EXPECT_TRUE(out.failures.empty()) << out.failures.front();
        EXPECT_EQ(out.at(0, 0), row.rgb);
        EXPECT_EQ(out.at(5, 6), black);
        EXPECT_EQ(out.at(9, 11), black);
        // (10, 12) lies just past the 10 × 12 image and stays white.
        EXPECT_EQ(out.at(10, 12), whiteRGB);
    }
}

// The renderer tells a picture that painted, in any colour, from one that drew nothing.
TEST(QuickDrawRender, KnowsWhetherAnyOpcodePainted) {
    struct Row {
        const char* name;
        PictBuilder picture;
        bool painted;
    } rows[] = {
        {"no opcodes", canvas(), false},
        {"pen state and a clip", canvas().op(0x001A).u16(0).u16(0).u16(0xFFFF).op(0x0001).region(0, 0, 10, 10), false},
        {"a white erase", canvas().op(0x0032).rect(0, 0, 40, 40), true},
        {"a line", canvas().op(0x0020).point(1, 1).point(30, 30), true},
        {"a bitmap", [] {
             PictBuilder b = canvas();
             bitmapOpcode(b, 0x0090, 0, 0, 1);
             return b;
         }(), true},
        {"a failing bitmap", [] {
             PictBuilder b = canvas();
             bitmapOpcode(b, 0x0090, 0, 0, 1, 3);
             return b;
         }(), false},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Parsed parsed = parsePicture(row.picture.end().picture());
        auto context = QuickdrawCGRenderer::makeContext(parsed.picture, 1);
        ASSERT_NE(context, nullptr);
        QuickdrawCGRenderer renderer(context.get());
        ASSERT_TRUE(renderer.execute(parsed.picture, 1).ok());
        // painted() turns true for any drawing opcode, even a white erase, but not for pen or clip
        // changes or for a bitmap that fails.
        EXPECT_EQ(renderer.painted(), row.painted);
    }
}

// Long comment: kind, size, data.
PictBuilder& comment(PictBuilder& b, unsigned kind, const Bytes& data) {
    // 0x00A1 is a long comment: kind, data length, then the data.
    b.op(0x00A1).u16(kind).u16(static_cast<unsigned>(data.size()));
    return b.bytes(data);
}

TEST(QuickDrawRender, Comments) {
    {
        SCOPED_TRACE("a text group draws only text: the bitmap copy of the text is left out");
        PictBuilder b = canvas();
        // Kind 150 opens the text group that 151 closes. The bitmap inside the group is skipped,
        // and the one after it draws.
        comment(b, 150, {0, 0, 0, 0, 0, 0});
        bitmapOpcode(b, 0x0090, 10, 0, 1);
        b.op(0x00A0).u16(151);
        bitmapOpcode(b, 0x0090, 20, 0, 1);
        Rendered out = render(b.end().picture());
        EXPECT_EQ(out.at(0, 10), whiteRGB);
        EXPECT_EQ(out.at(0, 20), black);
    }
    {
        SCOPED_TRACE("lines between polygon comments become one closed polygon");
        PictBuilder b = canvas();
        // Kind 160 opens the polygon and 161 closes it, with 165 just before the close. The lines
        // between them are framed as one closed triangle, so the top edge at (20, 5) is inked
        // while the inside at (25, 15) stays white.
        b.op(0x00A0).u16(160);
        b.op(0x0020).point(5, 5).point(5, 35).op(0x0021).point(35, 35).op(0x0021).point(5, 5);
        b.op(0x00A0).u16(165).op(0x00A0).u16(161);
        Rendered out = render(b.end().picture());
        EXPECT_TRUE(out.failures.empty()) << out.failures.front();
        EXPECT_FALSE(out.white(20, 5));
        EXPECT_TRUE(out.white(25, 15));
    }
    {
        SCOPED_TRACE("a polygon end without a beginning fails alone");
        PictBuilder b = canvas();
        // Kind 161 with no open polygon fails by itself, and the rectangle after it still paints.
        b.op(0x00A0).u16(161).op(0x0031).rect(0, 0, 10, 10);
        Rendered out = render(b.end().picture());
        ASSERT_EQ(out.failures.size(), 1u);
        EXPECT_EQ(out.failures[0], "inconsistentPoly(message: \"Ending non existing polygon.\")");
        EXPECT_EQ(out.at(5, 5), black);
    }
    {
        SCOPED_TRACE("a profile that is no profile keeps device colours");
        PictBuilder b = canvas();
        // Both kind-224 comments carry data that is not a valid ICC profile. Only one failure is
        // expected for the two, and painting keeps device colours.
        comment(b, 224, {0, 0, 0, 0, 1, 2, 3});
        comment(b, 224, {0, 0, 0, 2});
        b.op(0x0031).rect(0, 0, 10, 10);
        Rendered out = render(b.end().picture());
        ASSERT_EQ(out.failures.size(), 1u);
        EXPECT_NE(out.failures[0].find("invalidIccData"), std::string::npos);
        EXPECT_EQ(out.at(5, 5), black);
    }
    {
        SCOPED_TRACE("a bitmap with its own colour table draws after a CMYK pen colour");
        PictBuilder b = canvas();
        Bytes canvasColour = {'d', 'r', 'w', '2', 0xF7, 0xD3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0};
        // The kind-100 comment leaves a CMYK pen colour. The next pixmap takes its colours from
        // its own table and draws red at (0, 0), while the 1-bit bitmap needs the pen colour in
        // RGB and fails alone.
        comment(b, 100, canvasColour);
        b.op(0x0090).u16(0x8000 | 4).rect(0, 0, 1, 4).pixMap(0, 8, 1, 8).clut({0xFF0000, 0x00FF00});
        b.rect(0, 0, 1, 4).rect(0, 0, 1, 4).u16(0).bytes({0, 1, 0, 1});
        bitmapOpcode(b, 0x0090, 10, 0, 1);  // a 1-bit bitmap needs the pen's colours: it fails
        Rendered out = render(b.end().picture());
        EXPECT_EQ(out.at(0, 0), red);
        ASSERT_EQ(out.failures.size(), 1u);
        EXPECT_NE(out.failures[0].find("cannotConvertToRGB"), std::string::npos);
    }
}

// The ink box of dark pixels: left, top, right, bottom (inclusive), or all -1.
std::array<int, 4> inkBox(const Rendered& out) {
    std::array<int, 4> box{-1, -1, -1, -1};
    // Rows run top to bottom, so the first dark pixel sets the top and the last dark row seen sets
    // the bottom. Left and right are the smallest and largest dark columns.
    for (int y = 0; y < out.bitmap.height; ++y) {
        for (int x = 0; x < out.bitmap.width; ++x) {
            if (!out.dark(x, y)) continue;
            if (box[0] < 0 || x < box[0]) box[0] = x;
            if (box[1] < 0) box[1] = y;
            box[2] = std::max(box[2], x);
            box[3] = y;
        }
    }
    return box;
}

// Counts the dark pixels, a measure of how much ink a picture put down.
int inkCount(const Rendered& out) {
    int count = 0;
    for (int y = 0; y < out.bitmap.height; ++y)
        for (int x = 0; x < out.bitmap.width; ++x) count += out.dark(x, y);
    return count;
}

// Sets the font id, size and style bits, then draws text with its baseline at (v, h), by default
// (50, 10), on a 200-wide, 80-tall canvas.
Rendered renderText(unsigned fontId, unsigned size, unsigned style, const std::string& text, int v = 50, int h = 10) {
    PictBuilder b = PictBuilder::version2(0, 0, 80, 200);
    b.op(0x0003).u16(fontId).op(0x000D).u16(size).op(0x0004).u8(style);
    b.op(0x0028).point(v, h).text(text);
    return render(b.end().picture());
}

TEST(QuickDrawRender, TextInItsFontSizeAndStyleAtItsPosition) {
    // "H" stands on the baseline at the text position and is as tall as the font's capitals.
    Rendered h24 = renderText(21, 24, 0, "HH");
    EXPECT_TRUE(h24.failures.empty()) << h24.failures.front();
    auto box = inkBox(h24);
    EXPECT_GE(box[0], 10);
    EXPECT_LE(box[0], 14);
    EXPECT_EQ(box[3], 49);
    EXPECT_NEAR(50 - box[1], 17, 2);  // capitals are about 0.72 of the size

    Rendered h48 = renderText(21, 48, 0, "HH");
    // Doubling the size roughly doubles the height: 0.72 × 48 ≈ 34.6.
    EXPECT_NEAR(50 - inkBox(h48)[1], 34, 3);

    // Bold puts down more ink; Times is another face than Helvetica; underline reaches below.
    EXPECT_GT(inkCount(renderText(21, 24, 1, "HH")), inkCount(h24) * 5 / 4);
    EXPECT_NE(inkCount(renderText(20, 24, 0, "HH")), inkCount(h24));
    EXPECT_GT(inkBox(renderText(21, 24, 4, "HH"))[3], 50);
    // Italic leans: the ink reaches further right at the top.
    EXPECT_GT(inkBox(renderText(21, 24, 2, "HH"))[2], box[2]);

    // A text ratio of 0 is refused alone.
    PictBuilder b = PictBuilder::version2(0, 0, 80, 200);
    // 0x0010 sets the text ratio as numerator (0, 1) over denominator (1, 1). A zero v numerator
    // squashes the text to nothing, which fails as a singular transform while the later rectangle
    // still paints.
    b.op(0x0010).point(0, 1).point(1, 1).op(0x0028).point(50, 10).text("HH").op(0x0031).rect(0, 0, 5, 5);
    Rendered zero = render(b.end().picture());
    ASSERT_EQ(zero.failures.size(), 1u);
    EXPECT_NE(zero.failures[0].find("singularTransform"), std::string::npos);
    EXPECT_EQ(zero.at(2, 2), black);
    EXPECT_TRUE(zero.valid);
}

// Glyphs too large for the text library's glyph images are filled as outlines. They stand where and
// as large as smaller ones do: a size just past the bound puts down the ink of one just within it,
// grown by the square of the sizes; underline and outline styles hold. A line of them stops between
// glyphs where the context's interruption stops it, and an interruption that never stops changes
// no pixel.
TEST(QuickDrawRender, LargeTextIsFilledAsOutlines) {
    // A 600 × 400 canvas with the baseline at 350 leaves room for glyphs over 260 pixels tall.
    const auto large = [](unsigned size, unsigned style) {
        PictBuilder b = PictBuilder::version2(0, 0, 400, 600);
        b.op(0x0003).u16(21).op(0x000D).u16(size).op(0x0004).u8(style);
        b.op(0x0028).point(350, 10).text("HH");
        return render(b.end().picture());
    };
    // Sizes 250 and 262 lie on either side of outlineSize, so one draws from glyph images and the
    // other as filled outlines.
    ASSERT_LT(250, PlatformText::FontFace::outlineSize);
    ASSERT_GT(262, PlatformText::FontFace::outlineSize);
    const Rendered within = large(250, 0), past = large(262, 0);
    EXPECT_TRUE(past.failures.empty());
    const auto box = inkBox(past);
    EXPECT_EQ(box[3], 349);
    // Capital height scales with size, so the 262 glyphs must be 262 / 250 times as tall as the
    // 250 ones, within 2 pixels. Ink area grows by (262 / 250)² ≈ 1.098.
    EXPECT_NEAR(350 - box[1], (350 - inkBox(within)[1]) * 262.0 / 250, 2);
    EXPECT_NEAR(box[0], inkBox(within)[0], 2);
    EXPECT_NEAR(double(inkCount(past)) / inkCount(within), (262.0 * 262) / (250 * 250), 0.03);
    // Underline (4) still reaches below the baseline, and outline (8) inks only edges, under a
    // third of the solid ink.
    EXPECT_GT(inkBox(large(262, 4))[3], 352);
    EXPECT_LT(inkCount(large(262, 8)), inkCount(past) / 3);

    const auto face = PlatformText::FontFace::named("Liberation Sans", false, 300);
    ASSERT_TRUE(face);
    // Draws "IIII" straight into a fresh white context whose interruption callback is asked while
    // drawing. A true answer stops the drawing, and cut receives whether it was stopped.
    const auto draw = [&](std::function<bool(double)> stop, bool* cut = nullptr) {
        auto context = PlatformGraphics::BitmapContext::create(600, 400);
        context->fill({0, 0, 600, 400}, {1, 1, 1, 1});
        context->setInterruption(std::move(stop));
        face->drawStyledLine(*context, "IIII", {{0, 0, 0, 1}}, 10, 50);
        if (cut) *cut = context->interrupted();
        return Rendered{context->bitmap(), {}, true};
    };
    // The columns holding ink, as runs: one per glyph drawn.
    const auto glyphsDrawn = [](const Rendered& out) {
        int runs = 0;
        bool inside = false;
        for (int x = 0; x < out.bitmap.width; ++x) {
            bool ink = false;
            for (int y = 0; y < out.bitmap.height && !ink; ++y) ink = out.dark(x, y);
            runs += ink && !inside;
            inside = ink;
        }
        return runs;
    };
    const Rendered whole = draw(nullptr);
    EXPECT_EQ(glyphsDrawn(whole), 4);
    int asked = 0;
    bool cut = true;
    // ++asked < 0 is never true, so nothing is stopped. The pixels must match the uninterrupted
    // draw, and the callback must have been asked at least once per glyph.
    EXPECT_EQ(draw([&](double) { return ++asked < 0; }, &cut).bitmap.pixels, whole.bitmap.pixels);
    EXPECT_FALSE(cut);
    EXPECT_GE(asked, 4);
    asked = 0;
    // The callback answers true from its third call on, so two glyphs are drawn before the line
    // stops.
    const Rendered stopped = draw([&](double) { return ++asked > 2; }, &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(glyphsDrawn(stopped), 2);
}

// Classic family names map to installed families, and a name with no mapping, Optima, comes back
// unchanged.
TEST(QuickDrawRender, ClassicFontsMapToInstalledFamilies) {
    EXPECT_EQ(installedFamily("Times"), "Liberation Serif");
    EXPECT_EQ(installedFamily("Helvetica"), "Liberation Sans");
    EXPECT_EQ(installedFamily("Courrier"), "Liberation Mono");
    EXPECT_EQ(installedFamily("Geneva"), "DejaVu Sans");
    EXPECT_EQ(installedFamily("Monaco"), "DejaVu Sans Mono");
    EXPECT_EQ(installedFamily("New York"), "DejaVu Serif");
    EXPECT_EQ(installedFamily("Optima"), "Optima");
}

// The same scratch-directory fixture as the picture tests, under its own directory prefix.
class PeerRasters : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v ppmtopict > /dev/null && command -v convert > /dev/null") != 0) {
            GTEST_SKIP() << "netpbm and ImageMagick are installed by scripts/setup";
        }
        directory_ = std::filesystem::temp_directory_path() / ("quickdraw-render-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    std::filesystem::path directory_;
};

TEST_F(PeerRasters, RenderPixelIdenticalToTheirSource) {
    const int width = 120, height = 37;
    Bytes rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Red x × 2 stays below 256 for x under 120, and blue y × 6 stays below 256 for y
            // under 37, so neither wraps; green wraps with & 0xFF.
            rgb.push_back(static_cast<std::uint8_t>(x * 2));
            rgb.push_back(static_cast<std::uint8_t>((x * 7 + y * 31) & 0xFF));
            rgb.push_back(static_cast<std::uint8_t>(y * 6));
        }
    }
    // A palette source: few colours, so that every writer keeps them exactly.
    Bytes few;
    static const std::uint8_t palette[6][3] = {{255, 0, 0}, {0, 128, 255}, {10, 20, 30}, {255, 255, 255}, {0, 0, 0}, {200, 100, 50}};
    for (int i = 0; i < width * height; ++i) {
        // Colours run in groups of five pixels and shift one entry on each new row; six entries
        // suit the palette writers.
        const auto* c = palette[(i / 5 + i / width) % 6];
        few.insert(few.end(), c, c + 3);
    }
    struct Row {
        const char* command;
        const Bytes* source;
    };
    const Row rows[] = {{"ppmtopict {in} > {out}", &few},
                        {"convert {in} -type Palette PICT:{out}", &few},
                        {"convert {in} PICT:{out}", &rgb}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        auto in = directory_ / "in.ppm", out = directory_ / "out.pict";
        {
            std::ofstream ppm(in, std::ios::binary);
            ppm << "P6\n" << width << " " << height << "\n255\n";
            ppm.write(reinterpret_cast<const char*>(row.source->data()), static_cast<std::streamsize>(row.source->size()));
        }
        std::string command = row.command;
        command.replace(command.find("{in}"), 4, in.string());
        command.replace(command.find("{out}"), 5, out.string());
        ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0);
        std::ifstream file(out, std::ios::binary);
        Bytes bytes(std::istreambuf_iterator<char>(file), {});
        // The file must be longer than its 512-byte header before the header is cut off.
        ASSERT_GT(bytes.size(), 512u);
        // Drawn at zoom 1, the frame has the source's size, so pixels compare one to one.
        Rendered drawn = render(Bytes(bytes.begin() + 512, bytes.end()));
        EXPECT_TRUE(drawn.failures.empty()) << drawn.failures.front();
        ASSERT_EQ(drawn.bitmap.width, width);
        ASSERT_EQ(drawn.bitmap.height, height);
        int mismatches = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* s = &(*row.source)[(static_cast<std::size_t>(y) * width + x) * 3];
                // Every mismatch is counted, but only the first three are reported with their
                // positions.
                if (drawn.at(x, y) != std::array<int, 3>{s[0], s[1], s[2]} && mismatches++ < 3) {
                    ADD_FAILURE() << x << "," << y;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace
