// The region of a picture that a decode request asks for: checked, sized for decoding and cut out.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <optional>

namespace ThumbnailCrop {

// A region of the unit square, from the picture's top-left corner.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// The largest side a crop makes the decoders produce, however small the region: it bounds memory.
constexpr std::int64_t largestEdge = 8192;
// The thinnest region side that still enlarges the decode; thinner regions count as this.
constexpr double thinnestFraction = 0.001;

// The region clamped into the picture; nothing for a missing region, a non-finite value or one
// without area inside the picture.
std::optional<Rect> clamped(const std::optional<CropRect>& crop);

// The long side at which to decode so that the region still fills maxPixel: maxPixel divided by
// the region's smaller side, rounded up, never less than maxPixel and never past largestEdge.
std::int64_t decodeEdge(std::int64_t maxPixel, const Rect& crop);

// The region cut out of the picture (always at least one pixel each way), shrunk to maxPixel on
// its long side. Fails with noImage when the cut-out cannot be redrawn.
Result<PlatformImage::Picture, DecodeError> crop(const PlatformImage::Picture& picture, const Rect& rect,
                                                 std::int64_t maxPixel);

// The picture scaled down to maxPixel on its long side, in 8 bits per component; a picture that is
// small enough (or a maxPixel of 0 or less) is returned as it is.
Result<PlatformImage::Picture, DecodeError> shrunk(const PlatformImage::Picture& picture, std::int64_t maxPixel);

}  // namespace ThumbnailCrop
