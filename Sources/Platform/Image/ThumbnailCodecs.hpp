// WebP and JPEG bytes decoded straight to about the size a thumbnail is drawn at, by their own
// libraries' scaling, without the general picture road: nothing is kept between calls, so any
// number of threads may decode at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace PlatformImage::ThumbnailCodecs {

// Premultiplied 8-bit RGBA rows, top row first, tightly packed.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

bool isWebP(std::span<const std::uint8_t> bytes);
bool isJpeg(std::span<const std::uint8_t> bytes);

// What a caller lets one WebP take: libwebp decodes a lossless picture (and the alpha plane of a
// lossy one) whole at its stored size before it scales, and spends time on every stored pixel
// whatever the scale, so pictures with more stored pixels than this go elsewhere.
struct WebPLimits {
    std::int64_t maxPixels = 0;
};

// A still WebP fitted within side x side pixels (never enlarged), scaled by its decoder while it
// decodes. Nothing for an animation, a picture past the limits (learnt from its header, before
// anything is decoded) or bytes the decoder refuses.
std::optional<Pixels> decodeWebP(std::span<const std::uint8_t> bytes, int side, const WebPLimits& limits);

// What a caller lets one JPEG take: pictures with a longer stored side go elsewhere, and libjpeg's
// own buffers (a progressive file's coefficients) past `maxMemory` bytes fail the decode.
struct JpegLimits {
    int maxSide = 0;
    long maxMemory = 0;
};

// A gray or three-component colour JPEG at the smallest of libjpeg's fast scales (1/1, 1/2, 1/4,
// 1/8) whose long side still reaches `side` or its stored size, in sRGB with its embedded profile
// applied. A file cut short comes as far as it goes, the rest gray. Nothing for CMYK, sides past
// the limits, or bytes libjpeg refuses.
std::optional<Pixels> decodeJpeg(std::span<const std::uint8_t> bytes, int side, const JpegLimits& limits);

}  // namespace PlatformImage::ThumbnailCodecs
