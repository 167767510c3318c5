#include "Decoding/PanoramaPoster.hpp"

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
    if (longSide <= maxPixel) return picture;
    if (maxPixel < 1 || longSide < 1) return fail(DecodeError::noImage);
    const double scale = static_cast<double>(maxPixel) / longSide;
    const int width = std::max(1, static_cast<int>(std::lround(scale * picture.width())));
    const int height = std::max(1, static_cast<int>(std::lround(scale * picture.height())));
    PlatformImage::Picture opaque = PlatformImage::toSRGB8(picture, PlatformImage::Alpha::none);
    return PlatformImage::resized(opaque, width, height);
}

}  // namespace PanoramaPoster
