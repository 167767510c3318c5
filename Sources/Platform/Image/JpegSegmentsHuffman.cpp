/*
 * Turns the per-length code counts of a JPEG Huffman table into canonical codes, then builds a
 * Decoder from them. The Decoder holds libjpeg-style maxCode and valueOffset arrays for codes of
 * any length, plus fast and skim tables indexed by the next lookaheadBits bits. tableOf copies a
 * libjpeg table into the Table that canonicalCodes and Decoder::build read.
 */
#include "Platform/Image/JpegSegmentsHuffman.hpp"

#include <algorithm>
#include <limits>

namespace PlatformImage::JpegSegments {

bool canonicalCodes(const std::array<std::uint8_t, 17>& bits, int& count, std::array<std::uint8_t, 256>& sizes,
                    std::array<std::uint32_t, 256>& codes) {
    count = 0;
    for (int length = 1; length <= 16; ++length) {
        // More than 256 codes in all would overrun sizes and codes.
        if (count + bits[length] > 256) return false;
        for (int i = 0; i < bits[length]; ++i) sizes[count++] = static_cast<std::uint8_t>(length);
    }
    // Example: counts 0, 2 and 1 for lengths 1 to 3 give the codes 00, 01 and 100.
    std::uint32_t code = 0;
    int p = 0;
    for (int length = 1; length <= 16 && p < count; ++length) {
        while (p < count && sizes[p] == length) codes[p++] = code++;
        // No code may be all ones.
        if (code >= (1u << length)) return false;
        code <<= 1;
    }
    return true;
}

Table tableOf(const JHUFF_TBL& source) {
    Table table;
    for (int length = 1; length <= 16; ++length) table.bits[length] = source.bits[length];
    for (int length = 1; length <= 16; ++length) table.count += source.bits[length];
    table.count = std::min(table.count, 256);
    std::copy_n(source.huffval, table.count, table.values.begin());
    return table;
}

bool Decoder::build(const Table& table, bool dc) {
    int count = 0;
    std::array<std::uint8_t, 256> sizes{};
    std::array<std::uint32_t, 256> codes{};
    if (!canonicalCodes(table.bits, count, sizes, codes)) return false;
    int p = 0;
    for (int length = 1; length <= 16; ++length) {
        if (table.bits[length]) {
            // A code of this length plus valueOffset[length] gives its index in values.
            valueOffset[length] = p - static_cast<std::int32_t>(codes[p]);
            p += table.bits[length];
            maxCode[length] = static_cast<std::int32_t>(codes[p - 1]);
        } else {
            maxCode[length] = -1;
        }
    }
    maxCode[17] = std::numeric_limits<std::int32_t>::max();
    for (int i = 0; i < count; ++i) {
        if (dc && table.values[i] > 15) return false;
        values[i] = table.values[i];
    }
    fast.fill(0);
    // Sizes ascend, so the first code longer than the lookahead ends the loop.
    for (int i = 0; i < count && sizes[i] <= lookaheadBits; ++i) {
        const int spare = lookaheadBits - sizes[i];
        // Example: a 3-bit code 101 fills the 128 entries 640 to 767, which are every index whose
        // top three bits are 101.
        const std::uint32_t first = codes[i] << spare;
        const int value = table.values[i], bits = value & 15, run = value >> 4;
        const int skimmed = dc ? sizes[i] | (value << 5)
                               : (sizes[i] + bits) | ((bits ? run + 1 : run == 15 ? 16 : 0) << 5);
        for (std::uint32_t j = 0; j < (1u << spare); ++j) {
            fast[first + j] = static_cast<std::uint16_t>((sizes[i] << 8) | value);
            skim[first + j] = static_cast<std::uint16_t>(skimmed);
        }
    }
    return true;
}

}  // namespace PlatformImage::JpegSegments
