/*
 * Builds a small little-endian DNG in memory: an 8-byte header, one 17-entry directory, then the
 * out-of-line tag data and the mosaic pixels, laid out in the order the directory's offsets
 * assume.
 */
#include "TestSupport/PictureFixtures.hpp"

#include <string_view>

namespace PictureFixtures {

std::vector<std::uint8_t> tinyDNG() {
    constexpr std::uint32_t width = 64, height = 48;
    std::vector<std::uint8_t> out;
    auto put16 = [&](std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::uint32_t v) { put16(std::uint16_t(v)), put16(std::uint16_t(v >> 16)); };
    struct Tag {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    constexpr std::uint16_t byte = 1, ascii = 2, shortType = 3, longType = 4, rational = 5, srational = 10;
    const std::uint32_t tagCount = 17;
    // The first free byte after the directory: header 8, count 2, 17 × 12 entries and next offset
    // 4 give 218, so the model string sits at 218, the matrix at 232, the neutral at 304 and the
    // pixels at 328.
    const std::uint32_t extra = 8 + 2 + tagCount * 12 + 4;
    const std::uint32_t model = extra, matrix = model + 14, neutral = matrix + 72, pixels = neutral + 24;
    const std::uint32_t pixelBytes = width * height * 2;
    // Values of four bytes or fewer lie in the entry itself, low byte first, so 0x02010100 is
    // stored as 00 01 01 02.
    const Tag tags[tagCount] = {
        {254, longType, 1, 0},         {256, longType, 1, width},     {257, longType, 1, height},
        {258, shortType, 1, 16},       {259, shortType, 1, 1},        {262, shortType, 1, 32803},
        {273, longType, 1, pixels},    {274, shortType, 1, 6},        {277, shortType, 1, 1},
        {278, longType, 1, height},    {279, longType, 1, pixelBytes}, {33421, shortType, 2, 2 | (2u << 16)},
        {33422, byte, 4, 0x02010100},  {50706, byte, 4, 0x00000401},  {50708, ascii, 14, model},
        {50721, srational, 9, matrix}, {50728, rational, 3, neutral},
    };
    out.insert(out.end(), {'I', 'I', 42, 0});
    put32(8);
    put16(tagCount);
    for (const auto& t : tags) put16(t.tag), put16(t.type), put32(t.count), put32(t.value);
    put32(0);
    for (char c : std::string_view("Quillory Test\0", 14)) out.push_back(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 9; ++i) put32(i % 4 == 0 ? 10000 : 0), put32(10000);  // identity colour matrix
    for (int i = 0; i < 3; ++i) put32(1), put32(1);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t site = (y % 2) * 2 + x % 2;  // red, green, green, blue
            // Red rises with x up to 63 × 900 = 56700 and blue with y up to 47 × 1200 = 56400,
            // both within 16 bits; greens stay at 20000.
            put16(static_cast<std::uint16_t>(site == 0 ? x * 900 : site == 3 ? y * 1200 : 20000));
        }
    return out;
}

}  // namespace PictureFixtures
