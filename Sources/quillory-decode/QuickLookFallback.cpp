// The system thumbnail fallback: the platform's thumbnail as PNG bytes, read back as a picture and
// judged before it stands in for the file.
#include "QuickLookFallback.hpp"

#include "CatalogPreview/PictureInspection.hpp"
#include "Platform/Image/PictureSource.hpp"

namespace QuickLookFallback {

Result<PlatformImage::Picture, DecodeError> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                      bool beyondCeiling,
                                                      const ThumbnailGenerator::Options& options) {
    // FIXME: an SVG file beyond the ceiling is to be rendered at the full size by the vector
    // renderer; until it lands, SVG files are asked of the system at the ceiling like any other.
    if (beyondCeiling && maxPixel > ceiling) return thumbnail(path, ceiling, false, options);

    auto png = ThumbnailGenerator::thumbnail(path, maxPixel, options);
    if (!png) return fail(DecodeError::unreadable);
    auto source = PlatformImage::PictureSource::fromBytes(png.value(), "public.png");
    if (!source) return fail(DecodeError::unreadable);
    // A cached thumbnail may be larger than asked; none is ever enlarged.
    auto picture = source->thumbnail(0, {maxPixel, false});
    if (!picture) return fail(DecodeError::unreadable);
    if (!picture->hasAlpha() && !PictureInspection::inspect(picture.value()).drewAnything)
        return fail(DecodeError::drewNothing);
    return std::move(picture).value();
}

}  // namespace QuickLookFallback
