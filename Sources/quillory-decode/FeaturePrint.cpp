/*
 * Builds an image feature print from a picture. The picture's analysis bitmap is shrunk to at most
 * downsampleEdge on its long side, then fitted centred on a square canvas whose empty margins are
 * filled with mirrored copies of the picture. That canvas is handed to the platform's feature
 * print. analyzeItem applies this to one request item: it takes the bytes from the catalog or the
 * file, decodes them once for keywords and again for the print, and records a reason for each part
 * that fails.
 */
#include "FeaturePrint.hpp"

#include "Platform/Image/PictureTransform.hpp"

#include "AnalysisBitmap.hpp"
#include "Dispatch.hpp"
#include "Keywords.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Vision/ImageFeaturePrint.hpp"
#include "Support/Base64.hpp"


#include <algorithm>
#include <cerrno>
#include <cmath>

namespace FeaturePrint {

using PlatformVision::Bitmap;
using PlatformVision::Interpolation;
using PlatformVision::Mirror;
using PlatformVision::Rect;

std::optional<Bitmap> downsample(const Bitmap& bitmap) {
    if (bitmap.isEmpty()) return std::nullopt;
    const int longSide = std::max(bitmap.width, bitmap.height);
    // A bitmap already small enough is returned as it is, without resampling.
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
    // The division floors, so with an odd remainder the extra column falls to the right margin.
    const int x = (canvasSide - width) / 2;
    // The margin below the picture gets the remainder's short half, the one above the long one.
    const int below = (canvasSide - height) / 2;
    // With canvasSide 10 and height 7, below is 1 and top is 2, so the picture covers rows 2 to 8.
    const int top = canvasSide - below - height;
    const Rect rect{x, top, width, height};
    Bitmap placed = PlatformVision::resampled(*small, width, height, Interpolation::high);
    // The bars cover only the margins outside rect; the picture itself then fills rect.
    fillBars(canvas, placed, rect);
    PlatformVision::drawOver(canvas, placed, x, top, Mirror::none, rect);
    return canvas;
}

void fillBars(Bitmap& canvas, const Bitmap& placed, Rect rect) {
    const int right = rect.x + rect.width;
    const int bottom = rect.y + rect.height;
    // Any margin of zero width or height is skipped.
    auto bar = [&](Rect clip, int x, int y, Mirror mirror) {
        if (clip.width > 0 && clip.height > 0) PlatformVision::drawOver(canvas, placed, x, y, mirror, clip);
    };
    if (rect.x > 0) {
        // The copy is placed a whole picture width to the left, mirrored left to right so that the
        // edge next to the picture repeats the picture's own edge; the clip keeps it inside the
        // margin.
        bar({0, rect.y, rect.x, rect.height}, rect.x - rect.width, rect.y, Mirror::leftRight);
        bar({right, rect.y, canvas.width - right, rect.height}, right, rect.y, Mirror::leftRight);
    }
    if (bottom < canvas.height) {
        bar({rect.x, bottom, rect.width, canvas.height - bottom}, rect.x, bottom, Mirror::topBottom);
        // The copy above is placed a whole picture height higher, mirrored top to bottom, and
        // clipped to the top margin.
        bar({rect.x, 0, rect.width, rect.y}, rect.x, rect.y - rect.height, Mirror::topBottom);
    }
}

Outcome generate(const PlatformImage::Picture& picture) {
    Outcome outcome;
    // This is the source picture's edge, taken before any downsampling, and it is what the print
    // reports as its size.
    const std::int64_t sourceEdge = std::max(picture.width(), picture.height());
    auto canvas = normalize(AnalysisBitmap::of(picture));
    if (!canvas) {
        // An empty bitmap ends here.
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
    // EINVAL remains for any error kind the switch does not set.
    int number = EINVAL;
    switch (error.kind) {
    case Files::ErrorKind::nulInPath: number = EINVAL; break;
    case Files::ErrorKind::openFailed:
    case Files::ErrorKind::readFailed: number = error.systemError; break;
    // Only a directory keeps its own number; any other file that is not regular becomes EINVAL.
    case Files::ErrorKind::notRegularFile: number = error.systemError == EISDIR ? EISDIR : EINVAL; break;
    case Files::ErrorKind::tooLarge: number = EFBIG; break;
    }
    return fail(std::error_code(number, std::generic_category()));
}

std::optional<PlatformImage::Picture> pictureFromBytes(std::span<const std::uint8_t> bytes) {
    auto source = PlatformImage::PictureSource::fromBytes(bytes);
    if (!source) return std::nullopt;
    // Index 0 with default options gives the first picture's thumbnail; a failure to read the
    // bytes or to make the thumbnail gives nothing.
    auto picture = source->thumbnail(0, PlatformImage::ThumbnailOptions{});
    if (!picture) return std::nullopt;
    return std::move(*picture);
}

}  // namespace FeaturePrint

ThumbnailAnalysis analyzeItem(std::size_t index, const AnalyzeRequest& request,
                              const std::optional<std::vector<std::optional<std::vector<std::uint8_t>>>>& catalogBytes) {
    ThumbnailAnalysis analysis;
    std::vector<std::uint8_t> fileBytes;
    const std::vector<std::uint8_t>* bytes = nullptr;
    // Catalog bytes are used only when both lists reach this index and the request marks the item
    // as a thumbnail. Otherwise the item's path is read, and request.paths is indexed without a
    // check.
    if (catalogBytes && index < catalogBytes->size() && request.thumbs && index < request.thumbs->size() &&
        (*request.thumbs)[index]) {
        const auto& stored = (*catalogBytes)[index];
        // A thumbnail whose catalog entry has no stored bytes fails the item; it does not fall
        // back to the file.
        if (!stored) {
            analysis.error = std::string(Dispatch::notInCatalog);
            return analysis;
        }
        bytes = &*stored;
    } else {
        auto read = FeaturePrint::readWholeFile(request.paths[index]);
        if (!read) {
            analysis.error = FeaturePrint::couldNotRead + describeVisionError(read.error());
            return analysis;
        }
        fileBytes = std::move(*read);
        // bytes points either into catalogBytes or at fileBytes, and both outlive every use below.
        bytes = &fileBytes;
    }

    auto picture = FeaturePrint::pictureFromBytes(*bytes);
    if (!picture) {
        analysis.error = FeaturePrint::bytesDidNotDecode;
        return analysis;
    }
    // warmUp counts as false when the request leaves it out.
    Keywords::Outcome keywords = Keywords::generate(*picture, request.warmUp.value_or(false));
    analysis.keywords = std::move(keywords.keywords);
    analysis.keywordsReason = std::move(keywords.reason);

    // A fresh decode keeps the print independent of whatever the keyword analyses did.
    auto again = FeaturePrint::pictureFromBytes(*bytes);
    // A failed second decode still returns the keywords already set.
    if (!again) {
        analysis.featurePrintReason = FeaturePrint::bytesDidNotDecode;
        return analysis;
    }
    FeaturePrint::Outcome print = FeaturePrint::generate(*again);
    if (print.print) {
        analysis.featurePrint = Base64::encode(print.print->data);
        analysis.featurePrintSize = print.print->sourceEdge;
    } else {
        analysis.featurePrintReason = print.reason;
    }
    return analysis;
}
