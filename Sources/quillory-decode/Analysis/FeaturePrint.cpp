/*
 * Turns a decoded picture into a Vision feature print, and reads the file or thumbnail bytes that
 * analysis starts from. generate converts the picture to a premultiplied bitmap. normalize shrinks
 * it through downsample to at most downsampleEdge on its long side, then enlarges it onto a
 * canvasSide square whose margins fillBars fills with mirrored copies. That canvas goes to Vision.
 * readWholeFile maps file errors onto POSIX codes, and pictureFromBytes decodes picture 0 bounded
 * by a working edge while recovering the long side the picture is stored at.
 */
#include "Analysis/FeaturePrint.hpp"

#include "Analysis/AnalysisBitmap.hpp"
#include "Analysis/Keywords.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Vision/ImageFeaturePrint.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace FeaturePrint {

using PlatformVision::Bitmap;
using PlatformVision::Interpolation;
using PlatformVision::Mirror;
using PlatformVision::Rect;

std::optional<Bitmap> downsample(const Bitmap& bitmap) {
    // An empty bitmap, such as AnalysisBitmap::of gives for a picture without pixels, yields
    // nothing, which generate reports as notNormalized.
    if (bitmap.isEmpty()) return std::nullopt;
    const int longSide = std::max(bitmap.width, bitmap.height);
    // Pictures already small enough come back as they are; nothing is enlarged here, normalize
    // does that.
    if (longSide <= downsampleEdge) return bitmap;
    const auto [width, height] = PlatformImage::fitLongSide(bitmap.width, bitmap.height, downsampleEdge);
    return PlatformVision::resampled(bitmap, static_cast<int>(width), static_cast<int>(height), Interpolation::high);
}

std::optional<Bitmap> normalize(const Bitmap& bitmap) {
    auto small = downsample(bitmap);
    if (!small) return std::nullopt;
    Bitmap canvas = Bitmap::blank(canvasSide, canvasSide);
    const PlatformImage::FittedSize fitted = PlatformImage::fitLongSide(small->width, small->height, canvasSide);
    const int width = static_cast<int>(fitted.width), height = static_cast<int>(fitted.height);
    // Centring rounds down, so an odd remainder leaves the left margin one column narrower than
    // the right: a width of 287 leaves 225 spare columns, 112 on the left and 113 on the right.
    const int x = (canvasSide - width) / 2;
    // The margin below the picture gets the remainder's short half, the one above the long one.
    const int below = (canvasSide - height) / 2;
    const int top = canvasSide - below - height;
    const Rect rect{x, top, width, height};
    Bitmap placed = PlatformVision::resampled(*small, width, height, Interpolation::high);
    // The bars are cut from the resampled picture and drawn only inside the margins; the picture
    // itself is then drawn into rect unmirrored.
    fillBars(canvas, placed, rect);
    PlatformVision::drawOver(canvas, placed, x, top, Mirror::none, rect);
    return canvas;
}

void fillBars(Bitmap& canvas, const Bitmap& placed, Rect rect) {
    const int right = rect.x + rect.width;
    const int bottom = rect.y + rect.height;
    auto bar = [&](Rect clip, int x, int y, Mirror mirror) {
        // A bar whose clip has no area is skipped.
        if (clip.width > 0 && clip.height > 0) PlatformVision::drawOver(canvas, placed, x, y, mirror, clip);
    };
    if (rect.x > 0) {
        // The mirrored copy starts one picture width left of rect, so its right edge meets rect.x
        // and the left margin shows the picture's left edge reflected outward; the right bar
        // starts at the picture's right edge.
        bar({0, rect.y, rect.x, rect.height}, rect.x - rect.width, rect.y, Mirror::leftRight);
        bar({right, rect.y, canvas.width - right, rect.height}, right, rect.y, Mirror::leftRight);
    }
    // Only the bottom margin is tested; the two vertical bars are topBottom-mirrored copies
    // abutting the picture above and below.
    if (bottom < canvas.height) {
        bar({rect.x, bottom, rect.width, canvas.height - bottom}, rect.x, bottom, Mirror::topBottom);
        bar({rect.x, 0, rect.width, rect.y}, rect.x, rect.y - rect.height, Mirror::topBottom);
    }
}

Outcome generate(const PlatformImage::Picture& picture) {
    return generate(picture, std::max(picture.width(), picture.height()));
}

Outcome generate(const PlatformImage::Picture& picture, std::int64_t sourceEdge) {
    Outcome outcome;
    // Every failure becomes a reason in the outcome rather than an error; an empty picture stops
    // at normalize.
    auto canvas = normalize(AnalysisBitmap::of(picture));
    if (!canvas) {
        outcome.reason = notNormalized;
        return outcome;
    }
    auto data = PlatformVision::featurePrint(*canvas);
    if (!data) {
        outcome.reason = "Vision refused the feature print: " + describeVisionError(data.error());
        return outcome;
    }
    outcome.print = Print{std::move(*data), sourceEdge};
    return outcome;
}

Result<std::vector<std::uint8_t>, std::error_code> readWholeFile(const std::filesystem::path& path) {
    auto bytes = Files::readWholeFile(path.string(), maxFileBytes);
    if (bytes) return std::move(*bytes);
    const Files::Error& error = bytes.error();
    // EINVAL also stands for any kind the switch does not list.
    int number = EINVAL;
    switch (error.kind) {
    case Files::ErrorKind::nulInPath: number = EINVAL; break;
    case Files::ErrorKind::openFailed:
    case Files::ErrorKind::readFailed: number = error.systemError; break;
    // A directory keeps EISDIR; any other non-regular file reads as EINVAL.
    case Files::ErrorKind::notRegularFile: number = error.systemError == EISDIR ? EISDIR : EINVAL; break;
    case Files::ErrorKind::tooLarge: number = EFBIG; break;
    }
    return fail(std::error_code(number, std::generic_category()));
}

std::optional<Working> pictureFromBytes(std::span<const std::uint8_t> bytes, int workingEdge) {
    auto source = PlatformImage::PictureSource::fromBytes(bytes);
    if (!source) return std::nullopt;
    // Only the size cap is set, so the thumbnail's long side is at most workingEdge.
    auto picture = source->thumbnail(0, PlatformImage::ThumbnailOptions{.maxPixelSize = workingEdge});
    if (!picture) return std::nullopt;
    std::int64_t storedEdge = std::max(picture->width(), picture->height());
    // A thumbnail that reached workingEdge may have been reduced, so the stored size is read from
    // the properties: a 6000 x 4000 picture at workingEdge 2048 gives a 2048-pixel thumbnail and
    // storedEdge 6000.
    if (storedEdge >= workingEdge) {
        const PropertyMap properties = source->properties(0);
        double width = 0, height = 0;
        auto w = properties.find("PixelWidth"), h = properties.find("PixelHeight");
        // Missing or non-numeric sizes, or sizes below 1 or above maxSide, leave the thumbnail's
        // long side as the stored edge.
        if (w != properties.end() && h != properties.end() && w->second.number(width) && h->second.number(height) &&
            width >= 1 && height >= 1 && width <= PlatformImage::maxSide && height <= PlatformImage::maxSide)
            storedEdge = static_cast<std::int64_t>(std::max(width, height));
    }
    return Working{std::move(*picture), storedEdge};
}

}  // namespace FeaturePrint
