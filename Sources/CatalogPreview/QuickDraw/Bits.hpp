// Small pixel records and helpers shared by the picture's own pixmaps and the legacy codecs, and the
// planar YUV 4:2:0 picture that a codec may hand to the platform for conversion.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace QuickDraw {

// One 24-bit pixel: red, green, blue.
struct RGB8 {
    std::uint8_t r = 0, g = 0, b = 0;
    friend constexpr bool operator==(RGB8, RGB8) = default;
};

}  // namespace QuickDraw

template <>
struct std::hash<QuickDraw::RGB8> {
    std::size_t operator()(QuickDraw::RGB8 pixel) const noexcept {
        return std::hash<std::uint32_t>{}(std::uint32_t{pixel.r} << 16 | std::uint32_t{pixel.g} << 8 | pixel.b);
    }
};

namespace QuickDraw {

// A 16-bit pixel: alpha bit, then five bits each of red, green and blue.
struct ARGB555 {
    std::uint16_t rawValue = 0;
    friend constexpr bool operator==(ARGB555, ARGB555) = default;
};

// Sets the alpha byte of every 4-byte ARGB pixel (offsets 0, 4, 8 …) to 255; nothing else changes.
std::vector<std::uint8_t> makeAlphaOpaque(std::vector<std::uint8_t> argb);

// Equal planes one after another to interleaved samples: the first byte of each plane in plane
// order, then the second, and so on; a remainder that does not fill every plane is dropped.
std::vector<std::uint8_t> interleave(const std::vector<std::uint8_t>& planar, std::size_t components);

// Four pixels from four red, four green and four blue samples: pixel i takes sample i of each.
std::array<RGB8, 4> toRGB8(const std::array<std::uint8_t, 4>& r, const std::array<std::uint8_t, 4>& g,
                           const std::array<std::uint8_t, 4>& b);

// Lifts dark samples: each byte below `threshold` is multiplied by 1 + strength × (1 − byte ÷ threshold)
// in single precision, truncated, and kept at or below the threshold; bytes at or above it stay.
std::vector<std::uint8_t> boostShadowsSelective(std::span<const std::uint8_t> bytes, float strength,
                                                std::uint8_t threshold);

// A component in 0 … 1 as a byte: times 255, truncated toward zero, clamped to 0 … 255 (NaN gives 0).
std::uint8_t normalizedBytes(float value);

// A picture as three planes: width × height luma bytes, then (width ÷ 2) × (height ÷ 2) bytes each of
// U and V, rows top first. A decoder fills it; the platform converts it to a picture.
struct YUV420Image {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> yPlane;
    std::vector<std::uint8_t> uPlane;
    std::vector<std::uint8_t> vPlane;

    // Whether the size is not negative and each plane holds at least the bytes the size asks of it:
    // check this before reading the planes.
    bool hasWholePlanes() const;
    // "YUV420Image, w: " width ", h: " height.
    std::string description() const;
};

}  // namespace QuickDraw
