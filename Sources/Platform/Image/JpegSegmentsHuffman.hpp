// Private to the split decoding of JPEG scans: Huffman tables as a frame gives them, and the same
// codes prepared for skim decoding.
#pragma once
#include <array>
#include <cstdint>
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

namespace PlatformImage::JpegSegments {

// Bits looked up at once when skim-decoding a Huffman code.
constexpr int lookaheadBits = 10;

// The order in which a block's coefficients are coded, as positions in the block.
constexpr std::array<std::uint8_t, 64> zigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The codes of a table as libjpeg assigns them: by length, in the order of the values. False
// for a table libjpeg refuses.
bool canonicalCodes(const std::array<std::uint8_t, 17>& bits, int& count, std::array<std::uint8_t, 256>& sizes,
                    std::array<std::uint32_t, 256>& codes);

struct Table {
    std::array<std::uint8_t, 17> bits{};  // bits[n]: how many codes are n bits long
    std::array<std::uint8_t, 256> values{};
    int count = 0;
};

Table tableOf(const JHUFF_TBL& source);

// A table prepared for skim decoding, decoding each code as libjpeg does.
struct Decoder {
    std::array<std::uint16_t, 1u << lookaheadBits> fast{};  // (length << 8) | value; 0: longer code
    // The same codes for skimming: the code's length plus the bits that follow it (AC: | the
    // coefficients it moves on << 5, 0 for the end of the block; DC: | the bits that follow << 5).
    std::array<std::uint16_t, 1u << lookaheadBits> skim{};
    std::array<std::int32_t, 18> maxCode{};
    std::array<std::int32_t, 18> valueOffset{};
    std::array<std::uint8_t, 256> values{};

    // False for a table libjpeg refuses, or a DC table with a size category past 15.
    bool build(const Table& table, bool dc);
};

}  // namespace PlatformImage::JpegSegments
