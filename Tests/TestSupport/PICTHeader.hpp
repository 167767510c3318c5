// QuickDraw picture headers written byte by byte, and the files that hold them.
#pragma once
#include "TestSupport/FileBytes.hpp"

#include <cstddef>

namespace PICTHeader {

using TestSupport::Bytes;

struct Frame {
    int top = 0, left = 0, bottom = 0, right = 0;
};

// The size word and the frame, then the version opcodes: 0x11 0x01 for version 1 (12 bytes in
// all); for version 2 the version opcode 0x0011 0x02FF, the header opcode 0x0C00 and its first
// word -2 (18 bytes in all). Values are written as 16-bit big-endian words, cut to their low bits.
Bytes bytes(int version, int sizeWord, Frame frame);

// `picture` at `offset` in a file of `length` bytes, or just long enough to hold it; zeros elsewhere.
Bytes inFile(const Bytes& picture, std::size_t offset, std::size_t length);

}  // namespace PICTHeader
