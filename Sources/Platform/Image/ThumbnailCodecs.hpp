// WebP and JPEG bytes decoded straight to about the size a thumbnail is drawn at, by their own
// libraries' scaling, without the general picture road: nothing is kept between calls, so any
// number of threads may decode at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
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

// A WebP's stored size (its canvas, for an animation) as its header gives it; nothing for bytes
// that are not a WebP or whose header libwebp refuses.
std::optional<std::pair<int, int>> webpSize(std::span<const std::uint8_t> bytes);

// What a caller lets one WebP take. libwebp holds a lossless picture whole at its stored size
// before it scales (four bytes a pixel), and the alpha plane of a lossy one too (one byte a pixel,
// and four more while a compressed plane is unpacked), so such pictures with more stored pixels
// than this go elsewhere. A lossy picture without alpha is decoded a few rows at a time straight
// into its scaled size: taken at any size.
struct WebPLimits {
    std::int64_t maxPixels = 0;
};

// Asked between steps of a decode: true ends it, and the decode gives nothing.
using Stop = std::function<bool()>;

// A still WebP fitted within side x side pixels (never enlarged), scaled by its decoder while it
// decodes. The bytes are handed over a few kilobytes at a time, and `stop` is asked before each
// step: a lossy picture of 16383 x 16383 is a second's work. Nothing for an animation, a picture
// past the limits (learnt from its header, before anything is decoded), a decode stopped, or
// bytes the decoder refuses.
std::optional<Pixels> decodeWebP(std::span<const std::uint8_t> bytes, int side, const WebPLimits& limits,
                                 const Stop& stop = {});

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
