/*
 * Converts VisionFixtures bitmaps into PlatformImage pictures; plainPicture draws a one-colour
 * bitmap and hands it to pictureOf.
 */
#include "TestSupport/AnalysisFixtures.hpp"

#include "TestSupport/VisionFixtures.hpp"

namespace AnalysisFixtures {

PlatformImage::Picture pictureOf(const PlatformVision::Bitmap& bitmap) {
    PlatformImage::PixelFormat format{PlatformImage::ColorModel::rgb, PlatformImage::Sample::uint8,
                                      PlatformImage::Alpha::straight};
    // The row stride is width × 4, so each row of bitmap.rgba is taken to be exactly width RGBA
    // pixels with no padding.
    return PlatformImage::Picture::make(bitmap.width, bitmap.height, format, static_cast<std::size_t>(bitmap.width) * 4,
                                        bitmap.rgba)
        .value();
}

PlatformImage::Picture plainPicture(int width, int height, const std::string& colour) {
    return pictureOf(VisionFixtures::drawn(width, height, colour));
}

}  // namespace AnalysisFixtures
