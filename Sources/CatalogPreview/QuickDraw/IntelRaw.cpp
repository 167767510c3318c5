/*
 * Converts a YVU9 frame into 24-bit red, green, blue rows. It pads the stated size to whole 4 × 4
 * blocks and checks that the data holds all three planes. Then, for each pixel, it pairs the
 * pixel's luma sample with the V and U samples of its block and writes three clamped bytes. The
 * image takes the padded size, so it can be up to three pixels wider and taller than the stated
 * one.
 */
#include "CatalogPreview/QuickDraw/IntelRaw.hpp"

#include <algorithm>

namespace QuickDraw {

namespace {
// Rounds up to a multiple of 4 (10 gives 12, 12 stays 12). A size of -7 gives -4, which the check
// below refuses.
std::int64_t padded(FixedPoint size) { return 4 * ((wholePixels(size) + 3) / 4); }

std::uint8_t component(double value) {
    // Truncates toward zero before clamping. 1.2 gives 306, then 255, and -0.1 gives -25, then 0.
    return static_cast<std::uint8_t>(std::clamp<double>(static_cast<double>(static_cast<std::int64_t>(value * 255)), 0, 255));
}
}  // namespace

Result<CodecImage, PictureError> decodeIntelRaw(const CodecInput& input) {
    const std::int64_t width = padded(input.dimensions.dh), height = padded(input.dimensions.dv);
    // One chroma sample per 4 × 4 block. At 12 × 8 that is 96 luma bytes and 6 each of V and U, so
    // 108 bytes are needed.
    const std::int64_t luma = width * height, chroma = (width / 4) * (height / 4);
    const auto size = static_cast<std::int64_t>(input.data.size());
    // Only the three planes are read, so any bytes after them are ignored.
    if (height < 0 || width < 0 || luma < 0 || chroma < 0 || size < luma + 2 * chroma) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::corruptPayload,
                                             "Intel Raw planes of " + std::to_string(luma) + " + 2 × " +
                                                 std::to_string(chroma) + " bytes in " + std::to_string(size)));
    }
    QD_TRY(checkCodecBuffer("Intel Raw", static_cast<std::uint64_t>(luma), static_cast<std::uint64_t>(luma) * 3,
                            input.data.size(), 3));
    ByteReader reader(input.data);
    auto planes = reader.readBytes(static_cast<std::size_t>(luma + 2 * chroma));
    if (!planes) return fail(codecReadFailure(planes.error()));
    const auto y = planes.value().first(static_cast<std::size_t>(luma));
    const auto v = planes.value().subspan(static_cast<std::size_t>(luma), static_cast<std::size_t>(chroma));
    const auto u = planes.value().subspan(static_cast<std::size_t>(luma + chroma), static_cast<std::size_t>(chroma));

    CodecImage image;
    image.meta = PixMapMetadata{{FixedPoint::whole(width), FixedPoint::whole(height)}, 3 * width, 8, 24, nullptr,
                                "Intel Raw "};
    image.pixels.reserve(static_cast<std::size_t>(luma) * 3);
    for (std::int64_t r = 0; r < height; ++r) {
        for (std::int64_t c = 0; c < width; ++c) {
            // The chroma index is the pixel's block. With width 12, row 5 and column 9 give (5 /
            // 4) × 3 + 9 / 4 = 5.
            const auto at = static_cast<std::size_t>((r / 4) * (width / 4) + c / 4);
            const double yy = y[static_cast<std::size_t>(r * width + c)] / 255.0;
            // Chroma is centred on zero, so a byte of 128 adds almost nothing.
            const double vv = v[at] / 255.0 - 0.5, uu = u[at] / 255.0 - 0.5;
            // Red takes only V and blue only U, while green takes both with negative weights.
            image.pixels.push_back(component(yy + vv * 1.370705));
            image.pixels.push_back(component(yy + vv * -0.698001 + uu * -0.337633));
            image.pixels.push_back(component(yy + uu * 1.732446));
        }
    }
    return image;
}

}  // namespace QuickDraw
