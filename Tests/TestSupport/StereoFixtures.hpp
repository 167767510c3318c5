// Stereo JPEG files written byte by byte for the tests and the fuzzers' seeds: multi-picture
// indexes and stereo descriptors put into JPEG streams that the caller provides.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace StereoFixtures {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value)), bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void put32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A JPEG with a segment put right after its start-of-image marker.
inline Bytes withSegment(const Bytes& jpeg, std::uint8_t marker, const Bytes& payload) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                           static_cast<std::uint8_t>(payload.size() + 2)});
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// A little-endian multi-picture segment: "MPF", the byte-order header, then one directory of
// 12-byte entries (tag, type, count, value) and the next directory's offset; `tail` follows.
inline Bytes mpfSegment(const std::vector<std::array<std::uint32_t, 4>>& entries, std::uint32_t next, const Bytes& tail) {
    Bytes payload = {'M', 'P', 'F', 0, 'I', 'I', 0x2A, 0};
    put32(payload, 8);
    put16(payload, static_cast<std::uint16_t>(entries.size()));
    for (const auto& [tag, type, count, value] : entries) {
        put16(payload, static_cast<std::uint16_t>(tag)), put16(payload, static_cast<std::uint16_t>(type));
        put32(payload, count), put32(payload, value);
    }
    put32(payload, next);
    payload.insert(payload.end(), tail.begin(), tail.end());
    return payload;
}

// A multi-picture file of two disparity images, `left` then `right` (JPEG streams), whose
// individual numbers are given; 0 leaves a number out.
inline Bytes stereoPair(const Bytes& left, const Bytes& right, std::uint32_t firstNumber, std::uint32_t secondNumber) {
    Bytes second = right;
    if (secondNumber) second = withSegment(right, 0xE2, mpfSegment({{0xB101, 4, 1, secondNumber}}, 0, {}));

    // The first image's index: its directory (3 entries), the entries, then the attribute directory.
    const std::uint32_t directoryEnd = 8 + 2 + 3 * 12 + 4;
    const std::uint32_t entriesAt = directoryEnd;
    const std::uint32_t attributesAt = entriesAt + 32;
    Bytes tail;
    for (int image = 0; image < 2; ++image) {
        put32(tail, 0x020002), put32(tail, 0), put32(tail, 0), put32(tail, 0);
    }
    Bytes attributes;
    put16(attributes, firstNumber ? 1 : 0);
    if (firstNumber) put16(attributes, 0xB101), put16(attributes, 4), put32(attributes, 1), put32(attributes, firstNumber);
    put32(attributes, 0);
    tail.insert(tail.end(), attributes.begin(), attributes.end());
    auto segment = mpfSegment({{0xB000, 7, 4, 0x30303130}, {0xB001, 4, 1, 2}, {0xB002, 7, 32, entriesAt}},
                              attributesAt, tail);
    Bytes first = withSegment(left, 0xE2, segment);
    // The second entry's offset, from the byte-order header (after SOI, marker, length and "MPF").
    const std::uint32_t base = 2 + 4 + 4;
    const std::uint32_t secondOffset = static_cast<std::uint32_t>(first.size()) - base;
    const std::size_t secondEntry = base + entriesAt + 16 + 8;
    for (int i = 0; i < 4; ++i) first[secondEntry + i] = static_cast<std::uint8_t>(secondOffset >> (8 * i));
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A JPS descriptor: "_JPSJPS_", block length, then flags, layout and media type as its last bytes.
inline Bytes jpsDescriptor(std::uint8_t flags, std::uint8_t layout, std::uint16_t blockLength = 4) {
    return {'_', 'J', 'P', 'S', 'J', 'P', 'S', '_', static_cast<std::uint8_t>(blockLength >> 8),
            static_cast<std::uint8_t>(blockLength), 0, flags, layout, 1};
}

}  // namespace StereoFixtures
