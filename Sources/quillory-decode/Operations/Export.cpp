#include "Operations/Export.hpp"

#include "Decoding/ImageDecoder.hpp"
#include "Decoding/MovieDecoder.hpp"
#include "Decoding/PictureWorker.hpp"
#include "Decoding/QTVR.hpp"
#include "Decoding/QuickLookFallback.hpp"
#include "Decoding/VectorRender.hpp"
#include "Decoding/Sphere.hpp"
#include "Decoding/VectorRender.hpp"
#include "Decoding/VideoSphere.hpp"
#include "Operations/Router.hpp"
#include "Operations/ThumbnailFetch.hpp"
#include "Operations/WholeExport.hpp"

#include "CatalogPreview/PICTDecoder.hpp"
#include "Platform/Files/DurableWrite.hpp"
#include "Platform/Graphics/PDFDocument.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Thumbnails/ThumbnailGenerator.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Export {
namespace {

using ImageEncoder::Bounds;
using ImageEncoder::Error;
using ImageEncoder::ErrorKind;
using ImageEncoder::ExportFormat;
using ImageEncoder::maxExportBytes;
using ImageEncoder::pictureFailed;
using ImageEncoder::Size;
using ImageEncoder::unboundedEdge;
using ImageEncoder::writeFailed;
using PlatformImage::Picture;
using PlatformImage::PictureSource;
using Router::Road;

// The pixel size of the first picture of a source, when both sides are known and above 0.
std::optional<Size> pixelSize(const PictureSource& source) {
    const PropertyMap properties = source.properties(0);
    double width = 0, height = 0;
    auto w = properties.find("PixelWidth"), h = properties.find("PixelHeight");
    if (w == properties.end() || h == properties.end() || !w->second.number(width) || !h->second.number(height))
        return std::nullopt;
    if (!(width >= 1) || !(height >= 1) || width > 1e12 || height > 1e12) return std::nullopt;
    return Size{static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
}

// The first picture of a source, upright, at most maxPixel on its longest side, decoded only when
// it fits the bound with what the export keeps of it, and not at all here when it must be measured
// and the export runs measured elsewhere.
Result<Picture, Error> decodeStored(const PictureSource& source, std::int64_t maxPixel, ExportFormat format, float quality) {
    const int bound = static_cast<int>(std::clamp<std::int64_t>(maxPixel, 1, PlatformImage::maxSide));
    auto thumbnail = source.thumbnail(0, {.maxPixelSize = bound,
                                          .withTransform = true,
                                          .kept = ImageEncoder::keptBytes(format, quality),
                                          .keptAtLeast = ImageEncoder::keptBytesAtLeast(format, quality),
                                          .callerMeasures = WholeExport::installed()});
    if (thumbnail) return std::move(thumbnail).value();
    switch (thumbnail.error()) {
    case PlatformImage::ThumbnailError::measured: return fail(Error{ErrorKind::measured, {}});
    case PlatformImage::ThumbnailError::tooLarge: return fail(pictureFailed(DecodeError::tooLarge));
    case PlatformImage::ThumbnailError::stopped: return fail(pictureFailed(DecodeError::decoderStopped));
    default: return fail(pictureFailed(DecodeError::unreadable));
    }
}

// A decoded source picture, whether it is a movie frame that looked blank, the time of a dual-lens
// movie's stacked frame, and the photo sphere the pixels were decoded from.
struct Decoded {
    Picture picture;
    bool frameBlank = false;
    std::optional<double> lensSeconds;
    std::optional<Sphere::Found> sphere;
    // The watermark's picture could not be held beside this one: it is not read.
    bool markLeftOut = false;
};

// The source file whose system thumbnail the export this thread writes directs (write()'s
// SourceFallback), for decodeFile.
struct DirectedFallback {
    std::optional<std::filesystem::path> source;
    std::optional<std::filesystem::path> mark;
    SourceFallback* fallback = nullptr;
};
thread_local const DirectedFallback* directedFallback = nullptr;

SourceFallback* fallbackOf(const std::filesystem::path& path) {
    return directedFallback && directedFallback->source == path ? directedFallback->fallback : nullptr;
}

// The same, for the watermark's picture.
SourceFallback* markFallbackOf(const std::filesystem::path& path) {
    return directedFallback && directedFallback->mark == path ? directedFallback->fallback : nullptr;
}

// Whether the export this thread writes leaves its watermark's picture unread.
bool markOmitted() { return directedFallback && directedFallback->fallback && directedFallback->fallback->markOmitted; }

// The picture of a file along the roads export takes, from `road` on: a QuickTime VR movie's
// poster view, a movie's poster frame (opened without its projection) or, under "eac-gopro", its
// two lenses' strips stacked, a QuickDraw picture through its own decoder, any other through the
// picture decoder with the system's thumbnail as the last resort (asked at `fallbackEdge` where
// given, else at the edge). A QuickDraw picture is drawn at no more than `drawnPixels` where given,
// else the export's budget allows.
Result<Decoded, Error> decodeFile(Router::Walk roads, std::optional<Road> road, std::int64_t edge,
                                  std::optional<std::int64_t> orientation, const std::optional<FramePacking>& packing,
                                  ImageDecoder::Options options, const std::optional<VideoProjection>& projection,
                                  std::optional<std::int64_t> fallbackEdge = std::nullopt,
                                  std::optional<std::uint64_t> drawnPixels = std::nullopt) {
    const std::filesystem::path& path = roads.file().path;
    const int bound = static_cast<int>(std::clamp<std::int64_t>(edge, 1, PlatformImage::maxSide));
    const int fallbackBound = static_cast<int>(std::clamp<std::int64_t>(fallbackEdge.value_or(edge), 1, PlatformImage::maxSide));
    std::optional<DecodeError> failure;
    for (; road; road = roads.next()) {
        switch (*road) {
        case Road::quickTimeVR: {
            auto poster = QTVR::poster(path, bound);
            if (!poster) return fail(Error{ErrorKind::movieFailed, poster.error().description()});
            return Decoded{std::move(poster).value()};
        }
        case Road::movie: {
            if (projection && projection->projection == "eac-gopro") {
                // A dual-lens movie's two strips, stacked for the equirectangular picture.
                auto stacked = MovieDecoder::goProFrame(path, bound);
                if (!stacked) return fail(Error{ErrorKind::movieFailed, MovieDecoder::description(stacked.error())});
                return Decoded{std::move(stacked->picture), stacked->blank, stacked->seconds};
            }
            auto poster = MovieDecoder::decode(path, bound, packing, std::nullopt, std::nullopt);
            if (!poster) return fail(Error{ErrorKind::movieFailed, MovieDecoder::description(poster.error())});
            return Decoded{std::move(poster->picture), poster->blank, poster->lensSeconds};
        }
        case Road::quickDraw: {
            // The picture's size is known only once it is read: its drawing is held to the export
            // budget, at four bytes a pixel, before it is made. A refusal names the frame's size.
            auto decoded = PICTDecoder::decode(path, bound, PICTDecoder::Enlarge::never,
                                               std::min(maxExportBytes / 4, drawnPixels.value_or(maxExportBytes / 4)));
            if (!decoded) {
                const PICTDecoder::Error& refused = decoded.error();
                if (auto frame = refused.oversizedFrame())
                    return fail(Error{ErrorKind::tooLarge, {}, DecodeError::noImage, frame->first, frame->second});
                return fail(Error{ErrorKind::pictureFailed, refused.decodeError() ? std::string{} : refused.description(),
                                  refused.decodeError().value_or(DecodeError::noImage)});
            }
            return Decoded{std::move(decoded).value().picture};
        }
        case Road::picture: {
            // A source a picture worker could not read is not decoded again: its failure is the worker's.
            const SourceFallback* const left = fallbackOf(path);
            auto decoded = left && left->failure
                               ? Result<ImageDecoder::Decoded, DecodeError>(fail(*left->failure))
                               : ImageDecoder::decode(path, bound, orientation, packing, options);
            if (decoded) {
                // The sphere's tags are read from the bytes the pixels came from, never from the
                // path again: a file put in its place meanwhile cannot lend its tags to them.
                auto sphere = Sphere::read(decoded->xmp, decoded->firstProperties, orientation);
                return Decoded{std::move(decoded->picture), false, std::nullopt, std::move(sphere)};
            }
            failure = decoded.error();
            // A picture that must be measured is exported whole where it is (nothing was decoded).
            if (*failure == DecodeError::measuredWhole) return fail(Error{ErrorKind::measured, {}});
            // A short file is reported as such, never replaced by another rendering; nor is a
            // picture too large to decode, or one whose bounded decoder was stopped, handed to a
            // thumbnailer that would read it whole.
            if (*failure == DecodeError::cutShort || *failure == DecodeError::tooLarge ||
                *failure == DecodeError::decoderStopped)
                return fail(pictureFailed(*failure));
            break;
        }
        case Road::systemFallback: {
            if (!failure) break;
            // A worker starts no thumbnailer: the source's is left to the service, and a watermark
            // read here without it is not opened.
            if (QuickLookFallback::refusedInThisProcess()) {
                if (SourceFallback* left = fallbackOf(path)) {
                    left->failure = *failure;
                } else if (SourceFallback* mark = markFallbackOf(path)) {
                    // The watermark's system thumbnail the service had made, read as the system's own.
                    if (mark->markThumbnail) {
                        auto handed = QuickLookFallback::fromPng(*mark->markThumbnail, fallbackBound, path);
                        if (handed) return Decoded{std::move(handed).value()};
                        return fail(pictureFailed(*failure == DecodeError::drewNothing ? *failure : handed.error()));
                    }
                    mark->markLeft = true;
                    mark->markEdge = fallbackBound;
                }
                return fail(pictureFailed(*failure));
            }
            auto fallback = QuickLookFallback::thumbnail(path, fallbackBound, QuickLookFallback::Ceiling::none);
            if (fallback) return Decoded{std::move(fallback).value()};
            return fail(pictureFailed(*failure == DecodeError::drewNothing ? *failure : fallback.error()));
        }
        case Road::videoSphereFrame:
        case Road::photoSphere:
        case Road::framePacked:
        case Road::developedSource:
        case Road::vectorPage:
        case Road::wholeFile: break;
        }
    }
    return fail(pictureFailed(failure.value_or(DecodeError::noImage)));
}

// A watermark that is a document, drawn whole by its renderer alone, as the picture road draws it.
Result<Decoded, Error> decodeDocument(const std::filesystem::path& path) {
    const int bound = static_cast<int>(std::clamp<std::int64_t>(unboundedEdge, 1, PlatformImage::maxSide));
    auto drawn = ImageDecoder::decode(path, bound, std::nullopt, std::nullopt, {});
    if (!drawn) return fail(pictureFailed(drawn.error()));
    return Decoded{std::move(drawn->picture)};
}

bool fitsBitmap(std::int64_t width, std::int64_t height) {
    return width <= PlatformGraphics::BitmapContext::maxSide && height <= PlatformGraphics::BitmapContext::maxSide;
}

std::uint64_t pixelsOf(std::int64_t width, std::int64_t height) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(width, 0)) * static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0));
}

// What reading a watermark picture whole at its natural size holds a pixel, by the road that reads
// it where no header forecast of its decoder tells more, measured with what that road starts beneath
// the service: a document drawn by a document worker (its drawing, the copy it hands over and the
// picture read from it), a movie's poster (the decoder's frames beside the picture made of one), a
// QuickDraw picture (its bitmap and the picture made of it), the system's thumbnail of a picture
// whose size nothing tells (the thumbnailer's picture and the PNG it writes, and the picture read
// from that; one whose header tells it is counted as the thumbnailer holds it,
// QuickLookFallback::drawnBytes), any other picture (the library's own copy beside the picture it
// gives). Each road also holds a few megabytes of its own whatever the size (markRoadBytes).
constexpr std::uint64_t markDocumentPixelBytes = 10;
constexpr std::uint64_t markMoviePixelBytes = 12;
constexpr std::uint64_t markQuickDrawPixelBytes = 8;
constexpr std::uint64_t markThumbnailPixelBytes = 16;
constexpr std::uint64_t markOtherPixelBytes = 24;
constexpr std::uint64_t markRoadBytes = std::uint64_t{64} << 20;
// What a document's renderer holds of its own drawing in the process that asks it, whatever the
// size: its library's state, a few megabytes.
constexpr std::uint64_t markDrawnHereBytes = std::uint64_t{8} << 20;
// A text whose layout holds at most this (Watermark::leastTextBytes), its lines a mebibyte beyond
// the font's caches (some ten thousand characters), is short: beside an export held to the
// request's memory it weighs less than what the decode's peak varies by from run to run.
constexpr std::uint64_t shortTextBytes = Watermark::layoutBytesPerText + (std::uint64_t{1} << 20);

// A watermark picture as its file tells it before anything of it is read, for an export of `output`
// pixels: the road that reads it, its natural upright size where its file tells it, and the part that
// lands where it is drawn (not for a picture larger than a bitmap's side, nor where nothing of it
// lands). Beside the export's picture it holds, one moment
// after another: what reading it holds at its peak (`region` where its loader gives the part alone,
// `whole` where it is decoded whole and the part cut from it), then the part as read with its
// drawable pixels and the band they are made in (`made`), then the drawable pixels alone while the
// picture is brought to its size and drawn on (`drawable`). Found once before the picture is decoded
// and again only where the export's size was not known then.
struct MarkPlan {
    Size output;
    std::optional<Road> road;
    std::optional<Size> natural;
    std::optional<PlatformGraphics::PixelRect> part;
    std::optional<std::uint64_t> region;
    std::optional<std::uint64_t> whole;
    std::uint64_t made = 0;
    std::uint64_t drawable = 0;
    bool document = false;  // drawn by the document renderer
};

// What a plan holds beside the export's picture at its costliest moment, reading by `region` or
// whole, with `scaled` bytes of the picture brought to the export's size (0 where it is not) held
// beside the drawable part while that copy is made, and the bands it is drawn in after. Nothing where
// the road's reading is not told.
std::optional<std::uint64_t> besidePicture(const MarkPlan& plan, bool region, std::uint64_t scaled) {
    const std::optional<std::uint64_t>& reading = region ? plan.region : plan.whole;
    if (!reading) return std::nullopt;
    return std::max({*reading, plan.made, plan.drawable + std::max(scaled, ImageEncoder::markBandsBytes)});
}

// The natural upright size of a watermark picture along its road, where its file tells it without
// its pixels (a picture's or a document's header, a movie's frame, the header of a picture only the
// system's thumbnail reads), with what reading it whole at that size holds a pixel where no forecast
// of its decoder tells it. Nothing for a QuickDraw picture, whose frame is known once it is read (its
// drawing is held to the memory left before it is made), nor for a QuickTime VR movie.
struct Natural {
    Size size;
    std::uint64_t pixelBytes = markOtherPixelBytes;
    bool document = false;  // drawn by the document renderer, which draws a part of it alone
    // What reading it whole holds, where its road tells it better than by pixelBytes.
    std::optional<std::uint64_t> wholeBytes;
};

std::optional<Natural> naturalSize(const std::filesystem::path& path, Road road) {
    const auto declared = [&]() -> std::optional<Natural> {
        auto size = QuickLookFallback::declaredSize(path);
        if (!size) return std::nullopt;
        return Natural{{size->width, size->height}, markThumbnailPixelBytes, false, QuickLookFallback::drawnBytes(path)};
    };
    switch (road) {
    case Road::picture: {
        // A picture only the system's thumbnail reads has the size its own header tells, that of the
        // picture the thumbnailer draws (an icon's largest entry).
        if (auto size = declared()) return size;
        auto shown = ImageDecoder::displaySize(path, std::nullopt, std::nullopt);
        if (!shown) return std::nullopt;
        auto opened = PictureSource::open(path);
        const bool document = opened && opened->isDocument();
        return Natural{{shown->width, shown->height}, document ? markDocumentPixelBytes : markOtherPixelBytes, document};
    }
    case Road::systemFallback: return declared();
    case Road::movie: {
        auto opened = MovieDecoder::open(path, std::nullopt);
        if (!opened || opened->described.width < 1 || opened->described.height < 1) return std::nullopt;
        return Natural{{opened->described.width, opened->described.height}, markMoviePixelBytes};
    }
    default: return std::nullopt;
    }
}

MarkPlan markPlan(const Watermark::Options& options, Size output) {
    const std::filesystem::path path(options.imagePath);
    MarkPlan plan{output};
    Router::Walk roads(Router::Operation::exportPicture, {path});
    plan.road = roads.next();
    if (!plan.road) return plan;
    const auto found = naturalSize(path, *plan.road);
    if (!found || found->size.width > PlatformImage::maxStoredSide || found->size.height > PlatformImage::maxStoredSide)
        return plan;
    plan.natural = found->size;
    plan.document = found->document;
    const Size natural = found->size;
    if (!fitsBitmap(natural.width, natural.height)) return plan;
    plan.part = Watermark::visiblePart(options, static_cast<int>(natural.width), static_cast<int>(natural.height),
                                       static_cast<int>(output.width), static_cast<int>(output.height));
    // Nothing of it lands, but whether it opens is still told, by its whole picture.
    const PlatformGraphics::PixelRect part = plan.part.value_or(PlatformGraphics::PixelRect{0, 0, 1, 1});
    const std::uint64_t partPixels = pixelsOf(part.width, part.height);
    std::uint64_t partBytes = partPixels * 4;
    if (auto reading = ImageDecoder::regionCost(path, part.x, part.y, part.width, part.height)) {
        if (plan.part) plan.region = reading->region;
        plan.whole = reading->whole;
        partBytes = partPixels * std::max<std::uint64_t>(reading->pixelBytes, 1);
    } else if (found->document) {
        // A document's renderer draws the part alone at the natural size (ImageDecoder::decodeRegion),
        // as it would draw the whole picture: its drawing, the copy it hands over and the picture read
        // from it, of the part's pixels only, beside a band of whole rows it is cut from. Where the
        // export is measured, the renderer draws in its process, beneath the watch of what it takes,
        // and no worker of its own is started.
        const std::uint64_t band = std::min<std::uint64_t>(PlatformGraphics::documentBandBytes,
                                                           pixelsOf(natural.width, part.height) * 4);
        const std::uint64_t road = PictureWorker::watched() ? markDrawnHereBytes : markRoadBytes;
        if (plan.part) plan.region = partPixels * found->pixelBytes + band + road;
        plan.whole = pixelsOf(natural.width, natural.height) * found->pixelBytes + partBytes + road;
    } else {
        // Where no forecast of its decoder tells (a camera's raw file, a movie, a picture only the
        // system's thumbnail reads): the whole picture by its road's bytes a pixel, or as the
        // thumbnailer holds it, with the part cut from it.
        plan.whole = found->wholeBytes.value_or(pixelsOf(natural.width, natural.height) * found->pixelBytes) + partBytes +
                     markRoadBytes;
    }
    if (plan.part) {
        plan.drawable = partPixels * 4;
        plan.made = partBytes + plan.drawable + Watermark::drawableBandBytes;
    }
    return plan;
}

// The part of the watermark picture that lands on an export of `output` pixels, ready to draw, read
// while the export may hold `left` bytes more than it does, `scaled` of them taken once the picture is
// brought to its size (its plan found before the picture was decoded, where it was); nothing when the
// picture cannot be opened. It is drawn at its natural size, upright by its own orientation, so the
// pixels that land are those of that rectangle of it alone: read from there alone where its loader
// gives rows (or its document renderer draws that rectangle alone), else read whole and cut. A
// picture that would take more than is left, at any moment it is held, is not read (or, where its
// size is known only once it is read, not kept): as one that cannot be opened, it is left out and the
// export written as it is unmarked.
Result<std::optional<Watermark::MarkPicture>, Error> markPicture(const Watermark::Options& options, const MarkPlan& plan,
                                                                 std::uint64_t left, std::uint64_t scaled) {
    const std::filesystem::path path(options.imagePath);
    const Size output = plan.output;
    const auto leftOut = [] { return Result<std::optional<Watermark::MarkPicture>, Error>(std::nullopt); };
    const auto fits = [left](std::optional<std::uint64_t> bytes) { return !bytes || *bytes <= left; };
    // A picture larger than a bitmap's side is never drawn (as good as unopened): it is not read.
    if (plan.natural && !fitsBitmap(plan.natural->width, plan.natural->height))
        return std::optional{Watermark::MarkPicture{nullptr, 0, 0, static_cast<int>(plan.natural->width),
                                                    static_cast<int>(plan.natural->height)}};
    // A document is drawn whole where that fits, as its part may come a level apart where a gradient
    // is sampled from the rows the part is drawn in (PlatformGraphics::SVGDocument::renderPart).
    const bool wholeDocument = plan.document && fits(besidePicture(plan, false, scaled));
    // A document is drawn once, by its renderer, within the processor time and the clock every
    // document is drawn within, and within what is left beside the picture less the drawing handed
    // back (its copy on the way and the picture made of it): what its filters' surfaces take is
    // counted as it is drawn. One it does not finish is left out, never drawn again whole nor by
    // the system's thumbnailer, which would draw it again without those bounds. Where the export is
    // measured, it is drawn in its process, beneath the watch of its memory, and held there to the
    // same processor time and clock: past them the export is made again without it.
    const auto drawnWithin = [&](std::uint64_t pixels) {
        const std::uint64_t handed = pixels * 8;
        return left > handed ? left - handed : 0;
    };
    std::optional<PictureWorker::TimeLimit> limited;
    if (plan.document) limited.emplace(VectorRender::childProcessorSeconds, VectorRender::childSeconds);
    if (plan.road == Road::picture && plan.part && plan.region && !wholeDocument) {
        if (!fits(besidePicture(plan, true, scaled))) return leftOut();
        const PlatformGraphics::PixelRect& part = *plan.part;
        std::optional<VectorRender::MemoryHeld> held;
        if (plan.document) held.emplace(drawnWithin(pixelsOf(part.width, part.height)));
        if (auto read = ImageDecoder::decodeRegion(path, part.x, part.y, part.width, part.height))
            return std::optional{Watermark::markPicture(*read, part.x, part.y, static_cast<int>(plan.natural->width),
                                                        static_cast<int>(plan.natural->height))};
        if (plan.document) return leftOut();
    }
    if (!fits(besidePicture(plan, false, scaled))) return leftOut();

    // Read whole. Where its size was not told, what it may be drawn at is held to what is left: a
    // QuickDraw picture's drawing, and the system's thumbnail of a picture whose header tells no size
    // (a thumbnailer draws what it is asked at the size asked), asked at the side that fits.
    Router::Walk roads(Router::Operation::exportPicture, {path});
    const std::optional<Road> road = roads.next();
    const std::uint64_t room = left > markRoadBytes ? left - markRoadBytes : 0;
    const auto sideWithin = [&](std::uint64_t perPixel) {
        const double side = std::floor(std::sqrt(static_cast<double>(room / perPixel)));
        return static_cast<std::int64_t>(std::clamp(side, 1.0, static_cast<double>(unboundedEdge)));
    };
    const std::int64_t thumbnailEdge = plan.natural ? std::max(plan.natural->width, plan.natural->height)
                                                    : sideWithin(markThumbnailPixelBytes + 8);
    const std::uint64_t drawnPixels = room / (markQuickDrawPixelBytes + 8);
    std::optional<VectorRender::MemoryHeld> held;
    if (plan.document) held.emplace(drawnWithin(pixelsOf(plan.natural->width, plan.natural->height)));
    auto mark = plan.document ? decodeDocument(path)
                              : decodeFile(roads, road, unboundedEdge, std::nullopt, std::nullopt, {}, std::nullopt,
                                           thumbnailEdge, drawnPixels);
    held.reset();
    limited.reset();
    // A worker that would need the system's thumbnail of it leaves the export to be made again with
    // the thumbnail the service has made.
    if (!mark && markFallbackOf(path) && markFallbackOf(path)->markLeft) return fail(mark.error());
    // A mark the system's thumbnailer could not draw within its time is left out, and said so.
    if (!mark && mark.error().kind == ErrorKind::pictureFailed && mark.error().pictureError == DecodeError::thumbnailerTimedOut)
        return std::optional{Watermark::MarkPicture{.thumbnailerTimedOut = true}};
    if (!mark) return leftOut();
    Picture& picture = mark->picture;
    const int width = picture.width(), height = picture.height();
    const auto part = fitsBitmap(width, height)
                          ? Watermark::visiblePart(options, width, height, static_cast<int>(output.width), static_cast<int>(output.height))
                          : std::nullopt;
    if (!part) return std::optional{Watermark::MarkPicture{nullptr, 0, 0, width, height}};
    // Held now: the whole picture read; then its part cut from it, made drawable, and drawn.
    const std::uint64_t partPixels = pixelsOf(part->width, part->height);
    const std::uint64_t pixelBytes = static_cast<std::uint64_t>(picture.format().bytesPerPixel());
    const std::uint64_t wholeBytes = static_cast<std::uint64_t>(picture.rowBytes()) * static_cast<std::uint64_t>(height);
    const std::uint64_t cut = part->width != width || part->height != height ? partPixels * pixelBytes : 0;
    const std::uint64_t drawable = partPixels * 4;
    if (!fits(std::max({wholeBytes + cut, partPixels * pixelBytes + drawable + Watermark::drawableBandBytes,
                        drawable + std::max(scaled, ImageEncoder::markBandsBytes)})))
        return leftOut();
    if (cut > 0) {
        Picture kept = PlatformImage::cropped(picture, part->x, part->y, part->width, part->height);
        picture = std::move(kept);
    }
    return std::optional{Watermark::markPicture(picture, part->x, part->y, width, height)};
}

Watermark::Options watermarkOptions(const WatermarkOptions& options) {
    return {options.mode,   options.text,     options.fontFile,   options.fontName, options.weight,
            options.fontPx, options.color,    options.imagePath,  options.horizontal,
            options.vertical, options.offset, options.opacity,    options.angle};
}

// The longest side a source whose size nothing tells is asked of the system's thumbnail at: a
// thumbnailer enlarges what it draws to any size it is asked, so the picture read back (square at
// worst) is held to the request's memory with what the export keeps of it, beside the thumbnail's
// PNG bytes.
std::int64_t fallbackEdge(ExportFormat format, float quality) {
    const PlatformImage::KeptBytes kept = ImageEncoder::keptBytes(format, quality);
    // The picture read back is four bytes a pixel, with alpha or without.
    const double perPixel = std::max({4.0, kept.perPixel, kept.perAlphaPixel});
    const double room = static_cast<double>(PlatformImage::maxWholeDecodeBytes - ThumbnailGenerator::maxThumbnailBytes);
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::sqrt(room / perPixel)), 1, unboundedEdge);
}

// What an export holds beside its picture for a moment of its own once the decoder has let go: with
// its watermark read and drawn, and with it left out (a text's bands; nothing for a picture left
// out, whose export is the one made unmarked).
struct Beside {
    std::uint64_t marked = 0;
    std::uint64_t unmarked = 0;
};

// The source file's picture at the edge the bounds need, flat when it is a 360-degree source. Where
// the picture cannot be held with what its watermark's picture holds beside it, but can without it,
// it is decoded to be written without the mark (Decoded::markLeftOut).
Result<Decoded, Error> decodeSource(const ExportRequest& request, ExportFormat format, Bounds bounds,
                                    std::optional<std::int64_t> orientation,
                                    const std::function<Beside(Size size, Size output, std::uint64_t bytesPerPixel)>& beside) {
    const std::filesystem::path path(request.sourcePath);
    Router::Walk roads(Router::Operation::exportPicture, {path, request.projection.has_value()});
    const std::optional<Road> road = roads.next();
    // QuickDraw pictures carry no orientation of their own to override.
    const std::optional<std::int64_t> used = road == Road::quickDraw ? std::nullopt : orientation;
    std::optional<Size> size;
    // A movie's size is not known before it is opened: its edge comes from the bounds alone.
    if (road != Road::quickTimeVR && road != Road::movie) {
        // A picture only the system's thumbnail reads has the size its own header tells, that of the
        // picture the thumbnailer draws (an icon's largest entry).
        if (auto declared = QuickLookFallback::declaredSize(path)) {
            size = Size{declared->width, declared->height};
        } else if (auto shown = ImageDecoder::displaySize(path, used, std::nullopt)) {
            size = Size{shown->width, shown->height};
            // A document is drawn no larger than its renderer draws, in its shape: that is the size
            // its export is made from. Any other picture past the side the service reads is refused
            // by its size, before anything of it is read.
            if (shown->document) {
                const VectorRender::Size drawn = VectorRender::drawnAtMost({size->width, size->height});
                size = Size{drawn.width, drawn.height};
            } else if (auto refused = ImageEncoder::pastReading(*size)) {
                return fail(*refused);
            }
        }
    }
    // What the format cannot hold is refused by its size alone, before anything is decoded.
    if (size)
        if (auto refused = ImageEncoder::pastFormat(format, ImageEncoder::outputSize(*size, bounds))) return fail(*refused);
    const bool keepDepth = request.keepDepth.value_or(false);
    const auto depth = keepDepth ? ImageDecoder::Depth::keep : ImageDecoder::Depth::eightBits;
    const bool drawsMark = request.watermark && Watermark::draws(watermarkOptions(*request.watermark));
    const bool markPictured = drawsMark && request.watermark->mode != "text";
    // The picture is decoded only when it fits the whole-decode bound with what this export keeps
    // of it; a WebP, written from 8-bit RGBA, is reduced to 8 bits as it is decoded. So is a JPEG
    // written at the picture's own size, where that gives the pixels its writer would make of the
    // deep picture (never held whole at 16 bits beside its 8-bit copy); one that is resampled, as
    // a smaller or a flattened 360-degree picture is, keeps its road.
    const bool wholeJpeg = format == ExportFormat::jpeg && size && !request.projection &&
                           ImageEncoder::fittingScale(*size, bounds) >= 1;
    // A deep CMYK picture written untouched as PNG (at its own size, unmarked, or with its mark left
    // out) is reduced to the 8-bit sRGB its writer takes it as, as it is decoded: never held at 16 bits.
    const bool untouchedUnmarked = format == ExportFormat::png && size && !request.projection &&
                                   ImageEncoder::fittingScale(*size, bounds) >= 1;
    const bool untouchedPng = untouchedUnmarked && !drawsMark;
    ImageDecoder::Options decoding{.depth = depth,
                                        .eightBitSRGB = format == ExportFormat::webp || wholeJpeg,
                                        .eightBitSRGBWhereSame = wholeJpeg,
                                        .cmykEightBitSRGB = untouchedPng,
                                        .kept = ImageEncoder::keptBytes(format, request.quality),
                                        .keptAtLeast = ImageEncoder::keptBytesAtLeast(format, request.quality),
                                        .callerMeasures = WholeExport::installed()};
    // A picture the service exports whole in a worker, where it is measured, has its mark looked at
    // only there, once the picture is decoded: nothing of it (a library that reads its kind, a
    // renderer that tells its size) is held here beside the worker, as nothing is for the same export
    // unmarked.
    const std::int64_t edge = ImageEncoder::decodeEdge(size, bounds);
    const SourceFallback* const left = fallbackOf(path);
    if (markPictured && size && road == Road::picture && WholeExport::installed() && !(left && left->failure) &&
        ImageDecoder::measuredWhole(path, edge, used, request.stereo, decoding))
        return fail(Error{ErrorKind::measured, {}});
    // Four samples a pixel, of two bytes when a deep picture keeps its depth.
    Beside held;
    bool markLeftOut = false;
    if (size) {
        const Size output = ImageEncoder::outputSize(*size, bounds);
        const std::uint64_t bytesPerPixel = depth == ImageDecoder::Depth::keep ? 8 : 4;
        if (static_cast<std::uint64_t>(output.width) * static_cast<std::uint64_t>(output.height) >
            maxExportBytes / bytesPerPixel)
            return fail(Error{ErrorKind::tooLarge, {}, DecodeError::noImage, output.width, output.height});
        // What the export holds beside the picture for a moment of its own once the decoder has let
        // go (a watermark read and drawn) is held to the bound with the picture alone. A watermark's
        // picture that cannot be held so is left out, and the picture counted without it.
        if (beside) held = beside(*size, output, bytesPerPixel);
        markLeftOut = held.marked > PlatformImage::maxWholeDecodeBytes;
        decoding.heldBeside = markLeftOut ? held.unmarked : held.marked;
    }
    // An export whose mark is left out is decoded as the same export unmarked is.
    if (markPictured && markOmitted()) markLeftOut = true;
    if (markPictured && markLeftOut) decoding.cmykEightBitSRGB = untouchedUnmarked;
    const std::optional<std::int64_t> thumbnailEdge =
        size ? std::nullopt : std::optional{std::min(edge, fallbackEdge(format, request.quality))};
    auto picture = decodeFile(roads, road, edge, used, request.stereo, decoding, request.projection, thumbnailEdge);
    // A picture refused with its watermark's picture beside it is tried again without it: only
    // where that fits is it the mark that does not.
    if (!picture && picture.error().kind == ErrorKind::pictureFailed &&
        picture.error().pictureError == DecodeError::tooLarge && !markLeftOut && held.marked > held.unmarked) {
        decoding.heldBeside = held.unmarked;
        if (markPictured) decoding.cmykEightBitSRGB = untouchedUnmarked;
        markLeftOut = true;
        picture = decodeFile(roads, road, edge, used, request.stereo, decoding, request.projection, thumbnailEdge);
    }
    // A QuickDraw picture refused as too large to draw names its frame: at its output size it
    // either passes the budget too, or it is drawn at that size, which fits.
    if (!picture && !size && picture.error().kind == ErrorKind::tooLarge) {
        const Size output = ImageEncoder::outputSize({picture.error().width, picture.error().height}, bounds);
        const Error refused{ErrorKind::tooLarge, {}, DecodeError::noImage, output.width, output.height};
        if (static_cast<std::uint64_t>(output.width) * static_cast<std::uint64_t>(output.height) > maxExportBytes / 4)
            return fail(refused);
        picture = decodeFile(roads, road, std::max(output.width, output.height), used, request.stereo, decoding,
                             request.projection);
        if (!picture && picture.error().kind == ErrorKind::tooLarge) return fail(refused);
    }
    if (!picture) return fail(picture.error());
    // A 360-degree source is written as one equirectangular picture; a dual-lens frame is first
    // levelled by the camera's pose at the frame's time.
    if (request.projection) {
        VideoProjection projection = *request.projection;
        if (projection.projection == "eac-gopro" && picture->lensSeconds)
            projection = VideoSphere::posed(projection, *picture->lensSeconds);
        auto flat = VideoSphere::equirect(projection, picture->picture);
        if (!flat) return fail(pictureFailed(flat.error()));
        picture->picture = std::move(flat).value();
    }
    picture->markLeftOut = markLeftOut;
    return picture;
}

}  // namespace

Result<Rendered, Error> renderForExport(const ExportRequest& request, ExportFormat format,
                                        std::optional<std::int64_t> orientation,
                                        const std::optional<std::vector<std::uint8_t>>& encodedSource) {
    const Bounds bounds{request.maxWidth, request.maxHeight};
    std::optional<Watermark::Options> watermark;
    if (request.watermark) watermark = watermarkOptions(*request.watermark);
    const bool drawsMark = watermark && Watermark::draws(*watermark);
    const bool markPictured = drawsMark && watermark->mode != "text";
    // A watermark is read once the picture is decoded and its decoder has let go, and drawn beside
    // it: where the export's size is known first, what it will hold then is counted from what its file
    // says, moment by moment, with the picture the decode gives, before anything is read; the plan it
    // is counted by is the one it is read by. Where the export runs measured (in the worker the
    // service hands it to), nothing of the mark is looked at before the picture is decoded and its
    // decoder has let go: the decode holds what it holds unmarked, and the mark is counted with what
    // the export and the service beside it then really hold. A mark left out costs nothing.
    const bool measured = PictureWorker::watched();
    std::optional<MarkPlan> plan;
    const auto besideDecode = [&](Size size, Size output, std::uint64_t bytesPerPixel) -> Beside {
        if (!drawsMark || (markPictured && (measured || markOmitted()))) return {};
        if (!markPictured) return {ImageEncoder::markBandsBytes, ImageEncoder::markBandsBytes};
        plan = markPlan(*watermark, output);
        const std::uint64_t scaled =
            output.width != size.width || output.height != size.height ? pixelsOf(output.width, output.height) * bytesPerPixel : 0;
        return {besidePicture(*plan, plan->region.has_value(), scaled).value_or(ImageEncoder::markBandsBytes), 0};
    };

    std::optional<Decoded> decoded;
    if (encodedSource) {
        auto source = PictureSource::fromBytes(*encodedSource);
        if (!source) return fail(pictureFailed(DecodeError::unreadable));
        auto picture = decodeStored(source.value(), ImageEncoder::decodeEdge(pixelSize(source.value()), bounds), format,
                                    request.quality);
        if (!picture) return fail(picture.error());
        decoded = Decoded{std::move(picture).value()};
    } else {
        auto read = decodeSource(request, format, bounds, orientation, besideDecode);
        if (!read) return fail(read.error());
        decoded = std::move(read).value();
    }

    // The decoder's pipeline (for some formats the whole picture as their library decoded it) is let
    // go of before the picture is encoded: the bound counts the two as never held together.
    PlatformImage::releaseDeferred();

    // The watermark's picture is read now, beside the picture, and drawn beside the copy of it brought
    // to the export's size where that differs: held to the request's memory with the picture, and,
    // where the export is measured, with all the export and what beside it really hold now.
    std::optional<Watermark::MarkPicture> mark;
    if (markPictured && !decoded->markLeftOut && !markOmitted()) {
        const Picture& picture = decoded->picture;
        const Size output = ImageEncoder::outputSize({picture.width(), picture.height()}, bounds);
        const std::uint64_t held = static_cast<std::uint64_t>(picture.rowBytes()) * static_cast<std::uint64_t>(picture.height());
        std::uint64_t left = PlatformImage::maxWholeDecodeBytes - std::min(held, PlatformImage::maxWholeDecodeBytes);
        if (const std::optional<std::uint64_t> room = PictureWorker::roomLeft()) left = std::min(left, *room);
        const std::uint64_t scaled =
            output.width != picture.width() || output.height != picture.height()
                ? pixelsOf(output.width, output.height) * static_cast<std::uint64_t>(picture.format().bytesPerPixel())
                : 0;
        if (!plan || plan->output.width != output.width || plan->output.height != output.height)
            plan = markPlan(*watermark, output);
        auto read = markPicture(*watermark, *plan, left, scaled);
        if (!read) return fail(read.error());
        mark = std::move(read).value();
    }
    const bool frameBlank = decoded->frameBlank;
    std::optional<Sphere::Found> sphere = std::move(decoded->sphere);
    // A text is laid out within what the process the export is measured in may still hold.
    const std::optional<std::uint64_t> room = drawsMark && !markPictured ? PictureWorker::roomLeft() : std::nullopt;
    auto rendered = ImageEncoder::render(std::move(decoded->picture), format, bounds, watermark, mark, room);
    decoded.reset();
    if (!rendered) return fail(rendered.error());
    return Rendered{std::move(rendered->picture), std::move(rendered->watermarkMessage), frameBlank, std::move(sphere)};
}

Result<Written, Error> write(const ExportRequest& request, ExportFormat format,
                             const std::optional<std::vector<std::uint8_t>>& encodedSource, const OpenTarget& open,
                             SourceFallback* fallback) {
    DirectedFallback directed{std::nullopt, std::nullopt, fallback};
    if (!encodedSource) directed.source = request.sourcePath;
    if (request.watermark && request.watermark->mode != "text") directed.mark = request.watermark->imagePath;
    const DirectedFallback* const before = std::exchange(directedFallback, fallback ? &directed : nullptr);
    auto rendered = renderForExport(request, format, request.orientation, encodedSource);
    directedFallback = before;
    if (!rendered) return fail(rendered.error());
    // A copy the encoder writes from is made here, where the picture it is made of is let go of
    // before the encoder holds its own memory beside the copy.
    Picture picture = ImageEncoder::readied(std::move(rendered->picture), format, request.quality);
    const Written written{picture.width(), picture.height(), std::move(rendered->watermarkMessage), rendered->frameBlank};

    // Only photo-sphere XMP is ever carried into an export, never the source's own metadata, and
    // none into WebP or a catalog thumbnail: a 360-degree source's from its projection, else a
    // photo sphere's own tags (read with its pixels) made anew for the written size.
    std::string xmp;
    if (format != ExportFormat::webp && !encodedSource) {
        std::optional<VideoSphere::Tags> tags;
        if (request.projection) tags = VideoSphere::exportMetadata(*request.projection, picture.width(), picture.height());
        if (!tags && rendered->sphere) tags = Sphere::exportMetadata(*rendered->sphere, picture.width(), picture.height());
        if (tags) xmp = VideoSphere::xmpPacket(*tags);
    }

    // Every format is written straight into the new file as its encoder makes it: the file's bytes
    // are never held beside the picture, and the picture is handed over to the encoder.
    auto descriptor = open();
    if (!descriptor) return fail(descriptor.error());
    auto filled = ImageEncoder::writeInto(std::move(picture), format, request.quality, xmp, *descriptor);
    if (!filled) return fail(filled.error());
    return written;
}

ExportResponse exportPicture(ExportRequest& request, const std::optional<std::vector<std::uint8_t>>& encodedSource) {
    const auto failed = [&](const Error& error) {
        ExportResponse failure;
        failure.id = request.id;
        failure.error = error.description();
        return failure;
    };
    const std::optional<ExportFormat> format = ImageEncoder::exportFormat(request.format);
    if (!format) return failed(Error{ErrorKind::unknownFormat, request.format});

    // The new file is made beside the target once there is something to write into it: made
    // without a name (under a hidden one where the folder takes no unnamed file), filled and
    // flushed through its descriptor, named and renamed onto target relative to the folder's
    // descriptor; gone on every other way out, a killed process's too where it had no name. A power
    // loss leaves the old file or the new, never an empty one; a link at target is replaced, not
    // followed. New files get 0666 less the umask, as any file the user makes.
    std::optional<DurableWrite::Replacement> replacement;
    const OpenTarget open = [&]() -> Result<int, Error> {
        if (!replacement) {
            auto begun = DurableWrite::Replacement::begin(request.targetPath, 0666);
            if (!begun) return fail(writeFailed(begun.error()));
            replacement.emplace(std::move(begun).value());
        }
        return replacement->descriptor();
    };
    auto written = write(request, *format, encodedSource, open);
    // Whether a watermark's system thumbnail made for an export's worker was not made because the
    // thumbnailer was stopped at its time limit: the worker, handed none, leaves the mark out, and
    // the answer says why.
    bool markTimedOut = false;
    const auto markPng = [&](int side) {
        auto png = QuickLookFallback::systemPng(request.watermark->imagePath, side);
        if (png) return std::move(png).value();
        markTimedOut = png.error() == DecodeError::thumbnailerTimedOut;
        return std::vector<std::uint8_t>{};
    };
    // A picture whose export's cost only measuring tells is exported whole by a worker held to
    // the request's memory, into the same new file.
    if (!written && written.error().kind == ErrorKind::measured) {
        auto descriptor = open();
        if (!descriptor) return failed(descriptor.error());
        SourceFallback fallback;
        // A watermark picture only the system's thumbnail reads, which its header says (and at what
        // size), is read in the worker from the thumbnail the service has had the system make
        // first, at that size: the worker exports once.
        const bool markPictured = request.watermark && request.watermark->mode != "text" &&
                                  Watermark::draws(watermarkOptions(*request.watermark));
        if (markPictured) {
            const auto declared = QuickLookFallback::declaredSize(request.watermark->imagePath);
            if (declared && fitsBitmap(declared->width, declared->height))
                fallback.markThumbnail = markPng(std::max(declared->width, declared->height));
        }
        written = WholeExport::run(request, encodedSource, *descriptor, fallback);
        // A watermark picture the worker could read only through the system's thumbnail has it made
        // here, at the size the worker asks (as the service asks it for a mark of its own), and the
        // worker exports again from its start with it.
        if (fallback.markLeft && request.watermark) {
            fallback.markLeft = false;
            fallback.markThumbnail = markPng(static_cast<int>(fallback.markEdge));
            if (::ftruncate(*descriptor, 0) != 0 || ::lseek(*descriptor, 0, SEEK_SET) != 0)
                return failed(writeFailed(errno));
            written = WholeExport::run(request, encodedSource, *descriptor, fallback);
        }
        // A worker that ran out of its memory with a watermark's picture to read, or a text to lay
        // out, may have run out for the mark, though the mark is counted there before it is read
        // with what the export really holds: it exports again without it, and only a picture too
        // large unmarked is refused.
        const bool textMarked = request.watermark && request.watermark->mode == "text" &&
                                Watermark::draws(watermarkOptions(*request.watermark));
        const auto ranOut = [&written] {
            return !written && written.error().kind == ErrorKind::pictureFailed &&
                   written.error().pictureError == DecodeError::tooLarge;
        };
        // A short text (a name, a year) adds nothing to what the export holds where it holds most,
        // the decode, whose peak varies a little from run to run: a worker that ran out with it ran
        // out where its unmarked twin may as well, and it is asked again as it stands, once.
        if (textMarked && ranOut() && Watermark::leastTextBytes(request.watermark->text) <= shortTextBytes) {
            if (::ftruncate(*descriptor, 0) != 0 || ::lseek(*descriptor, 0, SEEK_SET) != 0)
                return failed(writeFailed(errno));
            written = WholeExport::run(request, encodedSource, *descriptor, fallback);
        }
        if ((markPictured || textMarked) && ranOut()) {
            fallback.markOmitted = true;
            if (::ftruncate(*descriptor, 0) != 0 || ::lseek(*descriptor, 0, SEEK_SET) != 0)
                return failed(writeFailed(errno));
            if (textMarked) {
                // The text is let go of here and left out of the job altogether, with the memory its
                // copies took: the picture is written as its unmarked twin, the text said to be too
                // long to draw within the memory.
                std::string message = Watermark::textTooLong(request.watermark->text).description();
                request.watermark.reset();
                written = WholeExport::run(request, encodedSource, *descriptor, fallback);
                if (written) written->watermarkMessage = std::move(message);
            } else {
                written = WholeExport::run(request, encodedSource, *descriptor, fallback);
            }
        }
        // A source the worker could not read goes on here to the system's thumbnail, as one the
        // service cannot read itself does (a worker starts no thumbnailer), drawn and written into
        // the same new file from its start.
        if (fallback.failure) {
            if (::ftruncate(*descriptor, 0) != 0 || ::lseek(*descriptor, 0, SEEK_SET) != 0)
                return failed(writeFailed(errno));
            written = write(request, *format, encodedSource, open, &fallback);
        }
    }
    if (!written) return failed(written.error());
    if (markTimedOut && written->watermarkMessage)
        written->watermarkMessage = Watermark::Error{Watermark::ErrorKind::imageTooSlow, request.watermark->imagePath}.description();
    if (int error = replacement->place()) return failed(writeFailed(error));
    struct stat status;
    if (::fstat(replacement->descriptor(), &status) != 0) return failed(writeFailed(errno));

    ExportResponse response;
    response.id = request.id;
    response.width = written->width;
    response.height = written->height;
    response.format = ImageEncoder::name(*format);
    response.bytes = static_cast<std::int64_t>(status.st_size);
    response.watermarkError = std::move(written->watermarkMessage);
    if (written->frameBlank) response.frameBlank = true;
    return response;
}

ExportResponse answer(ExportRequest&& request) {
    if (!request.sourceThumb) return exportPicture(request, std::nullopt);
    const std::optional<std::vector<std::optional<ThumbRef>>> thumbs{{request.sourceThumb}};
    auto fetched = ThumbnailFetch::thumbnailBytes(thumbs, 1);
    if (fetched && fetched->size() == 1 && (*fetched)[0]) return exportPicture(request, (*fetched)[0]);
    ExportResponse response;
    response.id = request.id;
    response.error = std::string(ThumbnailFetch::notInCatalog);
    return response;
}

}  // namespace Export
