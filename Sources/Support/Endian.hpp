// Numbers of 2, 3, 4 and 8 bytes loaded from a pointer in either byte order, for codec loops over
// spans the caller has already checked. Untrusted data of unknown length goes through ByteReader.
#pragma once
#include <cstdint>

namespace Endian {

// Written as shifts so they stay constexpr; g++ and clang turn each into one load (and a byte
// swap where the order differs from the machine's), so a hot loop pays nothing for them.
constexpr std::uint16_t loadBE16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}
constexpr std::uint32_t loadBE24(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[2];
}
constexpr std::uint32_t loadBE32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}
constexpr std::uint64_t loadBE64(const std::uint8_t* bytes) {
    return std::uint64_t{loadBE32(bytes)} << 32 | loadBE32(bytes + 4);
}

constexpr std::uint16_t loadLE16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[1] << 8 | bytes[0]);
}
constexpr std::uint32_t loadLE24(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[0];
}
constexpr std::uint32_t loadLE32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[0];
}
constexpr std::uint64_t loadLE64(const std::uint8_t* bytes) {
    return std::uint64_t{loadLE32(bytes + 4)} << 32 | loadLE32(bytes);
}

// The first byte of `value` (the most significant) at bytes[0].
constexpr void storeBE32(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}
// The least significant byte of `value` at bytes[0].
constexpr void storeLE32(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

// The same four bytes in the other order.
constexpr std::uint32_t swap32(std::uint32_t value) { return __builtin_bswap32(value); }

}  // namespace Endian
