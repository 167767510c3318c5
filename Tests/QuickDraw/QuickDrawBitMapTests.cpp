// PackBits, colours and colour tables, and the rows of bitmaps, indexed and direct pixmaps.
#include "CatalogPreview/QuickDraw/PackBit.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawColor.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawPattern.hpp"
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"

#include <gtest/gtest.h>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Folds the decoded bytes or the error into one string, so each row compares a single expected
// text.
std::string unpack(const Bytes& packed, std::size_t size, std::size_t byteNum, bool check, std::size_t start = 0) {
    auto result = decompressPackBit({packed, start}, size, byteNum, check);
    if (!result) return result.error().description();
    return CaseText::byteList(*result);
}

TEST(PackBits, UnpacksRunsAndLiterals) {
    struct Row {
        const char* name;
        Bytes packed;
        std::size_t size, byteNum;
        std::size_t start;
        std::string expected;
    };
    // A header of 0xFE repeats the next unit three times and 0x02 copies three literal bytes.
    // Positions count from start, so three bytes read from 10 end at 13, where the last header's
    // literal would begin. With 2-byte units, 0xFF repeats the pair 0x12 0x34 twice.
    const Row rows[] = {
        {"run then literal", {0xFE, 0xAA, 0x02, 1, 2, 3}, 6, 1, 0, "[170, 170, 170, 1, 2, 3]"},
        {"one byte long", {0xFE, 0xAA, 0x02, 1, 2, 3}, 7, 1, 0, "mismatchedLength(expectedLength: 7, actualLength: 6)"},
        {"16-bit units", {0xFF, 0x12, 0x34}, 4, 2, 0, "[18, 52, 18, 52]"},
        {"a header alone at the end", {0x00, 0x07, 0x05}, 1, 1, 10, "outOfBoundRunStart(start: 13, dataSize: 13)"},
        {"a literal past the end", {0x03, 1, 2}, 4, 1, 0, "outOfBoundRunEnd(end: 5, data: [1, 2])"},
        {"a run unit past the end", {0xFF, 0x12}, 4, 2, 20, "outOfBoundRunEnd(end: 23, data: [18])"},
        {"nothing", {}, 0, 1, 0, "[]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unpack(row.packed, row.size, row.byteNum, true, row.start), row.expected);
    }
    // Header 0x80 is the longest run, 129 copies.
    auto copies = decompressPackBit({Bytes{0x80, 0x5A}, 0}, 129, 1, true).value();
    EXPECT_EQ(copies, Bytes(129, 0x5A));
}

TEST(QuickDrawColor, KnowsTheStandardTables) {
    EXPECT_EQ(QDColorTable::forClutId(127)->clut.size(), 8u);
    EXPECT_EQ(QDColorTable::forClutId(3), nullptr);
    // Table 1 holds white, then the default colour, which compares as black.
    EXPECT_EQ(QDColorTable::forClutId(1)->clut, (std::vector<RGBColor>{RGBColor::make(0xFFFF, 0xFFFF, 0xFFFF), {}}));
    EXPECT_EQ(QDColorTable::gray8()->clut[128], RGBColor::make(0x8080, 0x8080, 0x8080));
    const auto& system = QDColorTable::palette8()->clut;
    ASSERT_EQ(system.size(), 256u);
    EXPECT_EQ(system[1], RGBColor::make(0xFFFF, 0xFFFF, 0xCCCC));
    EXPECT_EQ(system[214], RGBColor::make(0, 0, 0x3333));
    EXPECT_EQ(system[215], RGBColor::make(0xEEEE, 0, 0));
    EXPECT_EQ(system[254], RGBColor::make(0x1111, 0x1111, 0x1111));
    EXPECT_EQ(system[255], RGBColor::make(0, 0, 0));
    EXPECT_EQ(QDColorTable::palette4()->clut[15], RGBColor::make(0, 0, 0));
    EXPECT_EQ(QDColorTable::palette2()->id, 2);
    Bytes seven{0xAB, 0, 0, 1, 2, 3, 9};
    // Seven bytes make two entries from whole triples only, the ninth byte left over. Each 8-bit
    // sample is doubled into 16 bits: 0xAB becomes 0xABAB.
    auto fromRgb = clutFromRgb(seven);
    EXPECT_EQ(fromRgb->clut.size(), 2u);
    EXPECT_EQ(fromRgb->clut[0], RGBColor::make(0xABAB, 0, 0));
}

TEST(QuickDrawColor, ReadsColourTablesAndColours) {
    // Last index 1, the second entry carrying index 5: read in order all the same.
    auto b = PictBuilder::version1();
    // Seed 0, flags 0x8000 and last index 1, then two 8-byte entries of index, red, green and
    // blue.
    Bytes table{0, 0, 0, 0, 0x80, 0, 0, 1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0xFF, 0xFF};
    auto reader = QuickDrawDataReader::make(table).value();
    auto clut = readClut(reader).value();
    EXPECT_EQ(clut->clut, (std::vector<RGBColor>{RGBColor::make(0xFFFF, 0, 0), RGBColor::make(0, 0, 0xFFFF)}));
    EXPECT_EQ(clut->clutFlags, 0x8000);
    EXPECT_EQ(clut->description(), "CLUT 0 flags: 0x8000 2 entries");
    table[7] = 200;  // a table longer than its data fails at its first missing entry
    auto longer = QuickDrawDataReader::make(table).value();
    EXPECT_EQ(readClut(longer).error().description(), "quickDrawIoError(message: \"ReadSlice 2:26 beyond 24\")");

    auto rgb555 = QuickDrawDataReader::make(Bytes{0x00, 0x1F}).value();
    // The 16-bit value comes back with its high bit set.
    EXPECT_EQ(ReadRGB555(rgb555).value().rawValue, 0x801F);
    EXPECT_EQ(RGBColor::make(0xFFFF, 0, 0x12).description(), "RGB: 0xFFFF|0000|0012");
    EXPECT_EQ(QDColor::fromQD1(QD1Color::yellow).description(), "yellow");
    EXPECT_EQ(rgbOf(*qd1ColorFromRaw(409)), RGBColor::make(0, 0, 0xFFFF));
    EXPECT_EQ(qd1ColorFromRaw(34), std::nullopt);
    EXPECT_EQ(QDColor::blend(QDColor::fromQD1(QD1Color::black), QDColor::fromQD1(QD1Color::white), 0.5).description(),
              "black / white 0.5");
}

TEST(QuickDrawTypes, WritesModesAndPatterns) {
    // 0x4A is 0x40 + 8 + 2, shown as dither, pattern and xor; 8 alone is copy with a pattern, and
    // 6 without the pattern bit is not-xor.
    EXPECT_EQ(QuickDrawMode{0x4A}.description(), "[xor pattern dither] (74)");
    EXPECT_EQ(QuickDrawMode{6}.description(), "[!xor] (6)");
    EXPECT_EQ(QuickDrawMode{8}.description(), "[copy pattern] (8)");
    EXPECT_EQ(qdVerbFromRaw(5), std::nullopt);
    EXPECT_EQ(qdVerbFromRaw(50), QDVerb::clip);
    Bytes two{0xAA, 0x55};
    // The bytes are read high first, 0xAA then 0x55.
    EXPECT_EQ(QDPattern::fromBytes(two).rawValue, 0xAA55u);
    EXPECT_TRUE((QDPattern{0x8800220088002200}).isShade());
    EXPECT_FALSE((QDPattern{0x8822882288228822}).isShade());
    EXPECT_EQ((QDPattern{0xAA55AA55AA55AA55}).description(), "Pat: [170, 85, 170, 85, 170, 85, 170, 85]: true");
}

// The rows of bitmaps and pixmaps, read through their opcodes.
const QDBitMapInfo& imageOf(const Parsed& parsed) {
    // The image opcode is the fourth, after the NoOp, version and version 2 header opcodes; packed
    // and unpacked copies keep their info behind a pointer, direct ones inline.
    const auto& opcode = parsed.picture.opcodes.at(3);
    if (auto* direct = std::get_if<DirectBitOpcode>(&opcode)) return direct->bitmapInfo;
    return *std::get<BitRectOpcode>(opcode).bitmapInfo;
}

TEST(QuickDrawBitMap, ReadsPackedRowsWithTheLengthWidthTheirWriterUsed) {
    struct Row {
        int rowBytes;
        bool wordCount;
    };
    // QuickDraw writes a word of packed length only for rows of more than 250 bytes; other writers
    // write one for every row of more than 200 bytes. Both are read, every row width between.
    std::vector<Row> rows;
    // Widths of 201 to 250 bytes are written once with each prefix width, and 251 with a word
    // only.
    for (int rowBytes = 201; rowBytes <= 251; ++rowBytes) {
        rows.push_back({rowBytes, rowBytes > 250});
        if (rowBytes <= 250) rows.push_back({rowBytes, true});
    }
    rows.push_back({200, false});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.rowBytes) + (row.wordCount ? " bytes behind a word" : " bytes behind a byte"));
        auto b = PictBuilder::version2();
        // The rowBytes word has no high bit, so this is a 1-bit bitmap 2 rows high and rowBytes ×
        // 8 pixels wide, followed by source and destination rectangles and mode 0.
        b.op(0x0098).u16(row.rowBytes).rect(0, 0, 2, row.rowBytes * 8).rect(0, 0, 2, 8).rect(0, 0, 2, 8).u16(0);
        Bytes expected;
        for (int line = 0; line < 2; ++line) {
            // Three literal bytes, then runs of the line's own byte.
            Bytes packed{2, 0x10, 0x20, static_cast<std::uint8_t>(0x30 + line)};
            expected.insert(expected.end(), packed.begin() + 1, packed.end());
            // Each run header is 257 − n as a byte: 128 gives 0x81, and a last single byte gives
            // 0, a one-byte literal of the same value. For example, 132 bytes end with a run of
            // 128 and then that literal.
            for (int left = row.rowBytes - 3; left > 0; left -= 128)
                packed.insert(packed.end(), {static_cast<std::uint8_t>(257 - std::min(left, 128)), static_cast<std::uint8_t>(line + 1)});
            expected.resize(expected.size() + static_cast<std::size_t>(row.rowBytes - 3), static_cast<std::uint8_t>(line + 1));
            // The packed length takes a word or a byte before each row, as the row's writer would.
            if (row.wordCount) b.u16(static_cast<unsigned>(packed.size())); else b.u8(static_cast<unsigned>(packed.size()));
            b.bytes(packed);
        }
        auto parsed = parsePicture(b.end().picture());
        ASSERT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
        const auto& bitmap = imageOf(parsed);
        EXPECT_FALSE(bitmap.pixMapInfo.has_value());
        EXPECT_EQ(bitmap.pixMap().pixelSize, 1);
        EXPECT_EQ(bitmap.unpackedData(), expected);
    }
}

TEST(QuickDrawBitMap, ReadsNarrowRowsUnpackedAndIndexedPixmapsWithTheirTables) {
    auto narrow = PictBuilder::version2();
    // With rowBytes of 4, under 8, the two rows are stored unpacked, eight raw bytes in all.
    narrow.op(0x0098).u16(4).rect(0, 0, 2, 32).rect(0, 0, 2, 32).rect(0, 0, 2, 32).u16(0).bytes({1, 2, 3, 4, 5, 6, 7, 8});
    auto parsed = parsePicture(narrow.end().picture());
    ASSERT_EQ(parsed.stop, std::nullopt);
    EXPECT_EQ(imageOf(parsed).unpackedData(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

    auto indexed = PictBuilder::version2();
    // The high bit of 0x8004 marks a pixmap of 4 bytes a row, indexed at 8 bits with its own
    // two-entry table.
    indexed.op(0x0090).u16(0x8004).rect(0, 0, 1, 4).pixMap(0, 8, 1, 8, 8).clut({0xFF0000, 0x0000FF});
    indexed.rect(0, 0, 1, 4).rect(0, 0, 1, 4).u16(0).bytes({0, 1, 1, 0});
    parsed = parsePicture(indexed.end().picture());
    ASSERT_EQ(parsed.stop, std::nullopt);
    auto pixMap = imageOf(parsed).pixMap();
    EXPECT_EQ(pixMap.clut->clut.size(), 2u);  // the picture's own table replaces the standard one
    EXPECT_EQ(pixMap.pixelSize, 8);
    EXPECT_EQ(pixMap.dimensions, (QDDelta{FixedPoint::whole(4), FixedPoint::whole(1)}));
}

TEST(QuickDrawBitMap, UnpacksDirectPixmapsByPackType) {
    struct Row {
        const char* name;
        unsigned packType, pixelSize, cmpCount;
        int width, rowBytes;
        Bytes rows;  // the stored rows, two of them
        std::int64_t rowBytesAfter, pixelSizeAfter;
        Bytes data;
    };
    // Four-plane rows hold the alpha, red, green and blue of two pixels in turn, written out pixel
    // by pixel as 255, 2, 4, 6, with alpha made opaque. Three planes under packType 4 unpack to
    // six bytes, 9 repeated five times then 8, and shrink to 24 bits at 6 bytes a row. PackType 2
    // keeps 3 bytes a pixel, dropping the pad. The 16-bit header 0xFD repeats a 2-byte unit four
    // times.
    const Row rows[] = {
        {"32-bit, default packing, four planes", 0, 32, 4, 2, 8,
         {9, 0x07, 0, 1, 2, 3, 4, 5, 6, 7, 9, 0x07, 0, 1, 2, 3, 4, 5, 6, 7}, 8, 32,
         {255, 2, 4, 6, 255, 3, 5, 7, 255, 2, 4, 6, 255, 3, 5, 7}},
        {"32-bit, three planes", 4, 32, 3, 2, 8, {4, 0xFC, 9, 0x00, 8, 4, 0xFC, 9, 0x00, 8}, 6, 24,
         {9, 9, 9, 9, 9, 8, 9, 9, 9, 9, 9, 8}},
        {"pad bytes removed", 2, 32, 3, 100, 400, Bytes(600, 3), 300, 24, Bytes(600, 3)},
        {"16-bit runs", 0, 16, 3, 4, 8, {3, 0xFD, 0x7F, 0xFF, 3, 0xFD, 0x00, 0x1F}, 8, 16,
         {0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0, 0x1F, 0, 0x1F, 0, 0x1F, 0, 0x1F}},
        {"unpacked", 1, 32, 3, 2, 8, Bytes(16, 1), 8, 32,
         {255, 1, 1, 1, 255, 1, 1, 1, 255, 1, 1, 1, 255, 1, 1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto b = PictBuilder::version2();
        // Direct pixels start with a 32-bit word, then rowBytes with the pixmap's high bit set.
        b.op(0x009A).u32(0xFF).u16(0x8000 | row.rowBytes).rect(0, 0, 2, row.width);
        // 16-bit pixels have 5-bit components; the other rows have 8.
        b.pixMap(row.packType, row.pixelSize, row.cmpCount, row.pixelSize == 16 ? 5 : 8);
        b.rect(0, 0, 2, row.width).rect(0, 0, 2, row.width).u16(0).bytes(row.rows);
        auto parsed = parsePicture(b.end().picture());
        ASSERT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
        const auto& image = imageOf(parsed);
        EXPECT_EQ(image.rowBytes, row.rowBytesAfter);
        EXPECT_EQ(image.pixMap().pixelSize, row.pixelSizeAfter);
        EXPECT_EQ(image.unpackedData(), row.data);
    }
}

}  // namespace
