// Encodes pictures as WebP files through libwebp's simple encoding interface.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <vector>

namespace WebPEncoder {

// A lossy WebP file at libwebp's quality factor, handed over unchanged: a quality outside 0 to
// 100, or a side of 16384 pixels or more, is refused by the library and fails with encodeFailed.
// Colours reach the encoder in sRGB with straight alpha, so half-transparent pixels keep their colour.
Result<std::vector<std::uint8_t>, DecodeError> encode(const PlatformImage::Picture& picture, float quality);

// A lossless WebP file of the same pixels.
Result<std::vector<std::uint8_t>, DecodeError> encodeLossless(const PlatformImage::Picture& picture);

}  // namespace WebPEncoder
