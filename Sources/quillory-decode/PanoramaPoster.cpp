/*
 * Scales a poster picture down so its longer side fits a pixel limit, making it opaque 8-bit sRGB
 * before resizing; a picture already within the limit comes back as it was.
 */
#include "PanoramaPoster.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureTransform.hpp"

#include <algorithm>
#include <cmath>

namespace PanoramaPoster {

Result<PlatformImage::Picture, DecodeError> render(const Geometry&, const std::vector<PlatformImage::Picture>&) {
    return fail(DecodeError::noImage);
}

Result<PlatformImage::Picture, DecodeError> scaled(const PlatformImage::Picture& picture, std::int64_t maxPixel) {
    const int longSide = std::max(picture.width(), picture.height());
    // An 800x600 picture with maxPixel 1000 returns here unchanged, still in its own format and
    // alpha.
    if (longSide <= maxPixel) return picture;
    if (maxPixel < 1 || longSide < 1) return fail(DecodeError::noImage);
    const auto [width, height] = PlatformImage::fitLongSide(picture.width(), picture.height(), static_cast<double>(maxPixel));
    PlatformImage::Picture opaque = PlatformImage::toSRGB8(picture, PlatformImage::Alpha::none);
    return PlatformImage::resized(opaque, static_cast<int>(width), static_cast<int>(height));
}

}  // namespace PanoramaPoster
