#include "ThumbnailCrop.hpp"


#include "Platform/Image/PictureTransform.hpp"

#include <algorithm>
#include <cmath>

namespace ThumbnailCrop {

using PlatformImage::Picture;

std::optional<Rect> clamped(const std::optional<CropRect>& crop) {
    if (!crop) return std::nullopt;
    if (!std::isfinite(crop->x) || !std::isfinite(crop->y) || !std::isfinite(crop->width) ||
        !std::isfinite(crop->height))
        return std::nullopt;
    const double left = std::clamp(crop->x, 0.0, 1.0);
    const double top = std::clamp(crop->y, 0.0, 1.0);
    const double right = std::min(crop->x + crop->width, 1.0);
    const double bottom = std::min(crop->y + crop->height, 1.0);
    // Sums of finite values may still overflow to infinity; min() has already cut them to 1.
    if (!(right > 0) || !(bottom > 0) || !(right > left) || !(bottom > top)) return std::nullopt;
    return Rect{left, top, right - left, bottom - top};
}

std::int64_t decodeEdge(std::int64_t maxPixel, const Rect& crop) {
    const double side = std::max(std::min(crop.width, crop.height), thinnestFraction);
    const double enlarged = std::ceil(static_cast<double>(maxPixel) / side);
    // Compared as doubles first, so an enormous maxPixel cannot overflow the conversion.
    const double edge = std::min(std::max(static_cast<double>(maxPixel), enlarged), static_cast<double>(largestEdge));
    return static_cast<std::int64_t>(edge);
}

Result<Picture, DecodeError> crop(const Picture& picture, const Rect& rect, std::int64_t maxPixel) {
    const int width = picture.width(), height = picture.height();
    if (width < 1 || height < 1) return fail(DecodeError::noImage);
    // The region is clamped to the unit square, so every product below lies within the picture.
    const int left = std::clamp(static_cast<int>(std::floor(rect.x * width)), 0, width - 1);
    const int top = std::clamp(static_cast<int>(std::floor(rect.y * height)), 0, height - 1);
    const int right = std::max(static_cast<int>(std::ceil((rect.x + rect.width) * width)), left + 1);
    const int bottom = std::max(static_cast<int>(std::ceil((rect.y + rect.height) * height)), top + 1);
    Picture cut = PlatformImage::cropped(picture, left, top, std::min(right, width) - left,
                                         std::min(bottom, height) - top);
    return shrunk(cut, maxPixel);
}

Result<Picture, DecodeError> shrunk(const Picture& picture, std::int64_t maxPixel) {
    const int longSide = std::max(picture.width(), picture.height());
    if (maxPixel <= 0 || longSide <= maxPixel) return picture;
    const auto [width, height] = PlatformImage::fitLongSide(picture.width(), picture.height(), static_cast<double>(maxPixel));
    // Redrawn in 8 bits: opaque pictures stay opaque, others become premultiplied.
    const Picture redrawn = PlatformImage::uprightInEightBits(picture, 1);
    return PlatformImage::resized(redrawn, static_cast<int>(width), static_cast<int>(height));
}

}  // namespace ThumbnailCrop
