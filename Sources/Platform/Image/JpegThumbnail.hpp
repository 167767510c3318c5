// Private to the picture layer: JPEG thumbnails decoded by libjpeg from ranged reads of the file, at the
// smallest of its DCT scales that still covers the size asked for.
#pragma once
#include "Platform/Image/HeifBoxes.hpp"
#include "Platform/Image/Picture.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace PlatformImage::JpegThumbnail {

using ReadAt = HeifBoxes::ReadAt;

// The most memory libjpeg may take for one decode.
constexpr long maxDecoderMemory = 768L << 20;

// A decoded picture whose pixels are in the buffer the caller handed over: packed rows from its
// start, width x components bytes each.
struct Decoded {
    int width = 0, height = 0;
    PixelFormat format;              // 8-bit gray or RGB
    std::vector<std::uint8_t> icc;   // the embedded profile
    bool truncated = false;  // the data ended before the last scan line (the rest is gray)
    bool split = false;      // decoded in runs of rows on several threads
};

// Whether a large scan may be split across threads; the pixels are the same either way.
enum class Road {
    automatic,  // split scans large enough to gain from it
    onePass,    // never split
    split,      // split whenever the picture allows, whatever its size
};

// The picture scaled by 1/1, 1/2, 1/4 or 1/8 so that its long side is still at least `target`,
// written into `pixels`, which grows when it is too small and never shrinks (a caller may keep it
// from one picture to the next, so that its pages are not zeroed and faulted in each time).
// Nothing for pictures this road does not take (CMYK, sizes past the caps) or data libjpeg
// refuses; the caller then takes the general road.
// `read` gives up to the bytes asked at an offset of the data, which is `length` bytes long; it
// may be called from several threads at once.
std::optional<Decoded> decode(const ReadAt& read, std::uint64_t length, int target, std::vector<std::uint8_t>& pixels,
                              Road road = Road::automatic);

}  // namespace PlatformImage::JpegThumbnail
