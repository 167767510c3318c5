#include "Encoding/ImageEncoder.hpp"

#include "Decoding/ImageDecoder.hpp"
#include "Decoding/MovieDecoder.hpp"
#include "Decoding/QTVR.hpp"
#include "Decoding/QuickLookFallback.hpp"
#include "Decoding/Sphere.hpp"
#include "Decoding/VideoSphere.hpp"
#include "Encoding/Watermark.hpp"
#include "Encoding/WebPEncoder.hpp"

#include "CatalogPreview/PICTDecoder.hpp"
#include "Platform/Files/DurableWrite.hpp"
#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Graphics/TransparencyLayer.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Types/ContentType.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ImageEncoder {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::PictureSource;
using PlatformImage::Sample;

Error writeFailed(int error) { return {ErrorKind::writeFailed, std::strerror(error)}; }

Error renderFailed() { return {ErrorKind::renderFailed, {}}; }

Error pictureFailed(DecodeError error) { return {ErrorKind::pictureFailed, {}, error}; }

std::int64_t roundedAway(double value) { return static_cast<std::int64_t>(std::round(value)); }

// Writes a new file with `fill` in place of target through one durable replacement: made beside it
// under a hidden name, filled and flushed through its descriptor, renamed onto target relative to
// the folder's descriptor; removed on every other way out. A power loss leaves the old file or the
// new, never an empty one; a link at target is replaced, not followed. New files get 0666 less the
// umask, as any file the user makes.
template <class Fill>
Result<std::int64_t, Error> replaceWith(const std::filesystem::path& target, Fill fill) {
    auto replacement = DurableWrite::Replacement::begin(target.string(), 0666);
    if (!replacement) return fail(writeFailed(replacement.error()));
    Result<Unit, Error> filled = fill(replacement->descriptor());
    if (!filled) return fail(filled.error());
    if (int error = replacement->place()) return fail(writeFailed(error));
    struct stat status;
    if (::fstat(replacement->descriptor(), &status) != 0) return fail(writeFailed(errno));
    return static_cast<std::int64_t>(status.st_size);
}

// The picture on opaque white, 8-bit sRGB without alpha.
Picture onWhite(const Picture& picture) {
    std::vector<std::uint8_t> pixels = PlatformImage::rgba8(picture, Alpha::premultiplied);
    const std::size_t count = static_cast<std::size_t>(picture.width()) * picture.height();
    for (std::size_t i = 0; i < count; ++i) {
        const int uncovered = 255 - pixels[i * 4 + 3];
        for (int c = 0; c < 3; ++c) pixels[i * 3 + c] = static_cast<std::uint8_t>(std::min(255, pixels[i * 4 + c] + uncovered));
    }
    pixels.resize(count * 3);
    return Picture::make(picture.width(), picture.height(), {ColorModel::rgb, Sample::uint8, Alpha::none},
                         static_cast<std::size_t>(picture.width()) * 3, std::move(pixels))
        .value();
}

// A decoded source picture, whether it is a movie frame that looked blank, and the time of a
// dual-lens movie's stacked frame.
struct Decoded {
    Picture picture;
    bool frameBlank = false;
    std::optional<double> lensSeconds;
};

// The picture of a file: a QuickTime VR movie's poster view, a movie's poster frame (opened
// without its projection) or, under "eac-gopro", its two lenses' strips stacked, QuickDraw
// pictures through their own decoder, everything else through the picture decoder with the
// system's thumbnail as the last resort.
Result<Decoded, Error> decodeFile(const std::filesystem::path& path, std::int64_t edge,
                                  std::optional<std::int64_t> orientation, const std::optional<FramePacking>& packing,
                                  ImageDecoder::Depth depth, const std::optional<VideoProjection>& projection = std::nullopt) {
    const int bound = static_cast<int>(std::clamp<std::int64_t>(edge, 1, unboundedEdge));
    if (ContentType::extensionOf(path) == "mov" && QTVR::sniff(path)) {
        auto poster = QTVR::poster(path, bound);
        if (!poster) return fail(Error{ErrorKind::movieFailed, poster.error().description()});
        return Decoded{std::move(poster).value()};
    }
    if (MovieDecoder::handles(path) && projection && projection->projection == "eac-gopro") {
        // A dual-lens movie's two strips, stacked for the equirectangular picture.
        auto stacked = MovieDecoder::goProFrame(path, bound);
        if (!stacked) return fail(Error{ErrorKind::movieFailed, MovieDecoder::description(stacked.error())});
        return Decoded{std::move(stacked->picture), stacked->blank, stacked->seconds};
    }
    if (MovieDecoder::handles(path)) {
        auto poster = MovieDecoder::decode(path, bound, packing, std::nullopt, std::nullopt);
        if (!poster) return fail(Error{ErrorKind::movieFailed, MovieDecoder::description(poster.error())});
        return Decoded{std::move(poster->picture), poster->blank, poster->lensSeconds};
    }
    if (PICTDecoder::handles(path)) {
        // The picture's size is known only once it is read: its drawing is held to the export
        // budget, at four bytes a pixel, before it is made. A refusal names the frame's size.
        auto decoded = PICTDecoder::decode(path, bound, PICTDecoder::Enlarge::never, maxExportBytes / 4);
        if (!decoded) {
            const PICTDecoder::Error& failure = decoded.error();
            if (auto frame = failure.oversizedFrame())
                return fail(Error{ErrorKind::tooLarge, {}, DecodeError::noImage, frame->first, frame->second});
            return fail(Error{ErrorKind::pictureFailed, failure.decodeError() ? std::string{} : failure.description(),
                              failure.decodeError().value_or(DecodeError::noImage)});
        }
        return Decoded{std::move(decoded).value().picture};
    }
    auto decoded = ImageDecoder::decode(path, bound, orientation, packing, {.depth = depth});
    if (decoded) return Decoded{std::move(decoded).value().picture};
    const DecodeError failure = decoded.error();
    // A short file is reported as such, never replaced by another rendering.
    if (failure == DecodeError::cutShort) return fail(pictureFailed(failure));
    auto fallback = QuickLookFallback::thumbnail(path, bound, QuickLookFallback::Ceiling::none);
    if (fallback) return Decoded{std::move(fallback).value()};
    return fail(pictureFailed(failure == DecodeError::drewNothing ? failure : fallback.error()));
}

double watermarkAlpha(double opacity) {
    return std::isfinite(opacity) && opacity > 0 ? std::min(opacity, 100.0) / 100 : 0;
}

}  // namespace

std::optional<ExportFormat> exportFormat(const std::string& requested) {
    // Full Unicode upper-casing, as far as it can reach the four names: besides the ASCII letters,
    // the dotless i becomes "I" and the ligature "ﬀ" becomes "FF".
    std::string upper;
    for (std::size_t i = 0; i < requested.size(); ++i) {
        const char c = requested[i];
        if (requested.compare(i, 2, "\xC4\xB1") == 0) upper += 'I', ++i;
        else if (requested.compare(i, 3, "\xEF\xAC\x80") == 0) upper += "FF", i += 2;
        else upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (upper == "JPEG") return ExportFormat::jpeg;
    if (upper == "PNG") return ExportFormat::png;
    if (upper == "TIFF") return ExportFormat::tiff;
    if (upper == "WEBP") return ExportFormat::webp;
    return std::nullopt;
}

std::string name(ExportFormat format) {
    switch (format) {
    case ExportFormat::jpeg: return "JPEG";
    case ExportFormat::png: return "PNG";
    case ExportFormat::tiff: return "TIFF";
    case ExportFormat::webp: return "WEBP";
    }
    return {};
}

std::string Error::description() const {
    switch (kind) {
    case ErrorKind::unknownFormat: return "unknown export format " + detail;
    case ErrorKind::pictureFailed: return detail.empty() ? ::description(pictureError) : detail;
    case ErrorKind::movieFailed: return detail;
    case ErrorKind::writeFailed: return "could not write the exported file: " + detail;
    case ErrorKind::renderFailed: return "could not render the image at the requested size";
    case ErrorKind::destinationFailed: return "the encoder refused the image";
    case ErrorKind::tooLarge:
        return "the exported picture would be " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels, more than " + std::to_string(maxExportBytes >> 20) + " MB in memory";
    }
    return {};
}

double fittingScale(Size size, Bounds bounds) {
    if (size.width < 1 || size.height < 1) return 1;
    double scale = 1;
    if (bounds.maxWidth && *bounds.maxWidth > 0)
        scale = std::min(scale, static_cast<double>(*bounds.maxWidth) / static_cast<double>(size.width));
    if (bounds.maxHeight && *bounds.maxHeight > 0)
        scale = std::min(scale, static_cast<double>(*bounds.maxHeight) / static_cast<double>(size.height));
    return std::min(scale, 1.0);
}

std::int64_t decodeEdge(std::optional<Size> size, Bounds bounds) {
    if (!size) {
        std::int64_t edge = 0;
        if (bounds.maxWidth && *bounds.maxWidth > 0) edge = std::max(edge, *bounds.maxWidth);
        if (bounds.maxHeight && *bounds.maxHeight > 0) edge = std::max(edge, *bounds.maxHeight);
        return edge > 0 ? std::min(edge, unboundedEdge) : unboundedEdge;
    }
    const std::int64_t longest = std::max(size->width, size->height);
    const double scale = fittingScale(*size, bounds);
    const std::int64_t edge = roundedAway(scale * static_cast<double>(longest));
    return std::clamp<std::int64_t>(edge, 1, unboundedEdge);
}

Size outputSize(Size size, Bounds bounds) {
    const double scale = fittingScale(size, bounds);
    return {std::max<std::int64_t>(1, roundedAway(scale * static_cast<double>(size.width))),
            std::max<std::int64_t>(1, roundedAway(scale * static_cast<double>(size.height)))};
}

std::optional<Size> pixelSize(const PictureSource& source) {
    const PropertyMap properties = source.properties(0);
    double width = 0, height = 0;
    auto w = properties.find("PixelWidth"), h = properties.find("PixelHeight");
    if (w == properties.end() || h == properties.end() || !w->second.number(width) || !h->second.number(height))
        return std::nullopt;
    if (!(width >= 1) || !(height >= 1) || width > 1e12 || height > 1e12) return std::nullopt;
    return Size{static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
}

Result<Picture, DecodeError> decodeStored(const PictureSource& source, std::int64_t maxPixel) {
    const int bound = static_cast<int>(std::clamp<std::int64_t>(maxPixel, 1, unboundedEdge));
    auto thumbnail = source.thumbnail(0, {.maxPixelSize = bound, .withTransform = true});
    if (!thumbnail) return fail(DecodeError::unreadable);
    return std::move(thumbnail).value();
}

Result<Rendered, Error> renderForExport(const ExportRequest& request, ExportFormat format,
                                              std::optional<std::int64_t> orientation,
                                              const std::optional<std::vector<std::uint8_t>>& encodedSource) {
    const Bounds bounds{request.maxWidth, request.maxHeight};
    std::optional<Picture> decoded;
    bool frameBlank = false;
    if (encodedSource) {
        auto source = PictureSource::fromBytes(*encodedSource);
        if (!source) return fail(pictureFailed(DecodeError::unreadable));
        auto picture = decodeStored(source.value(), decodeEdge(pixelSize(source.value()), bounds));
        if (!picture) return fail(pictureFailed(picture.error()));
        decoded = std::move(picture).value();
    } else {
        const std::filesystem::path path(request.sourcePath);
        // QuickDraw pictures carry no orientation of their own to override.
        const std::optional<std::int64_t> used = PICTDecoder::handles(path) ? std::nullopt : orientation;
        std::optional<Size> size;
        // A movie's size is not known before it is opened: its edge comes from the bounds alone.
        if (!MovieDecoder::handles(path)) {
            if (auto shown = ImageDecoder::displaySize(path, used, std::nullopt)) size = Size{shown->width, shown->height};
        }
        const auto depth = request.keepDepth.value_or(false) ? ImageDecoder::Depth::keep : ImageDecoder::Depth::eightBits;
        // Four samples a pixel, of two bytes when a deep picture keeps its depth.
        if (size) {
            const Size output = outputSize(*size, bounds);
            const std::uint64_t bytesPerPixel = depth == ImageDecoder::Depth::keep ? 8 : 4;
            if (static_cast<std::uint64_t>(output.width) * static_cast<std::uint64_t>(output.height) >
                maxExportBytes / bytesPerPixel)
                return fail(Error{ErrorKind::tooLarge, {}, DecodeError::noImage, output.width, output.height});
        }
        auto picture = decodeFile(path, decodeEdge(size, bounds), used, request.stereo, depth, request.projection);
        // A QuickDraw picture refused as too large to draw names its frame: at its output size it
        // either passes the budget too, or it is drawn at that size, which fits.
        if (!picture && !size && picture.error().kind == ErrorKind::tooLarge) {
            const Size output = outputSize({picture.error().width, picture.error().height}, bounds);
            const Error refused{ErrorKind::tooLarge, {}, DecodeError::noImage, output.width, output.height};
            if (static_cast<std::uint64_t>(output.width) * static_cast<std::uint64_t>(output.height) > maxExportBytes / 4)
                return fail(refused);
            picture = decodeFile(path, std::max(output.width, output.height), used, request.stereo, depth,
                                 request.projection);
            if (!picture && picture.error().kind == ErrorKind::tooLarge) return fail(refused);
        }
        if (!picture) return fail(picture.error());
        decoded = std::move(picture->picture);
        frameBlank = picture->frameBlank;
        // A 360-degree source is written as one equirectangular picture; a dual-lens frame is
        // first levelled by the camera's pose at the frame's time.
        if (request.projection) {
            VideoProjection projection = *request.projection;
            if (projection.projection == "eac-gopro" && picture->lensSeconds)
                projection = VideoSphere::posed(projection, *picture->lensSeconds);
            auto flat = VideoSphere::equirect(projection, *decoded);
            if (!flat) return fail(pictureFailed(flat.error()));
            decoded = std::move(flat).value();
        }
    }

    const Picture& picture = *decoded;
    const Size stored{picture.width(), picture.height()};
    const double scale = fittingScale(stored, bounds);
    const Size output = outputSize(stored, bounds);
    const bool fillWhite = format == ExportFormat::jpeg && picture.hasAlpha();
    const bool watermark = request.watermark && Watermark::draws(*request.watermark);
    // Untouched, the picture keeps its depth and colour space into the encoder.
    if (scale >= 1 && !fillWhite && !watermark) return Rendered{picture, std::nullopt, frameBlank};

    const int width = static_cast<int>(output.width), height = static_cast<int>(output.height);
    const Picture scaled = width == picture.width() && height == picture.height()
                               ? picture
                               : PlatformImage::resized(picture, width, height);
    if (scaled.width() != width || scaled.height() != height) return fail(renderFailed());
    if (!watermark) {
        if (fillWhite) return Rendered{onWhite(scaled), std::nullopt, frameBlank};
        return Rendered{PlatformImage::toSRGB8(scaled, scaled.hasAlpha() ? Alpha::premultiplied : Alpha::none),
                        std::nullopt, frameBlank};
    }

    auto context = PlatformGraphics::BitmapContext::create(width, height);
    if (!context) return fail(renderFailed());
    const Picture base = fillWhite ? onWhite(scaled) : scaled;
    const std::vector<std::uint8_t> pixels = PlatformImage::rgba8(base, Alpha::premultiplied);
    if (!context->drawImage(pixels, width, height, static_cast<std::size_t>(width) * 4, {0, 0, double(width), double(height)}))
        return fail(renderFailed());
    std::optional<Watermark::Error> failure;
    {
        const WatermarkOptions& options = *request.watermark;
        PlatformGraphics::TransparencyLayer layer(*context, watermarkAlpha(options.opacity));
        if (options.mode == "text") {
            failure = Watermark::drawText(options, *context, width, height);
        } else {
            // A watermark picture is drawn at its natural size (up to unboundedEdge), upright by its
            // own orientation.
            auto mark =
                decodeFile(options.imagePath, unboundedEdge, std::nullopt, std::nullopt, ImageDecoder::Depth::eightBits);
            std::optional<Picture> picture;
            if (mark) picture = std::move(mark->picture);
            failure = Watermark::drawImage(options, picture, *context, width, height);
        }
    }
    if (!context->isValid()) return fail(renderFailed());
    PlatformGraphics::Bitmap bitmap = context->bitmap();
    auto made = Picture::make(width, height, {ColorModel::rgb, Sample::uint8, Alpha::premultiplied},
                              static_cast<std::size_t>(width) * 4, std::move(bitmap.pixels));
    if (!made) return fail(renderFailed());
    Picture drawn = std::move(made).value();
    // An opaque picture stays opaque: the watermark was laid over every pixel of it.
    if (!base.hasAlpha()) drawn = PlatformImage::toSRGB8(drawn, Alpha::none);
    std::optional<std::string> message;
    if (failure) message = failure->description();
    return Rendered{std::move(drawn), std::move(message), frameBlank};
}

Result<std::vector<std::uint8_t>, Error> encode(const Picture& picture, ExportFormat format, float quality,
                                                      const std::string& xmp) {
    const float clamped = !(quality > 0) ? 0.0f : std::min(quality, 100.0f);
    PlatformImage::DestinationOptions options;
    options.xmp = xmp;
    std::optional<PlatformImage::DestinationFormat> destination;
    switch (format) {
    case ExportFormat::jpeg:
        destination = PlatformImage::DestinationFormat::jpeg;
        options.quality = static_cast<double>(clamped) / 100;
        break;
    case ExportFormat::png: destination = PlatformImage::DestinationFormat::png; break;
    case ExportFormat::tiff: destination = PlatformImage::DestinationFormat::tiff; break;
    case ExportFormat::webp: break;
    }
    if (destination) {
        auto bytes = PlatformImage::encodePicture(picture, *destination, options);
        if (!bytes) return fail(Error{ErrorKind::destinationFailed, {}});
        return std::move(bytes).value();
    }
    auto bytes = clamped >= 100 ? WebPEncoder::encodeLossless(picture) : WebPEncoder::encode(picture, clamped);
    if (!bytes) return fail(pictureFailed(bytes.error()));
    return std::move(bytes).value();
}

Result<std::int64_t, Error> encodeToFile(const Picture& picture, PlatformImage::DestinationFormat format,
                                               const std::string& xmp, const std::filesystem::path& target) {
    return replaceWith(target, [&](int descriptor) -> Result<Unit, Error> {
        PlatformImage::DestinationOptions options;
        options.xmp = xmp;
        auto written = PlatformImage::writePicture(picture, format, descriptor, options);
        if (!written) return fail(Error{ErrorKind::destinationFailed, {}});
        return Unit{};
    });
}

Result<Unit, Error> writeAtomically(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& target) {
    auto written = replaceWith(target, [&](int descriptor) -> Result<Unit, Error> {
        if (int error = DurableWrite::writeAll(descriptor, bytes)) return fail(writeFailed(error));
        return Unit{};
    });
    if (!written) return fail(written.error());
    return Unit{};
}

ExportResponse exportPicture(const ExportRequest& request, const std::optional<std::vector<std::uint8_t>>& encodedSource) {
    ExportResponse response;
    response.id = request.id;
    const auto failed = [&](const Error& error) {
        ExportResponse failure;
        failure.id = request.id;
        failure.error = error.description();
        return failure;
    };
    const std::optional<ExportFormat> format = exportFormat(request.format);
    if (!format) return failed(Error{ErrorKind::unknownFormat, request.format});

    auto rendered = renderForExport(request, *format, request.orientation, encodedSource);
    if (!rendered) return failed(rendered.error());
    const Picture& picture = rendered->picture;

    // Only photo-sphere XMP is ever carried into an export, never the source's own metadata, and
    // none into WebP or a catalog thumbnail: a 360-degree source's from its projection, else a
    // photo sphere's own tags made anew for the written size.
    std::string xmp;
    if (*format != ExportFormat::webp && !encodedSource) {
        std::optional<VideoSphere::Tags> tags;
        if (request.projection) tags = VideoSphere::exportMetadata(*request.projection, picture.width(), picture.height());
        if (!tags) tags = Sphere::exportMetadata(request.sourcePath, picture.width(), picture.height(), request.orientation);
        if (tags) xmp = VideoSphere::xmpPacket(*tags);
    }

    std::int64_t written = 0;
    const bool keepDepth = request.keepDepth.value_or(false);
    if (keepDepth && (*format == ExportFormat::png || *format == ExportFormat::tiff)) {
        const auto destination =
            *format == ExportFormat::png ? PlatformImage::DestinationFormat::png : PlatformImage::DestinationFormat::tiff;
        auto size = encodeToFile(picture, destination, xmp, request.targetPath);
        if (!size) return failed(size.error());
        written = size.value();
    } else {
        auto bytes = encode(picture, *format, request.quality, xmp);
        if (!bytes) return failed(bytes.error());
        auto done = writeAtomically(bytes.value(), request.targetPath);
        if (!done) return failed(done.error());
        written = static_cast<std::int64_t>(bytes->size());
    }

    response.width = picture.width();
    response.height = picture.height();
    response.format = name(*format);
    response.bytes = written;
    response.watermarkError = std::move(rendered->watermarkMessage);
    if (rendered->frameBlank) response.frameBlank = true;
    return response;
}

}  // namespace ImageEncoder
