// Four-character codes (file types, creators, atoms, boxes, codecs): four bytes read as one
// big-endian number, the first character in the most significant byte.
#pragma once
#include "Support/Endian.hpp"
#include <cstdint>
#include <string>

// The code of four characters, as written: fourCharCode("avc1") == 0x61766331.
constexpr std::uint32_t fourCharCode(const char (&text)[5]) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
                                   static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])};
    return Endian::loadBE32(bytes);
}

// The four bytes as Mac OS Roman text in UTF-8, from the most significant down; every byte gives a
// character ("raw " keeps its space, a zero byte gives a NUL).
std::string fourCharText(std::uint32_t code);
