// The Targa codec ("tga "): a Truevision Targa file body (an 18-byte little-endian header, an image
// ID, an optional colour map, then raw or run-length packed pixels), colour-mapped, true-colour or
// grey. Rows come out top first whatever the file's origin, and pixels in the order the renderer
// reads them: red, green, blue at 24 bits, alpha, red, green, blue at 32, big-endian 1-5-5-5 at 16.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

Result<CodecImage, PictureError> decodeTarga(const CodecInput& input);

// Targa run-length packets of `byteNum`-byte pixels until `maxSize` bytes are out or the data ends;
// the last packet is not cut. Also answers the position after the last packet read.
struct TargaPackets {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
};
Result<TargaPackets, PackbitError> decompressPackbitTarga(std::span<const std::uint8_t> data, std::size_t maxSize,
                                                          std::size_t byteNum);

}  // namespace QuickDraw
