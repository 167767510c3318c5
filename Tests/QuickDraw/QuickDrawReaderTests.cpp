// The picture reader's reads and messages, fixed-point numbers and four-character codes.
#include "CatalogPreview/QuickDraw/FixedPoint.hpp"
#include "Support/MacRoman.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"
#include "CatalogPreview/QuickDraw/TypeCode.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a reader at the given position, recording a test failure when make refuses it.
QuickDrawDataReader readerOver(Bytes bytes, std::int64_t position = 0) {
    auto reader = QuickDrawDataReader::make(std::move(bytes), position);
    EXPECT_TRUE(reader.ok());
    return std::move(reader).value();
}

TEST(QuickDrawReader, MakesReadersOnlyWithinTheData) {
    // A start position may equal the data's size, which gives an empty reader, but it may not
    // exceed the size or be negative.
    EXPECT_EQ(QuickDrawDataReader::make(Bytes(511), 512).error().description(),
              "quickDrawIoError(message: \"Initial position 512 beyond 511\")");
    EXPECT_EQ(QuickDrawDataReader::make(Bytes(4), -1).error().description(),
              "quickDrawIoError(message: \"Initial positon -1  is negative\")");
    auto atEnd = readerOver(Bytes(512), 512);
    EXPECT_EQ(atEnd.remaining(), 0);
    // At the end even a one-byte read fails, and it is reported as a peek at 512.
    EXPECT_EQ(atEnd.readUInt8().error().description(), "quickDrawIoError(message: \"Peek at 512 beyond 512\")");
}

// Each failing read must report the span it wanted and leave the index where it was, at 514 in
// data of 515 bytes.
TEST(QuickDrawReader, NamesTheFailedReadAndKeepsItsPlace) {
    struct Row {
        const char* name;
        std::function<std::string(QuickDrawDataReader&)> read;
        const char* text;
    };
    // Two bytes read from 514 end at 516 and four end at 518, both past 515. A negative slice or
    // data length is reported with its own message.
    const Row rows[] = {
        {"16-bit", [](auto& r) { return r.readUInt16().error().description(); },
         "quickDrawIoError(message: \"ReadSlice 2:516 beyond 515\")"},
        {"32-bit", [](auto& r) { return r.readInt32().error().description(); },
         "quickDrawIoError(message: \"ReadSlice 4:518 beyond 515\")"},
        {"slice", [](auto& r) { return r.readSlice(-2).error().description(); },
         "quickDrawIoError(message: \"ReadSlice -2 at 514\")"},
        {"data", [](auto& r) { return r.readData(5).error().description(); },
         "quickDrawIoError(message: \"Read 5:519 beyond 515\")"},
        {"negative data", [](auto& r) { return r.readData(-5).error().description(); },
         "quickDrawIoError(message: \"Negative amount of bytes -5\")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto reader = readerOver(Bytes(515, 0), 514);
        EXPECT_EQ(row.read(reader), row.text);
        // The index is unchanged after every failure, so a caller can try another read from the
        // same place.
        EXPECT_EQ(reader.currentIndex(), 514u);
    }
}

TEST(QuickDrawReader, ReadsNumbersTextAndOpcodes) {
    // Sixteen-bit reads are big-endian unless their name ends in LE. The same bytes 0x12 0x34 give
    // 0x1234 from the first read and 0x3412 from the LE read.
    auto reader = readerOver({0x12, 0x34, 0x12, 0x34, 0xFF, 0xFE, 0x00, 0x01, 0x80, 0x00, 0xAB, 0xCD, 0xEF, 0x01, 0x02});
    EXPECT_EQ(reader.readUInt16().value(), 0x1234);
    EXPECT_EQ(reader.readUInt16LE().value(), 0x3412);
    // 0xFF 0xFE read as a signed 16-bit value is -2.
    EXPECT_EQ(reader.readInt16().value(), -2);
    // Fixed is 16.16, so 0x00 0x01 0x80 0x00 is 0x18000, one and a half.
    EXPECT_EQ(reader.readFixed().value(), FixedPoint::fromDouble(1.5));
    // Five bytes give two words; the odd byte stays unread.
    EXPECT_EQ(reader.readUInt16(5).value(), (std::vector<std::uint16_t>{0xABCD, 0xEF01}));
    // The earlier reads took 2 + 2 + 2 + 4 bytes and the word read took 4, giving 14.
    EXPECT_EQ(reader.currentIndex(), 14u);
    EXPECT_EQ(readerOver({1, 0x41}).readPascalString().value(), "A");
    // A Pascal string whose length byte promises more bytes than remain fails rather than
    // returning a short string.
    EXPECT_EQ(readerOver({2, 0x41}).readPascalString().error().description(),
              "quickDrawIoError(message: \"ReadSlice 2:3 beyond 2\")");

    Bytes str31(40, 'x');
    str31[0] = 5;
    auto text = readerOver(str31);
    // A Str31 always takes 32 bytes including its length byte, whatever the length, so the index
    // moves to 32 after a five-character string.
    EXPECT_EQ(text.readStr31().value(), "xxxxx");
    EXPECT_EQ(text.currentIndex(), 32u);
    str31[0] = 32;
    // A length of 32 does not fit in the 31 characters.
    EXPECT_EQ(readerOver(str31).readStr31().error().description(), "invalidStr32(length: 32)");
    // Pascal strings are decoded as MacRoman, so 0x8E and 0xA5 become é and •.
    EXPECT_EQ(readerOver({3, 'c', 0x8E, 0xA5}).readPascalString().value(), "cé•");

    Bytes opcodes(520, 0);
    opcodes[514] = 0x12;
    opcodes[515] = 0x34;
    // Version-2 opcodes are two bytes on even offsets. From 513 the reader first moves to 514, and
    // from either start it ends at 516.
    for (std::int64_t start : {513, 514}) {
        auto at = readerOver(opcodes, start);
        EXPECT_EQ(at.readOpcode(2).value(), 0x1234);
        EXPECT_EQ(at.currentIndex(), 516u);
    }
    // Version 3 is refused as an unknown picture version.
    EXPECT_EQ(readerOver(opcodes).readOpcode(3).error().description(), "unknownQuickDrawVersionError(version: 3)");
}

TEST(QuickDrawReader, SkipsWithoutCheckingAndFailsAtTheNextRead) {
    auto reader = readerOver(Bytes(10));
    // skip moves without bounds checking, so remaining goes negative and the failure comes only at
    // the next read.
    reader.skip(20);
    EXPECT_EQ(reader.remaining(), -10);
    EXPECT_EQ(reader.readUInt8().error().description(), "quickDrawIoError(message: \"Peek at 20 beyond 10\")");
    // After this skip the test expects the index to read 10, the data's size.
    reader.skip(-1);
    EXPECT_EQ(reader.currentIndex(), 10u);
}

TEST(QuickDrawReader, SubReadersShareNameAndBudget) {
    auto reader = readerOver(Bytes(20, 1));
    reader.setFilename("picture.pict");
    // The sub-reader takes the next 8 bytes, moves the parent past them and inherits the file
    // name.
    auto sub = reader.subReader(8).value();
    EXPECT_EQ(sub.filename(), "picture.pict");
    EXPECT_EQ(sub.data().size(), 8u);
    EXPECT_EQ(reader.currentIndex(), 8u);
    // Parent and sub-reader draw from one decoded-byte budget of 536870912 bytes. After the
    // sub-reader reserves all but 10, the parent's request for 11 goes one over.
    EXPECT_TRUE(sub.reserveDecoded(maxPictureDecodedBytes - 10, "Pixel data").ok());
    EXPECT_EQ(reader.reserveDecoded(11, "Region mask").error().description(),
              "quickDrawIoError(message: \"Region mask of 11 bytes passes the picture's limit of 536870912 decoded "
              "bytes\")");
}

TEST(FixedPoint, PrintsEighthsDecimalsAndWholeNumbers) {
    struct Row {
        FixedPoint value;
        const char* text;
    };
    // In 16.16 fixed point, 0x10000 is one. Halves and eighths print as fraction characters, other
    // values as decimals, and a negative half prints as -0.5.
    const Row rows[] = {
        {FixedPoint::raw(0x18000), "1.5"}, {FixedPoint::raw(0x8000), "½"},  {FixedPoint::whole(3), "3"},
        {FixedPoint::whole(-3), "-3"},     {FixedPoint::raw(0x2000), "⅛"},  {FixedPoint::raw(0xE000), "⅞"},
        {FixedPoint::zero(), "0"},         {FixedPoint::raw(-0x8000), "-0.5"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.value.description(), row.text);
    // -1.5 rounds to -1, so halves round up.
    EXPECT_EQ(FixedPoint::fromDouble(-1.5).rounded(), -1);
    // 2/3 × 65536 is 43690.67, which rounds to 43691.
    EXPECT_EQ(FixedPoint::fromDouble(2.0 / 3.0), FixedPoint::raw(43691));
    // The fraction part is taken above the floor: -1.5 is -2 plus 0.5.
    EXPECT_EQ(FixedPoint::raw(-0x18000).fractionPart(), FixedPoint::raw(0x8000));
    EXPECT_EQ(FixedPoint::whole(3) * FixedPoint::fromDouble(0.5), FixedPoint::fromDouble(1.5));
    EXPECT_EQ(FixedPoint::whole(3) / FixedPoint::whole(2), FixedPoint::fromDouble(1.5));
}

TEST(MacTypeCode, ReadsAndMakesCodes) {
    // 0x72 0x61 0x77 0x20 spell "raw ", and 0xA9 is © in MacRoman.
    auto reader = readerOver({0x72, 0x61, 0x77, 0x20, 0xA9, 0x63, 0x70, 0x79, 1, 2, 3});
    EXPECT_EQ(reader.readType().value().description(), "raw ");
    EXPECT_EQ(reader.readType().value().description(), "©cpy");
    // Three bytes remain at index 8, but a code needs four, which would end at 12.
    EXPECT_EQ(reader.readType().error().description(), "quickDrawIoError(message: \"ReadSlice 4:12 beyond 11\")");
    EXPECT_EQ(MacTypeCode::fromString("APPL").value().rawValue, 0x4150504Cu);
    // A three-character string is padded with a zero low byte.
    EXPECT_EQ(MacTypeCode::fromString("abc").value().rawValue, 0x61626300u);
    // The reported length is one more than the characters given; two characters or none are
    // refused.
    EXPECT_EQ(MacTypeCode::fromString("ab").error().description(), "invalidLength(length: 3)");
    EXPECT_EQ(MacTypeCode::fromString("").error().description(), "invalidLength(length: 1)");
    // Characters outside MacRoman are refused.
    EXPECT_EQ(MacTypeCode::fromString("日本").error().description(), "notMacRoman(str: \"日本\")");
    EXPECT_EQ(MacRoman::encode("©cpy"), (std::vector<std::uint8_t>{0xA9, 0x63, 0x70, 0x79}));
}

}  // namespace
