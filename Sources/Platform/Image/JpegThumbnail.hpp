// Private to the picture layer: JPEG thumbnails decoded by libjpeg straight from memory, at the
// smallest of its DCT scales that still covers the size asked for.
#pragma once
#include "Platform/Image/Picture.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace PlatformImage::JpegThumbnail {

// The most memory libjpeg may take for one decode.
constexpr long maxDecoderMemory = 768L << 20;

struct Decoded {
    Picture picture;   // 8-bit gray or RGB, its embedded profile attached
    bool truncated = false;  // the data ended before the last scan line (the rest is gray)
};

// The picture scaled by 1/1, 1/2, 1/4 or 1/8 so that its long side is still at least `target`.
// Nothing for pictures this road does not take (CMYK, sizes past the caps) or data libjpeg
// refuses; the caller then takes the general road.
std::optional<Decoded> decode(std::span<const std::uint8_t> bytes, int target);

}  // namespace PlatformImage::JpegThumbnail
