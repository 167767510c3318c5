// The picture parser: header, opcode table, version switch and alignment, the picture-level
// opcodes, every failure a file can cause, and pictures cut at every byte.
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"

#include <gtest/gtest.h>

using namespace QuickDraw;

namespace {

using Kinds = std::vector<std::string>;

TEST(QuickDrawParser, ReadsAVersion1PictureByteByByte) {
    // 0x11 0x01, a short comment of kind 0x82 (130), the end.
    auto parsed = parsePicture(PictBuilder::version1().op(0xA0).u16(0x0082).end().picture());
    // A stop of nullopt means parsing reached the end opcode without an error.
    EXPECT_EQ(parsed.stop, std::nullopt);
    EXPECT_EQ(kindsOf(parsed.picture), (Kinds{"VersionOp", "CommentOp", "EndOp"}));
    EXPECT_EQ(parsed.picture.version, 1);
    EXPECT_EQ(description(parsed.picture.opcodes[1]), "CommentOp macDrawBegin: [noPayload]");
    // The frame comes from version1()'s default frame.
    EXPECT_EQ(parsed.picture.frame, QDRect::whole(0, 0, 20, 30));
}

TEST(QuickDrawParser, SwitchesToWordOpcodesAndTakesTheExtendedHeader) {
    struct Row {
        const char* name;
        int hRes, vRes;
        QDRect frame;
        QDResolution resolution;
    };
    const Row rows[] = {
        {"no resolution keeps the frame and 72 dpi", 0, 0, QDRect::whole(0, 0, 20, 30), QDResolution::defaultResolution()},
        {"144 dpi takes the source rectangle", 144, 144, QDRect::whole(0, 0, 40, 60),
         {FixedPoint::whole(144), FixedPoint::whole(144)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // version2Bare writes the NoOp, version opcode and header opcode, so the first three kinds
        // come from it.
        auto b = PictBuilder::version2Bare(0, 0, 20, 30);
        // The extended header: 0xFFFE, a reserved word, horizontal and vertical resolutions, the
        // source rectangle and a reserved long.
        b.op(0x0C00).u16(0xFFFE).u16(0).fixed(row.hRes).fixed(row.vRes).rect(0, 0, 40, 60).u32(0);
        b.op(0x0030).rect(1, 2, 3, 4).end();
        auto parsed = parsePicture(b.picture());
        EXPECT_EQ(parsed.stop, std::nullopt);
        EXPECT_EQ(kindsOf(parsed.picture), (Kinds{"NoOp", "VersionOp", "Version2HeaderOp", "RectOp", "EndOp"}));
        EXPECT_EQ(parsed.picture.version, 2);
        // At 0 resolution the 20×30 frame stays; at 144 both frame and srcRect become the 40×60
        // source rectangle.
        EXPECT_EQ(parsed.picture.frame, row.frame);
        EXPECT_EQ(parsed.picture.srcRect, row.frame);
        EXPECT_EQ(parsed.picture.resolution, row.resolution);
    }
}

TEST(QuickDrawParser, KeepsTheFrameOfAnOriginalVersion2Header) {
    // The -1 header holds the frame as a fixed-point rectangle, left, top, right, bottom: read in
    // the extended header's layout it would give a resolution and an empty frame, and the picture
    // would take its clip region (or nothing) as its frame.
    auto b = PictBuilder::version2Bare(10, 20, 110, 220);
    // Following that layout, fixed(20) is left, fixed(10) top, fixed(220) right and fixed(110)
    // bottom, giving whole(10, 20, 110, 220).
    b.op(0x0C00).u32(0xFFFFFFFF).fixed(20).fixed(10).fixed(220).fixed(110).u32(0);
    b.op(0x0030).rect(10, 20, 50, 60).end();
    auto parsed = parsePicture(b.picture());
    EXPECT_EQ(parsed.stop, std::nullopt);
    EXPECT_EQ(parsed.picture.frame, QDRect::whole(10, 20, 110, 220));
    EXPECT_EQ(parsed.picture.resolution, QDResolution::defaultResolution());
    const auto& header = std::get<Version2HeaderOp>(parsed.picture.opcodes[2]);
    EXPECT_EQ(header.fixedFrame, QDRect::whole(10, 20, 110, 220));
}

TEST(QuickDrawParser, AlignsVersion2OpcodesToEvenOffsets) {
    // The style opcode carries one byte: the next opcode starts one byte later, at an even offset,
    // counted from the start of the data (a 512-byte file header keeps the parity).
    auto b = PictBuilder::version2();
    // 0x0004 writes one style byte, and 0x000D then carries the size 12 checked below.
    b.op(0x0004).u8(0x05).op(0x000D).u16(12).end();
    for (std::int64_t position : {0, 512}) {
        SCOPED_TRACE(position);
        // With a 512-byte prefix, parsing starts at offset 512, and the padding must still land on
        // the same bytes.
        auto parsed = parsePicture(position ? b.file() : b.picture(), position);
        EXPECT_EQ(parsed.stop, std::nullopt);
        EXPECT_EQ(kindsOf(parsed.picture),
                  (Kinds{"NoOp", "VersionOp", "Version2HeaderOp", "FontStyleOp", "FontSizeOp", "EndOp"}));
        EXPECT_EQ(std::get<FontSizeOp>(parsed.picture.opcodes[4]).textSize, FixedPoint::whole(12));
    }
}

TEST(QuickDrawParser, PassesOverReservedOpcodes) {
    struct Row {
        const char* name;
        std::uint16_t opcode;
        std::vector<std::uint8_t> data;
        std::int64_t length;
    };
    const Row rows[] = {
        {"0x0100 is two bytes", 0x0100, {1, 2}, 2},
        {"0x7F00 is 254 bytes", 0x7F00, std::vector<std::uint8_t>(254, 7), 254},
        {"0x8000 is nothing", 0x8000, {}, 0},
        {"0x8100 reads a 32-bit length", 0x8100, {0, 0, 0, 3, 9, 9, 9}, 3},
        {"0xFFFF reads a 32-bit length", 0xFFFF, {0, 0, 0, 1, 9}, 1},
        {"0x0075 counts its size word", 0x0075, {0, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 8},
        {"0x00D0 reads a 32-bit length", 0x00D0, {0, 0, 0, 2, 1, 1}, 2},
        {"0x0092 reads a 16-bit length", 0x0092, {0, 2, 1, 1}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each reserved opcode is followed by its data, and the end must still be found after it;
        // a 0x0075 size of 10 leaves 8 bytes.
        auto parsed = parsePicture(PictBuilder::version2().op(row.opcode).bytes(row.data).end().picture());
        EXPECT_EQ(parsed.stop, std::nullopt);
        // NoOp, VersionOp, Version2HeaderOp, the ReservedOp and EndOp.
        ASSERT_EQ(parsed.picture.opcodes.size(), 5u);
        const auto& reserved = std::get<ReservedOp>(parsed.picture.opcodes[3]);
        EXPECT_EQ(reserved.code, row.opcode);
        EXPECT_EQ(reserved.length, row.length);
    }
}

TEST(QuickDrawParser, SkipsAReservedLengthPastTheEndAndStopsAtTheNextRead) {
    // The 32-bit length of 1000 runs far past the last word written after it.
    auto b = PictBuilder::version2().op(0x8100).u32(1000).u16(0);
    auto bytes = b.picture();
    auto parsed = parsePicture(bytes);
    EXPECT_EQ(kindsOf(parsed.picture).back(), "ReservedOp");
    // The skip starts after the length, 2 bytes before the end, and the next opcode read of 2
    // bytes starts 1000 bytes later, so the error names at:at + 2.
    std::size_t at = bytes.size() - 2 + 1000;
    EXPECT_EQ(parsed.stop, "quickDrawIoError(message: \"ReadSlice 2:" + std::to_string(at + 2) + " beyond " +
                               std::to_string(bytes.size()) + "\")");
}

TEST(QuickDrawParser, TakesTheFirstClipRegionAsAnEmptyFrame) {
    // A header frame of all zeros counts as empty.
    auto clipFirst = PictBuilder::version2(0, 0, 0, 0);
    clipFirst.op(0x0001).region(5, 6, 50, 60).op(0x0030).rect(0, 0, 10, 10).end();
    auto parsed = parsePicture(clipFirst.picture());
    // Only when the clip region comes before any drawing does its box become the frame.
    EXPECT_EQ(parsed.picture.frame, QDRect::whole(5, 6, 50, 60));

    auto drawingFirst = PictBuilder::version2(0, 0, 0, 0);
    drawingFirst.op(0x0030).rect(0, 0, 10, 10).op(0x0001).region(5, 6, 50, 60).end();
    // After drawing, a clip region no longer fills in the empty frame.
    EXPECT_EQ(parsePicture(drawingFirst.picture()).picture.frame, QDRect::whole(0, 0, 0, 0));
}

TEST(QuickDrawParser, LoadsTheShapeTextAndPenOpcodes) {
    auto b = PictBuilder::version2();
    b.op(0x0030).rect(0, 10, 20, 30).op(0x0039);                            // frame, then paint the same
    b.op(0x0022).point(10, 20).bytes({0xFF, 0x02});                         // short line
    b.op(0x0023).bytes({0x01, 0x01});                                       // short line from the pen
    b.op(0x000E).u32(33).op(0x001D).u16(0).u16(0).u16(65535);               // black, blue highlight
    b.op(0x000B).point(16, 8).op(0x0015).u16(0x8000);                       // oval size, pen fraction
    b.op(0x002C).u16(8).u16(1234).text("Times").op(0x0003).u16(3);          // fonts
    b.op(0x0006).bytes({0x00, 0x01, 0x80, 0x00}).op(0x0016).i16(-2);        // space and character extra
    b.op(0x0010).point(1, 2).point(1, 3);                                   // text ratio
    b.op(0x002E).u16(6).bytes({1, 0, 1, 0, 9, 9});                          // glyph state
    b.op(0x002B).bytes({10, 0}).text("Hi").op(0x0028).point(5, 6).text(""); // texts
    b.op(0x0012).u16(2).bytes({0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}).u16(1).u16(2).u16(3);
    b.op(0x0070).u16(18).rect(0, 0, 10, 10).point(1, 2).point(3, 4);        // polygon of two points
    b.op(0x0068).i16(45).i16(90);                                           // arc, same shape
    b.end();
    auto parsed = parsePicture(b.picture());
    ASSERT_EQ(parsed.stop, std::nullopt);
    const auto& ops = parsed.picture.opcodes;
    EXPECT_EQ(kindsOf(parsed.picture),
              (Kinds{"NoOp", "VersionOp", "Version2HeaderOp", "RectOp", "RectOp", "LineOp", "LineOp", "ColorOp",
                     "ColorOp", "OvalSizeOp", "PnLocHFracOp", "FontOp", "FontOp", "SpaceExtraOp", "SpaceExtraOp",
                     "TextRatioOp", "GlyphStateOp", "DHDVTextOp", "LongTextOp", "PixPatternOp", "PolygonOp", "ArcOp",
                     "EndOp"}));
    EXPECT_EQ(std::get<RectOp>(ops[3]).rect, QDRect::whole(0, 10, 20, 30));
    EXPECT_EQ(std::get<RectOp>(ops[4]).verb, QDVerb::paint);
    EXPECT_EQ(std::get<RectOp>(ops[4]).rect, std::nullopt);
    auto line = std::get<LineOp>(ops[5]).getPoints({});
    // From (10, 20) the signed byte 0xFF moves horizontally by -1 and 0x02 moves vertically by +2,
    // ending at v 12, h 19.
    EXPECT_EQ(line.back(), (QDPoint{FixedPoint::whole(12), FixedPoint::whole(19)}));
    QDPoint pen{FixedPoint::whole(7), FixedPoint::whole(8)};
    // The short line from the pen takes its starting point from the argument.
    EXPECT_EQ(std::get<LineOp>(ops[6]).getPoints(pen).front(), pen);
    EXPECT_EQ(description(ops[7]), "ColorOp: foreground black");
    EXPECT_EQ(description(ops[8]), "ColorOp: highlight RGB: 0x0000|0000|FFFF");
    // point(16, 8) is vertical 16, horizontal 8, so the delta is ∂→8, ∂↓16.
    EXPECT_EQ(std::get<OvalSizeOp>(ops[9]).size, (QDDelta{FixedPoint::whole(8), FixedPoint::whole(16)}));
    EXPECT_EQ(std::get<PnLocHFracOp>(ops[10]).penFraction, FixedPoint::raw(0x8000));
    EXPECT_EQ(std::get<FontOp>(ops[11]).fontName, "Times");
    EXPECT_EQ(std::get<FontOp>(ops[11]).fontId, 1234);
    EXPECT_EQ(std::get<FontOp>(ops[12]).fontId, 3);
    // The four bytes 0x0001 0x8000 form a 16.16 fixed value: 1 + 0x8000/65536 = 1.5.
    EXPECT_EQ(std::get<SpaceExtraOp>(ops[13]).extraSpace, FixedPoint::fromDouble(1.5));
    EXPECT_EQ(std::get<SpaceExtraOp>(ops[14]).extraSpace, FixedPoint::whole(-2));
    // The ratio points (1, 2) and (1, 3) give x = 2/3, stored as 65536 × 2/3 rounded up to 43691,
    // and y = 1/1.
    EXPECT_EQ(std::get<TextRatioOp>(ops[15]).x, FixedPoint::raw(43691));
    EXPECT_EQ(std::get<TextRatioOp>(ops[15]).y, FixedPoint::one());
    EXPECT_EQ(std::get<GlyphStateOp>(ops[16]).glyphState.rawValue, 0x05);
    // The bytes 10 and 0 are the horizontal and vertical deltas.
    EXPECT_EQ(std::get<DHDVTextOp>(ops[17]).delta, (QDDelta{FixedPoint::whole(10), FixedPoint::zero()}));
    EXPECT_EQ(std::get<DHDVTextOp>(ops[17]).text, "Hi");
    EXPECT_EQ(std::get<LongTextOp>(ops[18]).text, "");
    const auto& pattern = std::get<PixPatternOp>(ops[19]).patternType;
    EXPECT_EQ(pattern.kind, QDPixPattern::Kind::color);
    EXPECT_TRUE(pattern.pattern.isShade());
    EXPECT_EQ(std::get<PolygonOp>(ops[20]).poly->points.size(), 2u);
    // The arc that repeats the last shape carries no rectangle, only its two angles.
    EXPECT_EQ(std::get<ArcOp>(ops[21]).rect, QDRect{});
    EXPECT_EQ(std::get<ArcOp>(ops[21]).angle, 90);
}

TEST(QuickDrawParser, LoadsCommentPayloads) {
    struct Row {
        const char* name;
        std::uint16_t kind;
        std::vector<std::uint8_t> data;
        const char* text;
    };
    const Row rows[] = {
        {"poly smooth of one byte", 164, {0x05}, "CommentOp polySmooth: [polySmoothPayload(verb: PolySmoothVerb  frame close smooth)]"},
        {"line width one half", 182, {0, 1, 0, 2}, "CommentOp setLineWidth: [penStatePayload(penOperation: LineWidthPayload(width: ½))]"},
        {"unknown kind keeps its bytes", 4242, {1, 2, 3}, "CommentOp unknown: [unknownPayload(rawType: 4242, data: 3 bytes)]"},
        {"proprietary with a creator", 100, {'A', 'B', 'C', 'D', 1, 2}, "CommentOp proprietary: [dataPayload(creator: ABCD, data: 2 bytes)]"},
        {"bad ICC selector passes over", 224, {0, 0, 0, 7, 1}, "CommentOp iccColorProfile: [noPayload]"},
        {"bad justification passes over", 150, {7, 0, 0, 0, 0, 0}, "CommentOp textBegin: [noPayload]"},
        {"text rotation", 150, {0, 0, 0, 90, 1, 0, 0, 90, 0, 0}, "CommentOp textBegin: [fontStatePayload(fontOperation: TextPictPayload(angle: 180))]"},
        {"Claris gradient keeps slots 0 and 2", 100,
         {'d', 'P', 'r', 'o', 0, 22, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0,
          3, 3, 3, 3, 3, 3, 0, 0, 4, 4, 4, 4, 4, 4, 0, 0, 0xA0, 45},
         "CommentOp proprietary: [gradientPayload(creator: dPro, gradient: linear(angleDegrees: 45) 2 colors)]"},
        {"PostScript that is not ASCII passes over", 190, {'%', 0xC3}, "CommentOp postscriptStart: [noPayload]"},
        {"creator with its frame", 498, {'A', 'P', 'P', 'L', 0, 0, 0, 1, 0, 2, 0, 3, 0, 4},
         "CommentOp creator: [creatorPayload(creator: APPL, frame: ▭ ⌜<→2,↓1>,<→4,↓3>⌟)]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A long comment: kind, byte count, then the payload.
        auto b = PictBuilder::version2().op(0x00A1).u16(row.kind).u16(static_cast<unsigned>(row.data.size()));
        // The NoOp after the payload must still be read where the count says the comment ends,
        // whether or not the payload decoded.
        b.bytes(row.data).op(0x0000).end();
        auto parsed = parsePicture(b.picture());
        EXPECT_EQ(parsed.stop, std::nullopt);
        // NoOp, VersionOp, Version2HeaderOp, the CommentOp, the NoOp and EndOp.
        ASSERT_EQ(parsed.picture.opcodes.size(), 6u);
        EXPECT_EQ(description(parsed.picture.opcodes[3]), row.text);
    }
}

// Every QuickDrawError case that a file can reach, with its text.
TEST(QuickDrawParser, EndsTheOpcodesAtEachKindOfFailure) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> picture;
        const char* text;
    };
    auto v2 = [] { return PictBuilder::version2(); };
    // Writes a direct pixmap opcode with the 0xFF long, rowBytes flagged with 0x8000, and bounds
    // of rowBytes / 4 pixels, four bytes each at 32 bits.
    auto directHeader = [](PictBuilder b, unsigned packType, unsigned cmpCount, int rowBytes, int rows) {
        b.op(0x009A).u32(0xFF).u16(0x8000 | rowBytes).rect(0, 0, rows, rowBytes / 4);
        // Then the pack type, 32-bit pixels, the component count and 8-bit components, the source
        // and destination rectangles and a zero mode.
        b.pixMap(packType, 32, cmpCount, 8).rect(0, 0, rows, rowBytes / 4).rect(0, 0, rows, rowBytes / 4).u16(0);
        return b;
    };
    const std::vector<Row> rows = {
        {"a version 1 picture without its end", PictBuilder::version1().op(0x01).region(0, 0, 5, 5).picture(),
         "quickDrawIoError(message: \"Peek at 23 beyond 23\")"},
        {"a version 2 picture without its end", v2().picture(), "quickDrawIoError(message: \"ReadSlice 2:42 beyond 40\")"},
        {"a version byte of 3", PictBuilder::version1().op(0x11).u8(3).op(0x00).picture(),
         "unknownQuickDrawVersionError(version: 3)"},
        {"a QuickDraw 1 colour that does not exist", v2().op(0x000E).u32(34).end().picture(),
         "unsupportedQD1Color(colorCode: 34)"},
        {"a glyph state of three bytes", v2().op(0x002E).u16(3).bytes({0, 0, 0}).end().picture(),
         "corruptPayload(message: \"GlyphState too short: 3\")"},
        {"a text ratio over zero", v2().op(0x0010).point(1, 1).point(0, 1).end().picture(),
         "invalidFract(message: \"Zero denominator\")"},
        {"a self-sized opcode of size 1", v2().op(0x0075).u16(1).end().picture(),
         "invalidReservedSize(reservedType: selfSizedLength)"},
        {"a region with no width", v2().op(0x0081).region(0, 5, 10, 5, {0, 5, 5, 0x7FFF, 0x7FFF}).end().picture(),
         "corruptRegion(boundingBox: ▭ ⌜<→5,↓0>,<→5,↓10>⌟)"},
        {"a region line above its box", v2().op(0x0081).region(10, 0, 20, 10, {5, 0, 4, 0x7FFF, 0x7FFF}).end().picture(),
         "corruptRegionLine(line: 5)"},
        {"a region line past its right edge", v2().op(0x0081).region(0, 0, 10, 10, {0, 0, 11, 0x7FFF, 0x7FFF}).end().picture(),
         "corruptRegionLine(line: 0)"},
        {"a polygon under 10 bytes", v2().op(0x0070).u16(9).rect(0, 0, 1, 1).end().picture(),
         "quickDrawIoError(message: \"Polygon 9 is under 10\")"},
        {"a pack type of 5",
         [&] {
             auto b = v2();
             b.op(0x009A).u32(0xFF).u16(0x8040).rect(0, 0, 2, 16).pixMap(5, 32, 3, 8);
             return b.end().picture();
         }(),
         "invalidPackType(packtype: 5)"},
        {"a direct pixmap of two components", directHeader(v2(), 4, 2, 64, 2).end().picture(),
         "wrongComponentNumber(componentNumber: 2)"},
        {"bitmap bounds upside down",
         v2().op(0x0090).u16(2).rect(3, 0, 0, 16).rect(0, 0, 1, 1).rect(0, 0, 1, 1).u16(0).end().picture(),
         "quickDrawIoError(message: \"Negative row count -3\")"},
        {"a packed row one byte short",
         v2().op(0x0098).u16(8).rect(0, 0, 1, 64).rect(0, 0, 1, 64).rect(0, 0, 1, 64).u16(0).u8(2).bytes({0xFA, 0}).end().picture(),
         "mismatchedLength(expectedLength: 8, actualLength: 7)"},
        {"a packed row whose run has no byte",
         v2().op(0x0098).u16(8).rect(0, 0, 1, 64).rect(0, 0, 1, 64).rect(0, 0, 1, 64).u16(0).u8(1).bytes({0xF9}).end().picture(),
         "outOfBoundRunStart(start: 72, dataSize: 72)"},
        {"a short comment that needs data", v2().op(0x00A0).u16(498).end().picture(),
         "quickDrawIoError(message: \"ReadSlice 4:4 beyond 0\")"},
        {"a long comment longer than the picture", v2().op(0x00A1).u16(150).u16(400).bytes({9, 0}).end().picture(),
         "quickDrawIoError(message: \"Read 400:446 beyond 50\")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = parsePicture(row.picture);
        // Each of these failures comes after the header, so it ends the opcode list without a
        // header error.
        EXPECT_EQ(parsed.headerError, std::nullopt);
        EXPECT_EQ(parsed.stop, row.text);
        // The opcodes before the failure are kept, but never the end opcode.
        EXPECT_NE(kindOf(parsed.picture.opcodes.back()), "EndOp");
    }
}

TEST(QuickDrawParser, FailsOnlyForAHeaderThatCannotBeRead) {
    // Two bytes of size and three of frame cannot hold the header.
    EXPECT_EQ(parsePicture({0, 10, 0, 0, 0}).headerError, "quickDrawIoError(message: \"ReadSlice 2:6 beyond 5\")");
    // A start offset past the data fails before anything is read.
    EXPECT_EQ(parsePicture(std::vector<std::uint8_t>(511, 0), 512).headerError,
              "quickDrawIoError(message: \"Initial position 512 beyond 511\")");
    // A start at exactly the end fails on the first read of the header.
    EXPECT_EQ(parsePicture(std::vector<std::uint8_t>(512, 0), 512).headerError,
              "quickDrawIoError(message: \"ReadSlice 2:514 beyond 512\")");
}

// A picture of many kinds of opcode: regions, colours, shapes, comments, text, polygons, an
// indexed pixmap, a reserved opcode and a direct pixmap.
std::vector<std::uint8_t> richPicture() {
    auto b = PictBuilder::version2(0, 0, 4, 16);
    // A clip region with a full-width line at row 0 and a line at row 2 inverting columns 4 to 8.
    b.op(0x0001).region(0, 0, 4, 16, {0, 0, 16, 0x7FFF, 2, 4, 8, 0x7FFF, 0x7FFF});
    b.op(0x001A).u16(0xFFFF).u16(0).u16(0).op(0x0031).rect(0, 0, 4, 8);
    b.op(0x00A1).u16(182).u16(4).point(1, 2).op(0x0028).point(3, 4).text("cut");
    b.op(0x0070).u16(18).rect(0, 0, 4, 4).point(0, 0).point(4, 4);
    // An indexed pixmap of two rows with a two-colour table, each row packed into two bytes.
    b.op(0x0098).u16(0x8010).rect(0, 0, 2, 16).pixMap(0, 8, 1, 8).clut({0xFF0000, 0x00FF00});
    b.rect(0, 0, 2, 16).rect(0, 0, 2, 16).u16(0).u8(2).bytes({0xF1, 0x01}).u8(2).bytes({0xF1, 0x00});
    // A reserved opcode with three data bytes, then a one-row direct pixmap.
    b.op(0x8100).u32(3).bytes({1, 2, 3}).op(0x009A).u32(0xFF).u16(0x8040).rect(0, 0, 1, 16).pixMap(4, 32, 3, 8);
    b.rect(0, 0, 1, 16).rect(0, 0, 1, 16).u16(0).u8(2).bytes({0xD1, 0x7F});
    return b.end().picture();
}

// A picture cut at any byte keeps the opcodes before the cut, never more, and says why it stopped.
TEST(QuickDrawParser, KeepsTheOpcodesBeforeACutAtEveryByte) {
    auto whole = richPicture();
    auto full = parsePicture(whole);
    // The whole picture must parse, or the cut picture has nothing to be compared with.
    ASSERT_EQ(full.stop, std::nullopt) << *full.stop;
    auto fullTexts = descriptionsOf(full.picture);
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        auto cut = parsePicture(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        // Under 10 bytes the size word and frame are incomplete, so the header itself fails.
        if (length < 10) {
            EXPECT_TRUE(cut.headerError.has_value());
            continue;
        }
        // Any cut removes at least the end opcode, so every parse must stop with a reason.
        EXPECT_TRUE(cut.stop.has_value());
        auto texts = descriptionsOf(cut.picture);
        // The cut parse must keep fewer opcodes, and each kept text must match the whole parse at
        // the same place.
        ASSERT_LT(texts.size(), fullTexts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], fullTexts[i]);
    }
}

// Any one byte changed to a large, small or zero value: the parse ends by the rules, whatever the
// sizes now say (the sanitizer build checks that nothing is read out of bounds).
TEST(QuickDrawParser, SurvivesAnyOneByteChanged) {
    auto whole = richPicture();
    // Bytes from 10 on are changed, so the size and frame stay readable and no header error may
    // appear.
    for (std::size_t at = 10; at < whole.size(); ++at) {
        for (std::uint8_t value : {0x00, 0x7F, 0x80, 0xFF}) {
            auto changed = whole;
            changed[at] = value;
            auto parsed = parsePicture(changed);
            ASSERT_EQ(parsed.headerError, std::nullopt);
            // However the sizes are changed, the opcode count may not pass the cap.
            ASSERT_LE(parsed.picture.opcodes.size(), maxPictureOpcodes);
            if (parsed.stop && !parsed.picture.opcodes.empty()) {
                // A parse that stopped must not end with the end opcode.
                ASSERT_NE(kindOf(parsed.picture.opcodes.back()), "EndOp");
            }
        }
    }
}

TEST(QuickDrawParser, KeepsAtMostTheOpcodeCap) {
    // Every no-op takes one byte of file and a record of memory.
    auto b = PictBuilder::version1();
    // In a version 1 picture each zero byte is one NoOp, so the stream holds 10 more opcodes than
    // the cap.
    b.bytes(std::vector<std::uint8_t>(maxPictureOpcodes + 10, 0x00));
    auto parsed = parsePicture(b.end().picture());
    EXPECT_EQ(parsed.picture.opcodes.size(), maxPictureOpcodes);
    // The expected text shows the cap is 262144 opcodes.
    EXPECT_EQ(parsed.stop, "quickDrawIoError(message: \"More than 262144 opcodes\")");
}

TEST(QuickDrawParser, DescribesThePicture) {
    auto parsed = parsePicture(PictBuilder::version1(0, 0, 10, 20).end().picture());
    // 13 bytes: a 2-byte size, the 8-byte frame, 2 bytes of version opcode and 1 byte of end;
    // srcRect equals the frame, at 72 dpi.
    EXPECT_EQ(parsed.picture.description(),
              "Picture size: 13 bytes, version: 1 frame: ▭ ⌜<→0,↓0>,<→20,↓10>⌟ src: ▭ ⌜<→0,↓0>,<→20,↓10>⌟ @ 72×72\n"
              "===========================\n0: VersionOp 1\n1: EndOp\n===========================");
}

}  // namespace
