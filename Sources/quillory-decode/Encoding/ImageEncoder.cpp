#include "Encoding/ImageEncoder.hpp"

#include "Encoding/WebPEncoder.hpp"

#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Graphics/TransparencyLayer.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureTransform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ImageEncoder {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;

Error renderFailed() { return {ErrorKind::renderFailed, {}}; }

std::int64_t roundedAway(double value) { return static_cast<std::int64_t>(std::round(value)); }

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

// The quality an encoder is given: 0 to 100, and 0 for what is not a number above 0.
float clampedQuality(float quality) { return !(quality > 0) ? 0.0f : std::min(quality, 100.0f); }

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
    case ErrorKind::measured: return ::description(DecodeError::measuredWhole);
    }
    return {};
}

Error writeFailed(int error) { return {ErrorKind::writeFailed, std::strerror(error)}; }

Error pictureFailed(DecodeError error) { return {ErrorKind::pictureFailed, {}, error}; }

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

Result<Rendered, Error> render(const Picture& picture, ExportFormat format, Bounds bounds,
                               const std::optional<Watermark::Options>& watermark,
                               const std::optional<Picture>& markPicture) {
    const Size stored{picture.width(), picture.height()};
    const double scale = fittingScale(stored, bounds);
    const Size output = outputSize(stored, bounds);
    const bool fillWhite = format == ExportFormat::jpeg && picture.hasAlpha();
    const bool drawsMark = watermark && Watermark::draws(*watermark);
    // Untouched, the picture keeps its depth and colour space into the encoder.
    if (scale >= 1 && !fillWhite && !drawsMark) return Rendered{picture, std::nullopt};

    const int width = static_cast<int>(output.width), height = static_cast<int>(output.height);
    const Picture scaled = width == picture.width() && height == picture.height()
                               ? picture
                               : PlatformImage::resized(picture, width, height);
    if (scaled.width() != width || scaled.height() != height) return fail(renderFailed());
    if (!drawsMark) {
        if (fillWhite) return Rendered{onWhite(scaled), std::nullopt};
        return Rendered{PlatformImage::toSRGB8(scaled, scaled.hasAlpha() ? Alpha::premultiplied : Alpha::none),
                        std::nullopt};
    }

    auto context = PlatformGraphics::BitmapContext::create(width, height);
    if (!context) return fail(renderFailed());
    const Picture base = fillWhite ? onWhite(scaled) : scaled;
    const std::vector<std::uint8_t> pixels = PlatformImage::rgba8(base, Alpha::premultiplied);
    if (!context->drawImage(pixels, width, height, static_cast<std::size_t>(width) * 4, {0, 0, double(width), double(height)}))
        return fail(renderFailed());
    std::optional<Watermark::Error> failure;
    {
        const Watermark::Options& options = *watermark;
        PlatformGraphics::TransparencyLayer layer(*context, watermarkAlpha(options.opacity));
        if (options.mode == "text") failure = Watermark::drawText(options, *context, width, height);
        else failure = Watermark::drawImage(options, markPicture, *context, width, height);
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
    return Rendered{std::move(drawn), std::move(message)};
}

Picture readied(Picture picture, ExportFormat format, float quality) {
    if (format != ExportFormat::webp) return picture;
    return WebPEncoder::readied(std::move(picture), clampedQuality(quality) >= 100);
}

Result<Unit, Error> writeInto(Picture picture, ExportFormat format, float quality, const std::string& xmp,
                              int descriptor) {
    const float clamped = clampedQuality(quality);
    if (format == ExportFormat::webp) {
        auto written = WebPEncoder::encodeInto(std::move(picture), clamped >= 100, clamped, descriptor);
        if (!written) {
            if (written.error().systemError > 0) return fail(writeFailed(written.error().systemError));
            return fail(pictureFailed(written.error().error));
        }
        return Unit{};
    }
    PlatformImage::DestinationOptions options;
    options.xmp = xmp;
    PlatformImage::DestinationFormat destination = PlatformImage::DestinationFormat::tiff;
    if (format == ExportFormat::jpeg) {
        destination = PlatformImage::DestinationFormat::jpeg;
        options.quality = static_cast<double>(clamped) / 100;
    } else if (format == ExportFormat::png) {
        destination = PlatformImage::DestinationFormat::png;
    }
    int systemError = 0;
    auto written = PlatformImage::writePicture(picture, destination, descriptor, options, &systemError);
    if (!written) {
        if (written.error() == PlatformImage::DestinationError::written) return fail(writeFailed(systemError));
        return fail(Error{ErrorKind::destinationFailed, {}});
    }
    return Unit{};
}

PlatformImage::KeptBytes keptBytes(ExportFormat format, float quality) {
    // The decoded picture at four samples a pixel, of two bytes when it is deep: PNG and TIFF read
    // its rows as they write them; JPEG reads them from an 8-bit copy of a deep one (a deep picture
    // written whole comes at 8 bits where that gives the same pixels), and lays one with alpha on
    // white in a copy of four bytes a pixel. Measured after the decode at full size: 2.0 to 3.8
    // bytes a pixel of 8-bit pictures, 5.7 to 6.8 of 16-bit ones written at 16 bits, 7.9 of an
    // 8-bit picture with alpha written as JPEG (100 megapixels).
    switch (format) {
    case ExportFormat::jpeg: return {4, 9, 8 + 4};
    case ExportFormat::png:
    case ExportFormat::tiff: return {4, 4, 8};
    case ExportFormat::webp: return WebPEncoder::heldBytesPerPixel(clampedQuality(quality) >= 100, WebPEncoder::Content::most);
    }
    return {4, 4, 8};
}

std::optional<PlatformImage::KeptBytes> keptBytesAtLeast(ExportFormat format, float quality) {
    if (format != ExportFormat::webp) return std::nullopt;
    return WebPEncoder::heldBytesPerPixel(clampedQuality(quality) >= 100, WebPEncoder::Content::least);
}

}  // namespace ImageEncoder
