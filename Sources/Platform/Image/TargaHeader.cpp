/*
 * Reads the fixed 18-byte Targa header little-endian and judges from its type, depth, colour map
 * and descriptor fields which pictures the system loaders accept. read must succeed first; the
 * other functions only test fields of the header it returns.
 */
#include "Platform/Image/TargaHeader.hpp"

#include "Support/ByteReader.hpp"

namespace TargaHeader {
namespace {

// Types 1 and 9 are colour-mapped pictures, stored plain or run-length coded.
bool mapped(const Header& header) { return header.imageType == 1 || header.imageType == 9; }

}  // namespace

std::optional<Header> read(std::span<const std::uint8_t> head) {
    ByteCursor cursor(head, ByteOrder::little);
    Header header;
    cursor.u8();  // the length of its identifying text
    header.mapType = cursor.u8();
    header.imageType = cursor.u8();
    // Skips the map's first index and its length.
    cursor.skip(4);
    header.mapEntryBits = cursor.u8();
    // Skips the x and y origins.
    cursor.skip(4);
    header.width = cursor.u16();
    header.height = cursor.u16();
    header.bits = cursor.u8();
    header.descriptor = cursor.u8();
    // A head shorter than 18 bytes leaves the cursor failed, so no header is returned.
    if (!cursor.ok()) return std::nullopt;
    return header;
}

bool drawnBySystemLoaders(const Header& header) {
    const bool trueColour = header.imageType == 2 || header.imageType == 10,
               gray = header.imageType == 3 || header.imageType == 11;
    const std::uint8_t entry = header.mapEntryBits;
    if (mapped(header) && (header.mapType == 0 || header.bits != 8 || (entry != 15 && entry != 16 && entry != 24 && entry != 32)))
        return false;
    if (trueColour && header.bits != 16 && header.bits != 24 && header.bits != 32) return false;
    if (gray && header.bits != 8 && header.bits != 16) return false;
    // The top two descriptor bits mark interleaved rows, which are refused.
    if ((!mapped(header) && !trueColour && !gray) || (header.descriptor & 0xC0) != 0) return false;
    return header.width > 0 && header.height > 0;
}

bool fifteenBitTrueColour(const Header& header) {
    return (header.imageType == 2 || header.imageType == 10) && header.bits == 15;
}

// Widened to 64 bits before multiplying; 65535 x 65535 x 8 would overflow 32. For example, 640 x
// 480 gives 2,457,600 bytes.
std::uint64_t catchAllBytes(const Header& header) { return std::uint64_t{header.width} * header.height * 8; }

bool drawnWithAlpha(const Header& header) {
    return mapped(header) ? header.mapEntryBits == 32 : header.bits == 16 || header.bits == 32;
}

}  // namespace TargaHeader
