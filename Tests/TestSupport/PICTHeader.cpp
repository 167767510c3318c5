/*
 * Assembles QuickDraw picture headers byte by byte and places them in zero-filled file images.
 */
#include "TestSupport/PICTHeader.hpp"

#include <algorithm>

namespace PICTHeader {

namespace {

void put16(Bytes& bytes, std::size_t at, int value) {
    // Big-endian, keeping only the low 16 bits: -2 is written as 0xFF 0xFE.
    bytes[at] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

Bytes bytes(int version, int sizeWord, Frame frame) {
    Bytes bytes(version == 1 ? 12 : 18, 0);
    put16(bytes, 0, sizeWord);
    put16(bytes, 2, frame.top);
    put16(bytes, 4, frame.left);
    put16(bytes, 6, frame.bottom);
    put16(bytes, 8, frame.right);
    if (version == 1) {
        bytes[10] = 0x11;
        bytes[11] = 0x01;
    } else {
        const Bytes opcodes{0x00, 0x11, 0x02, 0xFF, 0x0C, 0x00, 0xFF, 0xFE};
        std::copy(opcodes.begin(), opcodes.end(), bytes.begin() + 10);
    }
    return bytes;
}

Bytes inFile(const Bytes& picture, std::size_t offset, std::size_t length) {
    // The file grows beyond length when the picture would overrun it, e.g. a 12-byte picture at
    // offset 100 with length 50 gives 112 bytes.
    Bytes bytes(std::max(length, offset + picture.size()), 0);
    std::copy(picture.begin(), picture.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return bytes;
}

}  // namespace PICTHeader
