// QuickDraw's PackBits run-length decoding, in units of one or two bytes.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QuickDraw {

struct PackbitError {
    enum class Kind { mismatchedLength, outOfBoundRunStart, outOfBoundRunEnd, emptySlice };
    Kind kind;
    std::int64_t first = 0;          // expectedLength, start or end
    std::int64_t second = 0;         // actualLength or dataSize
    std::vector<std::uint8_t> data;  // outOfBoundRunEnd: the input from the run's first data byte
    std::string description() const;
};

// Each signed header byte h is followed by h + 1 literal units (h ≥ 0) or by one unit written
// 1 − h times (h < 0). Indices in the errors are those of the slice. With checkSize the output
// must be exactly unpackedSize bytes.
Result<std::vector<std::uint8_t>, PackbitError> decompressPackBit(ByteSlice data, std::size_t unpackedSize,
                                                                  std::size_t byteNum, bool checkSize);

// The walk of decompressPackBit without its output: the unpacked length, or the same error. Large
// pictures are checked this way when read and unpacked row by row only when drawn.
Result<std::size_t, PackbitError> measurePackBit(ByteSlice data, std::size_t byteNum);
// Unpacks bytes that measurePackBit accepted into `out`, which holds at least the length it gave.
void unpackPackBit(std::span<const std::uint8_t> bytes, std::size_t byteNum, std::uint8_t* out);

}  // namespace QuickDraw
