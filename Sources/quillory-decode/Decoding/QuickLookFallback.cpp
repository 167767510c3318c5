// The system thumbnail fallback: the system's thumbnail (from Platform/Thumbnails) as PNG bytes,
// read back as a picture and judged before it stands in for the file.
#include "Decoding/QuickLookFallback.hpp"

#include "Decoding/VectorRender.hpp"

#include "CatalogPreview/PictureInspection.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Types/ContentType.hpp"

#include <atomic>

namespace QuickLookFallback {
namespace {

std::atomic<bool> refused{false};

}  // namespace

void refuseInThisProcess() { refused = true; }

bool refusedInThisProcess() { return refused; }

Result<PlatformImage::Picture, DecodeError> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                      Ceiling limit,
                                                      const ThumbnailGenerator::Options& options) {
    if (refused) return fail(DecodeError::unreadable);
    if (limit == Ceiling::capped && maxPixel > ceiling) {
        // Drawings lose nothing by size: an SVG file is drawn at the full size asked.
        if (ContentType::extensionOf(path) == "svg") {
            if (auto drawn = VectorRender::svg(path, maxPixel)) {
                if (!drawn->hasAlpha() && !PictureInspection::inspect(*drawn).drewAnything)
                    return fail(DecodeError::drewNothing);
                return std::move(*drawn);
            }
        }
        return thumbnail(path, ceiling, Ceiling::none, options);
    }

    auto png = ThumbnailGenerator::thumbnail(path, maxPixel, options);
    if (!png) return fail(DecodeError::unreadable);
    return fromPng(png.value(), maxPixel);
}

std::optional<std::vector<std::uint8_t>> systemPng(const std::filesystem::path& path, int maxPixel) {
    if (refused) return std::nullopt;
    auto png = ThumbnailGenerator::thumbnail(path, maxPixel, {});
    if (!png) return std::nullopt;
    return std::move(png).value();
}

Result<PlatformImage::Picture, DecodeError> fromPng(std::span<const std::uint8_t> png, int maxPixel) {
    auto source = PlatformImage::PictureSource::fromBytes(png, "public.png");
    if (!source) return fail(DecodeError::unreadable);
    // A cached thumbnail may be larger than asked; none is ever enlarged.
    auto picture = source->thumbnail(0, {.maxPixelSize = maxPixel});
    if (!picture) return fail(DecodeError::unreadable);
    if (!picture->hasAlpha() && !PictureInspection::inspect(picture.value()).drewAnything)
        return fail(DecodeError::drewNothing);
    return std::move(picture).value();
}

}  // namespace QuickLookFallback
