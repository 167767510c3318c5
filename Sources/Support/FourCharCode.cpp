/*
 * Stores the code big-endian and decodes its four bytes as Mac OS Roman.
 */
#include "Support/FourCharCode.hpp"

#include "Support/MacRoman.hpp"

std::string fourCharText(std::uint32_t code) {
    std::uint8_t bytes[4];
    Endian::storeBE32(bytes, code);
    return MacRoman::decode(bytes);
}
