/*
 * Hands a DV or H.263 frame to the platform video decoder. It builds a format description from the
 * codec type and the stated size, decodes the data against it, and wraps the returned rows with
 * the input's size. Either platform failure is passed on as the decode's failure.
 */
#include "CatalogPreview/QuickDraw/DV.hpp"

#include "Platform/Media/VideoDecoder.hpp"

#include <algorithm>
#include <climits>

namespace QuickDraw {

Result<CodecImage, PictureError> decodeDV(const CodecInput& input) {
    // The format description keeps the stated size as 32-bit numbers, as the platform takes it.
    const auto side = [](FixedPoint size) {
        // Whole pixels beyond 32 bits are pinned to the nearest int limit rather than wrapped.
        return static_cast<int>(std::clamp<std::int64_t>(wholePixels(size), INT32_MIN, INT32_MAX));
    };
    auto format = Media::makeFormatDescription(input.codecType.rawValue, side(input.dimensions.dh), side(input.dimensions.dv));
    if (!format) return fail(format.error());
    auto frame = Media::decodeFrame(format.value(), input.data);
    if (!frame) return fail(frame.error());
    CodecImage image;
    // The row stride comes from the decoder, not from the width, since the platform may pad its
    // rows.
    image.meta = PixMapMetadata{input.dimensions, static_cast<std::int64_t>(frame.value().rowBytes), 8, 24, nullptr,
                                "Video " + input.codecType.description() + "} "};
    image.pixels = std::move(frame.value().pixels);
    return image;
}

}  // namespace QuickDraw
