// Private to the analyses (keywords, feature prints, signatures): a decoded picture as the 8-bit
// premultiplied sRGB bitmap the analyses draw and measure.
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Vision/Bitmap.hpp"

namespace AnalysisBitmap {

inline PlatformVision::Bitmap of(const PlatformImage::Picture& picture) {
    PlatformVision::Bitmap bitmap;
    if (picture.width() < 1 || picture.height() < 1) return bitmap;
    bitmap.width = picture.width();
    bitmap.height = picture.height();
    bitmap.rgba = PlatformImage::rgba8(picture, PlatformImage::Alpha::premultiplied);
    return bitmap;
}

}  // namespace AnalysisBitmap
