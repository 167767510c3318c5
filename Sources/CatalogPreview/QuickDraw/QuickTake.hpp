// Pictures of the QuickTake 100 camera ("qktk"): a bit stream of 4-bit and 2-bit steps from predicted
// samples, decoded into a mosaic of colour samples and turned into a planar YUV 4:2:0 picture, which
// the platform converts to RGB when the picture is drawn.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

#include <optional>

namespace QuickDraw {

struct QuickTakeError : CodecError {
    // The bit stream ended before every code was read.
    static QuickTakeError bitReadFailed() { return {{"bitReadFailed", {}}}; }
};

// Accepts even, positive sizes, and sizes with a zero side (an empty picture, the stream unread).
// Fails with corruptPayload("QuickTake picture of W × H") for any other size, and with bitReadFailed
// when the stream (from byte 12 on) ends before every code is read.
Result<YUV420Image, PictureError> decodeQuickTake(const CodecInput& input);

// The mosaic of samples in 0 … 1, height × width, row by row; fails with bitReadFailed.
Result<std::vector<float>, PictureError> quickTake100Decode(std::span<const std::uint8_t> bitStream, std::int64_t width,
                                                            std::int64_t height);
// Each 2 × 2 block of the mosaic (top-left e, top-right f, bottom-left g, bottom-right h) to its four
// luma samples and one U and one V sample; the luma plane's shadows are lifted at the end. A pair of
// zero samples counts as black rather than as no number.
YUV420Image convertCMYGToYuv(std::span<const float> cmyg, std::int64_t width, std::int64_t height);

// A planar picture as 24-bit RGB pixels, converted by the platform; nothing when it cannot be (an
// empty or oversized picture, or planes shorter than its size).
std::optional<CodecImage> yuv420Pixels(const YUV420Image& picture);

}  // namespace QuickDraw
