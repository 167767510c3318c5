// The inline loads of codec loops: every width in both orders, at the boundary values and from an
// address that is not aligned to the width.
#include "Support/Endian.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The loads stay usable in constant expressions (tables of codes are built from them).
constexpr std::uint8_t constant[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
static_assert(Endian::loadBE32(constant) == 0x01020304u);
static_assert(Endian::loadLE64(constant) == 0x0807060504030201u);

TEST(Endian, LoadsEveryWidthInBothOrders) {
    struct Row {
        const char* name;
        std::uint8_t bytes[8];
        std::uint64_t be16, le16, be24, le24, be32, le32, be64, le64;
    };
    const Row rows[] = {
        {"zero", {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 0},
        {"all ones",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         0xFFFF, 0xFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
        {"distinct bytes",
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
         0x0102, 0x0201, 0x010203, 0x030201, 0x01020304, 0x04030201, 0x0102030405060708, 0x0807060504030201},
        // A top bit in the first byte must not spread as a sign into the wider result.
        {"top bit first",
         {0x80, 0, 0, 0, 0, 0, 0, 0x01},
         0x8000, 0x0080, 0x800000, 0x000080, 0x80000000, 0x00000080, 0x8000000000000001, 0x0100000000000080},
        {"top bit last",
         {0x01, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0x80},
         0x01FE, 0xFE01, 0x01FEFD, 0xFDFE01, 0x01FEFDFC, 0xFCFDFE01, 0x01FEFDFCFBFAF980, 0x80F9FAFBFCFDFE01},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One byte in, so no load sits on an address aligned to its width.
        std::uint8_t buffer[9] = {};
        for (int i = 0; i < 8; ++i) buffer[i + 1] = row.bytes[i];
        const std::uint8_t* at = buffer + 1;
        EXPECT_EQ(Endian::loadBE16(at), row.be16);
        EXPECT_EQ(Endian::loadLE16(at), row.le16);
        EXPECT_EQ(Endian::loadBE24(at), row.be24);
        EXPECT_EQ(Endian::loadLE24(at), row.le24);
        EXPECT_EQ(Endian::loadBE32(at), row.be32);
        EXPECT_EQ(Endian::loadLE32(at), row.le32);
        EXPECT_EQ(Endian::loadBE64(at), row.be64);
        EXPECT_EQ(Endian::loadLE64(at), row.le64);
        // Swapping turns one order's value into the other's, and a store gives back the bytes.
        EXPECT_EQ(Endian::swap32(static_cast<std::uint32_t>(row.be32)), row.le32);
        std::uint8_t stored[4] = {};
        Endian::storeBE32(stored, static_cast<std::uint32_t>(row.be32));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(stored[i], row.bytes[i]) << "byte " << i;
        Endian::storeLE32(stored, static_cast<std::uint32_t>(row.le32));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(stored[i], row.bytes[i]) << "byte " << i;
    }
}

}  // namespace
