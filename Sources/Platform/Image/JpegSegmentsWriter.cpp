/*
 * Builds the parts of the small JPEG that each segment becomes: the size category of a DC value, a
 * DC table extended with codes for categories it lacked, and the header's marker bytes. headerOf
 * writes the used quantization tables, the used Huffman tables through putTable, and an extended
 * sequential frame and scan header. It leaves out the frame's height, so each segment's own height
 * goes between `before` and `after`.
 */
#include "Platform/Image/JpegSegmentsWriter.hpp"

#include <algorithm>

namespace PlatformImage::JpegSegments {

// The bit count of the magnitude, which is JPEG's DC size category. For example, -5 has magnitude
// 101, so its category is 3; zero has category 0.
int sizeCategory(std::int64_t value) {
    std::uint64_t magnitude = static_cast<std::uint64_t>(value < 0 ? -value : value);
    int size = 0;
    while (magnitude) ++size, magnitude >>= 1;
    return size;
}

bool extendTable(Table& table, const std::array<bool, 16>& needed, std::array<Code, 16>& codes) {
    int count = 0;
    std::array<std::uint8_t, 256> sizes{};
    std::array<std::uint32_t, 256> assigned{};
    if (!canonicalCodes(table.bits, count, sizes, assigned)) return false;
    for (Code& code : codes) code = {};
    // Walking downward means that when a value appears twice, the code at its lower index is the
    // one kept.
    for (int i = count - 1; i >= 0; --i)
        if (table.values[i] < 16) codes[table.values[i]] = {assigned[i], sizes[i]};
    std::vector<int> missing;
    for (int category = 0; category < 16; ++category)
        if (needed[category] && codes[category].length == 0) missing.push_back(category);
    if (missing.empty()) return true;
    int longest = 0;
    std::uint32_t next = 0;  // the first free code of the longest length
    // Canonical codes rise with their index, so the last entry gives the longest length and the
    // code just after it. With no entries, both stay zero.
    for (int i = 0; i < count; ++i) longest = sizes[i], next = assigned[i] + 1;
    const auto extra = static_cast<std::uint32_t>(missing.size());
    // The missing categories all get consecutive codes of one length, the shortest that fits.
    // Extending `next` with zero bits keeps any old code from being a prefix of them. For example,
    // a last code of 11110 at length 5 gives next 11111; at length 6, first is 111110, and one
    // extra code fits because 111110 + 1 does not pass 111111.
    for (int length = longest + 1; length <= 16; ++length) {
        const std::uint32_t first = next << (length - longest);
        // The all-ones code stays unused, as in every table a JPEG may hold.
        if (first + extra > (1u << length) - 1) continue;
        if (count + static_cast<int>(extra) > 256) return false;
        for (std::uint32_t i = 0; i < extra; ++i) {
            table.values[count + i] = static_cast<std::uint8_t>(missing[i]);
            codes[missing[i]] = {first + i, length};
        }
        table.count = count + static_cast<int>(extra);
        // `bits` is indexed from 1, since putTable writes lengths 1 through 16.
        table.bits[length] = static_cast<std::uint8_t>(table.bits[length] + extra);
        return true;
    }
    return false;
}

void putUInt16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void putTable(std::vector<std::uint8_t>& out, int tableClass, int number, const Table& table) {
    out.insert(out.end(), {0xFF, 0xC4});  // Huffman table
    // The segment length counts its own two bytes, the class and number byte, the 16 counts (17 in
    // all), then the values.
    putUInt16(out, static_cast<unsigned>(2 + 17 + table.count));
    out.push_back(static_cast<std::uint8_t>((tableClass << 4) | number));
    for (int length = 1; length <= 16; ++length) out.push_back(table.bits[length]);
    out.insert(out.end(), table.values.begin(), table.values.begin() + table.count);
}

void headerOf(const jpeg_decompress_struct& info, const std::array<Table, 4>& dcTables,
              const std::array<Table, 4>& acTables, const std::array<bool, 4>& dcUsed,
              const std::array<bool, 4>& acUsed, Header& header) {
    std::vector<std::uint8_t>& out = header.before;
    out = {0xFF, 0xD8};  // start of image
    std::array<bool, 4> quantUsed{};
    for (int i = 0; i < info.num_components; ++i) quantUsed[info.comp_info[i].quant_tbl_no] = true;
    for (int t = 0; t < 4; ++t) {
        if (!quantUsed[t]) continue;
        const JQUANT_TBL& table = *info.quant_tbl_ptrs[t];
        // Two-byte entries (precision 1) are needed once any value passes 255; the segment length
        // grows to match.
        const bool wide = std::any_of(std::begin(table.quantval), std::end(table.quantval), [](auto q) { return q > 255; });
        out.insert(out.end(), {0xFF, 0xDB});
        putUInt16(out, 2 + 1 + 64 * (wide ? 2 : 1));
        out.push_back(static_cast<std::uint8_t>((wide ? 0x10 : 0) | t));
        for (int i = 0; i < 64; ++i) {
            // The table is held in natural order, while DQT lists it in zigzag order.
            const unsigned q = table.quantval[zigzag[i]];
            if (wide) putUInt16(out, q);
            else out.push_back(static_cast<std::uint8_t>(q));
        }
    }
    for (int t = 0; t < 4; ++t) {
        if (dcUsed[t]) putTable(out, 0, t, dcTables[t]);
        if (acUsed[t]) putTable(out, 1, t, acTables[t]);
    }
    // An extended sequential frame, which allows every table above.
    out.insert(out.end(), {0xFF, 0xC1});
    putUInt16(out, static_cast<unsigned>(8 + 3 * info.num_components));
    // Sample precision is 8 bits; `before` ends where the 16-bit height would follow.
    out.push_back(8);
    std::vector<std::uint8_t>& rest = header.after;
    rest.clear();
    putUInt16(rest, info.image_width);
    rest.push_back(static_cast<std::uint8_t>(info.num_components));
    for (int i = 0; i < info.num_components; ++i) {
        const jpeg_component_info& component = info.comp_info[i];
        rest.push_back(static_cast<std::uint8_t>(component.component_id));
        rest.push_back(static_cast<std::uint8_t>((component.h_samp_factor << 4) | component.v_samp_factor));
        rest.push_back(static_cast<std::uint8_t>(component.quant_tbl_no));
    }
    if (info.restart_interval) {
        // DRI: marker, a length of 4, then the interval in MCUs.
        rest.insert(rest.end(), {0xFF, 0xDD, 0, 4});
        putUInt16(rest, info.restart_interval);
    }
    rest.insert(rest.end(), {0xFF, 0xDA});
    putUInt16(rest, static_cast<unsigned>(6 + 2 * info.comps_in_scan));
    rest.push_back(static_cast<std::uint8_t>(info.comps_in_scan));
    for (int i = 0; i < info.comps_in_scan; ++i) {
        const jpeg_component_info& component = *info.cur_comp_info[i];
        rest.push_back(static_cast<std::uint8_t>(component.component_id));
        rest.push_back(static_cast<std::uint8_t>((component.dc_tbl_no << 4) | component.ac_tbl_no));
    }
    // Spectral selection 0 to 63 with no successive approximation, so one scan carries every
    // coefficient.
    rest.insert(rest.end(), {0, 63, 0});
}

}  // namespace PlatformImage::JpegSegments
