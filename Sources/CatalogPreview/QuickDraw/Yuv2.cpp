/*
 * Converts packed 4:2:2 YUV bytes to 24-bit RGB: each group's U and V, read as signed bytes and
 * divided by 255, are shared by its two luma samples.
 */
#include "CatalogPreview/QuickDraw/Yuv2.hpp"

#include <algorithm>

namespace QuickDraw {

namespace {
std::uint8_t component(double value) {
    // Scales 0 to 1 up to 0 to 255, truncating and clamping: 1.2 gives 306, kept at 255; -0.1
    // gives 0.
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(value * 255), 0, 255));
}
}  // namespace

std::vector<std::uint8_t> convertYuv2Data(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    out.reserve(data.size() / 4 * 6);
    // Comparing what is left, rather than at + 4 with the size, cannot overflow.
    for (std::size_t at = 0; data.size() - at >= 4; at += 4) {
        const double u = static_cast<std::int8_t>(data[at + 1]) / 255.0, v = static_cast<std::int8_t>(data[at + 3]) / 255.0;
        for (const std::uint8_t luma : {data[at], data[at + 2]}) {
            const double y = luma / 255.0;
            out.push_back(component(y + v * 1.370705));
            out.push_back(component(y - v * 0.698001 - u * 0.337633));
            out.push_back(component(y + u * 1.732446));
        }
    }
    return out;
}

Result<CodecImage, PictureError> decodeYuv2(const CodecInput& input) {
    CodecImage image;
    image.meta = convertedImageMeta(3 * wholePixels(input.dimensions.dh), 8, 24, input.dimensions, nullptr);
    image.pixels = convertYuv2Data(input.data);
    return image;
}

}  // namespace QuickDraw
