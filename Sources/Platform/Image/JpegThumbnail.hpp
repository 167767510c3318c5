// Private to the picture layer: JPEG thumbnails decoded by libjpeg from ranged reads of the file, at the
// smallest of its DCT scales that still covers the size asked for.
#pragma once
#include "Platform/Image/HeifBoxes.hpp"
#include "Platform/Image/Picture.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace PlatformImage::JpegThumbnail {

using ReadAt = HeifBoxes::ReadAt;

// The most memory libjpeg may take for one decode.
constexpr long maxDecoderMemory = 768L << 20;

struct Decoded {
    Picture picture;   // 8-bit gray or RGB, its embedded profile attached
    bool truncated = false;  // the data ended before the last scan line (the rest is gray)
};

// The picture scaled by 1/1, 1/2, 1/4 or 1/8 so that its long side is still at least `target`.
// Nothing for pictures this road does not take (CMYK, sizes past the caps) or data libjpeg
// refuses; the caller then takes the general road.
// `read` gives up to the bytes asked at an offset of the data, which is `length` bytes long.
std::optional<Decoded> decode(const ReadAt& read, std::uint64_t length, int target);

}  // namespace PlatformImage::JpegThumbnail
