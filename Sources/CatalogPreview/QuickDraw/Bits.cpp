/*
 * Implements the pixel helpers declared alongside: forcing alpha opaque, interleaving planes,
 * lifting shadows, turning floats into bytes and checking a YUV 4:2:0 picture's plane sizes. Each
 * works on its arguments or on a fresh copy and returns the result; none keeps state between
 * calls.
 */
#include "CatalogPreview/QuickDraw/Bits.hpp"

#include <algorithm>
#include <cassert>

namespace QuickDraw {

std::vector<std::uint8_t> makeAlphaOpaque(std::vector<std::uint8_t> argb) {
    // The loop tests only at < size, so a trailing group shorter than 4 bytes still gets its first
    // byte set: with 6 bytes, bytes 0 and 4 become 255.
    for (std::size_t at = 0; at < argb.size(); at += 4) argb[at] = 255;
    return argb;
}

std::vector<std::uint8_t> interleave(const std::vector<std::uint8_t>& planar, std::size_t components) {
    assert(components > 0 && "interleave of zero planes");
    // Integer division drops the remainder: 10 bytes in 3 components give planes of 3 bytes, and
    // byte 9 is never read.
    std::size_t planeLength = planar.size() / components;
    std::vector<std::uint8_t> out(planeLength * components);
    for (std::size_t plane = 0; plane < components; ++plane) {
        const std::uint8_t* source = planar.data() + plane * planeLength;
        for (std::size_t i = 0; i < planeLength; ++i) out[i * components + plane] = source[i];
    }
    return out;
}

std::array<RGB8, 4> toRGB8(const std::array<std::uint8_t, 4>& r, const std::array<std::uint8_t, 4>& g,
                           const std::array<std::uint8_t, 4>& b) {
    return {RGB8{r[0], g[0], b[0]}, RGB8{r[1], g[1], b[1]}, RGB8{r[2], g[2], b[2]}, RGB8{r[3], g[3], b[3]}};
}

std::vector<std::uint8_t> boostShadowsSelective(std::span<const std::uint8_t> bytes, float strength,
                                                std::uint8_t threshold) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    const float limit = threshold;
    for (auto& byte : out) {
        if (byte >= threshold) continue;
        const float sample = byte;
        // The lift shrinks to nothing as a byte nears the threshold; with threshold 64 and
        // strength 1, byte 16 gives 16 × (1 + 0.75) = 28. A threshold of 0 skips every byte, so
        // the division never runs.
        const float boosted = sample * (1.0f + strength * (1.0f - sample / limit));
        // A negative strength can darken; the result stays a byte either way.
        byte = static_cast<std::uint8_t>(std::clamp(std::min(limit, boosted), 0.0f, 255.0f));
    }
    return out;
}

std::uint8_t normalizedBytes(float value) {
    const float scaled = value * 255.0f;
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 255.0f) return 255;
    // 0.5 scales to 127.5 and truncates to 127.
    return static_cast<std::uint8_t>(scaled);
}

bool YUV420Image::hasWholePlanes() const {
    // Sizes past 2^31 on a side are refused before any multiplication could overflow.
    if (width < 0 || height < 0 || width > (1ll << 31) || height > (1ll << 31)) return false;
    const auto luma = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // Odd sides round the chroma planes down: a 5 × 3 picture needs 15 luma bytes and 2 × 1 = 2
    // bytes in each chroma plane.
    const auto chroma = static_cast<std::uint64_t>(width / 2) * static_cast<std::uint64_t>(height / 2);
    return yPlane.size() >= luma && uPlane.size() >= chroma && vPlane.size() >= chroma;
}

std::string YUV420Image::description() const {
    return "YUV420Image, w: " + std::to_string(width) + ", h: " + std::to_string(height);
}

}  // namespace QuickDraw
