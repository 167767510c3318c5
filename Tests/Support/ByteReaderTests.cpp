// The one reader of untrusted bytes: values in both byte orders, and the truncated and oversized
// inputs it must refuse with an exact message and an unmoved position.
#include "Support/ByteReader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every numeric read in one order, over the same nine bytes; the expectation names both orders.
void checkValues(ByteOrder order) {
    // The cursor below reads 2, 3 and 4 bytes, which is exactly these nine, so its u32 ends on
    // 0xFF.
    const Bytes bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
    const bool big = order == ByteOrder::big;
    struct Row {
        const char* name;
        // Every width is widened to 64 bits so that one row type serves all of them; the result is
        // dereferenced because these reads fit.
        std::function<std::uint64_t(ByteReader&)> read;
        std::size_t width;
        std::uint64_t bigValue, littleValue;
    };
    const Row rows[] = {
        {"u8", [](ByteReader& r) { return *r.readUInt8(); }, 1, 0x01, 0x01},
        {"u16", [](ByteReader& r) { return *r.readUInt16(); }, 2, 0x0102, 0x0201},
        {"u24", [](ByteReader& r) { return *r.readUInt24(); }, 3, 0x010203, 0x030201},
        {"u32", [](ByteReader& r) { return *r.readUInt32(); }, 4, 0x01020304, 0x04030201},
        {"u64", [](ByteReader& r) { return *r.readUInt64(); }, 8, 0x0102030405060708, 0x0807060504030201},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh reader for each row, so each read starts at offset 0 and must leave the position
        // at its width.
        ByteReader reader(bytes, order);
        EXPECT_EQ(row.read(reader), big ? row.bigValue : row.littleValue);
        EXPECT_EQ(reader.position(), row.width);
    }
    // Signed reads keep the sign of the top bit.
    const Bytes negative{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    ByteReader reader(negative, order);
    EXPECT_EQ(*reader.readInt8(), -1);
    // Seeking back must succeed, so the signed reads can overlap the same bytes.
    ASSERT_TRUE(reader.seek(0));
    // FF FE is 0xFFFE (-2) in big order and 0xFEFF (-257) in little order.
    EXPECT_EQ(*reader.readInt16(), big ? -2 : -257);
    ASSERT_TRUE(reader.seek(4));
    // At offset 4 the bytes are FF FF FF FE: 0xFFFFFFFE is -2, and reversed, 0xFEFFFFFF is
    // -16777217.
    EXPECT_EQ(*reader.readInt32(), big ? -2 : -16777217);
    ASSERT_TRUE(reader.seek(0));
    // Big order gives 0xFFFEFFFFFFFFFFFE, and inverting it then adding one gives
    // 0x0001000000000002. Little order reverses the bytes to 0xFEFFFFFFFFFFFEFF, whose negation is
    // 0x0100000000000101.
    EXPECT_EQ(*reader.readInt64(), big ? std::int64_t{-0x0001000000000002} : std::int64_t{-0x0100000000000101});

    // The cursor returns plain values, not results, and ok() tells whether every read so far fit.
    ByteCursor cursor(bytes, order);
    EXPECT_EQ(cursor.u16(), big ? 0x0102 : 0x0201);
    // After the u16, the u24 reads bytes 03 04 05.
    EXPECT_EQ(cursor.u24(), big ? 0x030405u : 0x050403u);
    EXPECT_EQ(cursor.u32(), big ? 0x060708FFu : 0xFF080706u);
    EXPECT_TRUE(cursor.ok());

    const std::uint8_t four[4] = {0x01, 0x02, 0x03, 0x04};
    // The spans have fixed extents; the two-byte span is built from the first two of the four
    // bytes.
    EXPECT_EQ(loadUInt32(std::span<const std::uint8_t, 4>(four), order), big ? 0x01020304u : 0x04030201u);
    EXPECT_EQ(loadUInt16(std::span<const std::uint8_t, 2>(four, 2), order), big ? 0x0102 : 0x0201);
}

TEST(ByteReader, ReadsValuesInBothByteOrders) {
    {
        SCOPED_TRACE("big endian");
        checkValues(ByteOrder::big);
    }
    {
        SCOPED_TRACE("little endian");
        checkValues(ByteOrder::little);
    }
}

TEST(ByteReader, RefusesReadsPastTheEndWithoutMoving) {
    // Each row starts `at` bytes into `size` bytes of data and tries one read.
    struct Row {
        const char* name;
        std::size_t size;
        std::size_t at;
        std::function<std::optional<ByteReadError>(ByteReader&)> read;  // the failure, or nothing
        const char* message;
    };
    // Turns any read's result into its error, or nothing on success, so rows with different value
    // types share one function type.
    auto failure = [](auto result) -> std::optional<ByteReadError> {
        if (result) return std::nullopt;
        return result.error();
    };
    // The message names the width and the offset, and gives the end of data in lowercase hex with
    // no leading zeros (12 is 0xc). In the overflow row, 2^63+1 elements of 2 bytes would wrap to
    // just 2 bytes, which would fit in 16.
    const Row rows[] = {
        {"u8 on empty data", 0, 0, [&](ByteReader& r) { return failure(r.readUInt8()); },
         "reading 1 byte at offset 0x0 goes beyond the end of data at 0x0"},
        {"u16 one byte short", 3, 2, [&](ByteReader& r) { return failure(r.readUInt16()); },
         "reading 2 bytes at offset 0x2 goes beyond the end of data at 0x3"},
        {"u24 cut", 4, 2, [&](ByteReader& r) { return failure(r.readUInt24()); },
         "reading 3 bytes at offset 0x2 goes beyond the end of data at 0x4"},
        {"u32 one byte short", 0x48, 0x45, [&](ByteReader& r) { return failure(r.readUInt32()); },
         "reading 4 bytes at offset 0x45 goes beyond the end of data at 0x48"},
        {"i64 cut", 12, 5, [&](ByteReader& r) { return failure(r.readInt64()); },
         "reading 8 bytes at offset 0x5 goes beyond the end of data at 0xc"},
        {"bytes past the end", 16, 10, [&](ByteReader& r) { return failure(r.readBytes(7)); },
         "reading 7 bytes at offset 0xa goes beyond the end of data at 0x10"},
        {"skip past the end", 16, 10, [&](ByteReader& r) { return failure(r.skip(7)); },
         "reading 7 bytes at offset 0xa goes beyond the end of data at 0x10"},
        {"sub-reader longer than what is left", 16, 4, [&](ByteReader& r) { return failure(r.readSubReader(13)); },
         "reading 13 bytes at offset 0x4 goes beyond the end of data at 0x10"},
        {"seek past the end", 2, 1, [&](ByteReader& r) { return failure(r.seek(0x47)); },
         "offset 0x47 is beyond the end of data at 0x2"},
        {"array one element short", 16, 4, [&](ByteReader& r) { return failure(r.readArray(4, 4)); },
         "reading 16 bytes at offset 0x4 goes beyond the end of data at 0x10"},
        // A count times a size that wraps around to a small number must not pass.
        {"array whose size overflows", 16, 0,
         [&](ByteReader& r) { return failure(r.readArray(std::numeric_limits<std::size_t>::max() / 2 + 2, 2)); },
         "reading more bytes than can be counted at offset 0x0 goes beyond the end of data at 0x10"},
        {"array of a huge count of bytes", 16, 0,
         [&](ByteReader& r) { return failure(r.readArray(std::numeric_limits<std::size_t>::max(), 1)); },
         "reading more bytes than can be counted at offset 0x0 goes beyond the end of data at 0x10"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The byte values do not matter; only the length and the start offset decide each case.
        const Bytes bytes(row.size, 0xAB);
        ByteReader reader(bytes);
        // Every start offset lies within the data, so this skip must succeed.
        ASSERT_TRUE(reader.skip(row.at));
        const auto error = row.read(reader);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), row.message);
        // A refused read must leave the position where it was.
        EXPECT_EQ(reader.position(), row.at);
    }
}

// Reaching the end exactly is allowed: zero-length reads there succeed, seeking to the size is
// accepted, and only a byte beyond the end is refused.
TEST(ByteReader, ReadsUpToTheEndExactly) {
    const Bytes bytes{1, 2, 3, 4, 5, 6};
    ByteReader reader(bytes);
    EXPECT_TRUE(reader.readArray(3, 2));
    EXPECT_TRUE(reader.atEnd());
    EXPECT_TRUE(reader.readBytes(0));
    EXPECT_TRUE(reader.readArray(0, 1000));
    EXPECT_TRUE(reader.seek(6));
    // The error also carries its parts as numbers: the offset, the count wanted and the end.
    const auto error = reader.readUInt8().error();
    EXPECT_EQ(error.offset, 6u);
    EXPECT_EQ(error.wanted, 1u);
    EXPECT_EQ(error.end, 6u);
}

// The sub-reader covers bytes 2 to 4, so the parent moves on to 5. The sub-reader keeps the little
// order, and its offsets count from its own start.
TEST(ByteReader, SubReadersHoldToTheirOwnLength) {
    const Bytes bytes{0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0x02};
    ByteReader reader(bytes, ByteOrder::little);
    ASSERT_TRUE(reader.skip(2));
    auto chunk = reader.readSubReader(3);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(reader.position(), 5u);
    EXPECT_EQ(chunk->order(), ByteOrder::little);
    EXPECT_EQ(chunk->size(), 3u);
    // AA BB in little order gives 0xBBAA.
    EXPECT_EQ(*chunk->readUInt16(), 0xBBAA);
    // The chunk cannot spill into the bytes that follow it in its parent.
    auto spill = chunk->readUInt16();
    ASSERT_FALSE(spill);
    // The offsets are relative to the chunk: one byte remains at 2, and the chunk ends at 3.
    EXPECT_EQ(spill.error().description(), "reading 2 bytes at offset 0x2 goes beyond the end of data at 0x3");
    // The parent carries on after the chunk, and 01 02 in little order gives 0x0201.
    EXPECT_EQ(*reader.readUInt16(), 0x0201);
}

// Once a read fails, every later read gives zero or nothing, even one that would fit. The position
// stays at the failed offset, and the error kept is that first one.
TEST(ByteCursor, KeepsTheFirstFailure) {
    const Bytes bytes{0x12, 0x34, 0x56};
    ByteCursor cursor(bytes);
    EXPECT_EQ(cursor.u16(), 0x1234);
    EXPECT_EQ(cursor.u32(), 0u);  // fails: two bytes short
    EXPECT_EQ(cursor.u8(), 0u);   // would fit, but the cursor stays failed
    EXPECT_TRUE(cursor.bytes(1).empty());
    EXPECT_FALSE(cursor.ok());
    EXPECT_EQ(cursor.position(), 2u);
    EXPECT_EQ(cursor.remaining(), 0u);
    ASSERT_TRUE(cursor.error());
    EXPECT_EQ(cursor.error()->description(), "reading 4 bytes at offset 0x2 goes beyond the end of data at 0x3");
}

// Fields read by place: the number when all of its bytes are there, none from the first missing byte.
TEST(ByteReader, NumbersAtAnOffsetNeedAllTheirBytes) {
    const Bytes bytes{0x01, 0x02, 0x03, 0x04, 0x05};
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    struct Row {
        const char* name;
        std::size_t offset, width;
        ByteOrder order;
        std::optional<std::uint64_t> expected;
    };
    // The "would wrap" row starts at 2^64-2, and adding 4 gives 2 modulo 2^64, which is inside the
    // five bytes; it must still give nothing. The odd-width row reads 02 03 04 in little order,
    // which is 0x040302.
    const Row rows[] = {
        {"at the start, big", 0, 4, ByteOrder::big, 0x01020304},
        {"at the start, little", 0, 4, ByteOrder::little, 0x04030201},
        {"ending at the last byte", 3, 2, ByteOrder::big, 0x0405},
        {"one byte past the end", 4, 2, ByteOrder::big, std::nullopt},
        {"offset at the end", 5, 1, ByteOrder::little, std::nullopt},
        {"offset past the end", 6, 1, ByteOrder::big, std::nullopt},
        {"offset that would wrap", huge - 1, 4, ByteOrder::big, std::nullopt},
        {"odd width", 1, 3, ByteOrder::little, 0x040302},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unsignedAt(bytes, row.offset, row.width, row.order), row.expected);
    }
}

}  // namespace
