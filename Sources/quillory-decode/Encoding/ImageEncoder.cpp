#include "Encoding/ImageEncoder.hpp"

#include "Encoding/WebPEncoder.hpp"

#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Graphics/TransparencyLayer.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Text/FontFace.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

namespace ImageEncoder {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;

Error renderFailed() { return {ErrorKind::renderFailed, {}}; }

std::int64_t roundedAway(double value) { return static_cast<std::int64_t>(std::round(value)); }

// The quality an encoder is given: 0 to 100, and 0 for what is not a number above 0.
float clampedQuality(float quality) { return !(quality > 0) ? 0.0f : std::min(quality, 100.0f); }

// A count with its thousands set apart by commas, as texts for people write it.
std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " \u00d7 " + std::to_string(height);
}

// The format's name as a person writes it.
std::string formatText(ExportFormat format) { return format == ExportFormat::webp ? "WebP" : name(format); }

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
    case ErrorKind::pastFormat: {
        const std::optional<ExportFormat> format = exportFormat(detail);
        return detail + " holds at most " + grouped(format ? largestSide(*format).value_or(0) : 0) +
               " pixels a side; the export would be " + sizeText(width, height);
    }
    case ErrorKind::pastReading:
        return "the picture is " + sizeText(width, height) + " pixels, past the " + grouped(PlatformImage::maxStoredSide) +
               " pixels a side this service reads";
    case ErrorKind::measured: return ::description(DecodeError::measuredWhole);
    }
    return {};
}

Error writeFailed(int error) { return {ErrorKind::writeFailed, std::strerror(error)}; }

Error pictureFailed(DecodeError error) { return {ErrorKind::pictureFailed, {}, error}; }

std::optional<std::int64_t> largestSide(ExportFormat format) {
    switch (format) {
    case ExportFormat::jpeg: return 65500;
    case ExportFormat::webp: return 16383;
    case ExportFormat::png:
    case ExportFormat::tiff: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Error> pastFormat(ExportFormat format, Size output) {
    const std::optional<std::int64_t> largest = largestSide(format);
    if (!largest || (output.width <= *largest && output.height <= *largest)) return std::nullopt;
    return Error{ErrorKind::pastFormat, formatText(format), DecodeError::noImage, output.width, output.height};
}

std::optional<Error> pastReading(Size size) {
    if (size.width <= PlatformImage::maxStoredSide && size.height <= PlatformImage::maxStoredSide) return std::nullopt;
    return Error{ErrorKind::pastReading, {}, DecodeError::noImage, size.width, size.height};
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
    return std::max<std::int64_t>(edge, 1);
}

Size outputSize(Size size, Bounds bounds) {
    const double scale = fittingScale(size, bounds);
    return {std::max<std::int64_t>(1, roundedAway(scale * static_cast<double>(size.width))),
            std::max<std::int64_t>(1, roundedAway(scale * static_cast<double>(size.height)))};
}

namespace {

// Where a drawing puts ink on a canvas of width x height, learnt from a recording of it; nothing
// when it puts none there.
Result<std::optional<PlatformGraphics::PixelRect>, Error> recordedInk(
    int width, int height, const std::function<void(PlatformGraphics::BitmapContext&)>& mark) {
    auto measuring = PlatformGraphics::BitmapContext::measuring(width, height);
    if (!measuring) return fail(renderFailed());
    mark(*measuring);
    return measuring->inkExtent();
}

// Draws the watermark over the drawn picture (8-bit sRGB rows: opaque at three samples, else
// premultiplied at four) where its ink can fall, one band of rows at a time, each band in tiles no
// wider than a bitmap's side: each tile's pixels are put in a window of the canvas, the watermark
// is drawn there at its opacity exactly as on a bitmap of the whole picture, and the pixels are put
// back as such a bitmap gives them. `ink` holds every pixel the watermark inks (any larger box
// draws the same pixels); nothing means it inks none. Nothing of the canvas is held beside the
// picture but one tile; the picture must be its rows' only holder.
Result<Picture, Error> markedOver(Picture drawn, double alpha, const std::optional<PlatformGraphics::PixelRect>& ink,
                                  const std::function<void(PlatformGraphics::BitmapContext&)>& mark) {
    const int width = drawn.width(), height = drawn.height();
    if (!ink) return drawn;
    // Two pixels more for what smoothing lays beside the ink's edges.
    constexpr int margin = 2;
    const int left = std::max(0, ink->x - margin), top = std::max(0, ink->y - margin);
    const int right = std::min(width, ink->x + ink->width + margin), bottom = std::min(height, ink->y + ink->height + margin);
    if (!(left < right) || !(top < bottom)) return drawn;
    const bool opaque = !drawn.hasAlpha();
    const int channels = opaque ? 3 : 4;
    const std::size_t rowBytes = drawn.rowBytes();
    // Ink wider than a bitmap's side is drawn in tiles of even width across it.
    const int tiles = (right - left + PlatformGraphics::BitmapContext::maxSide - 1) / PlatformGraphics::BitmapContext::maxSide;
    const int tileWidth = (right - left + tiles - 1) / tiles;
    const int bandRows = static_cast<int>(std::clamp<std::size_t>(
        markBandBytes / (static_cast<std::size_t>(tileWidth) * 4), 1, static_cast<std::size_t>(bottom - top)));
    bool failed = false;
    const PlatformImage::PixelFormat format = drawn.format();
    const auto drawBands = [&](std::span<std::uint8_t> storage) {
        std::vector<std::uint8_t> read;
        for (int first = top; first < bottom && !failed; first += bandRows) {
            const int rows = std::min(bandRows, bottom - first);
            for (int tileLeft = left; tileLeft < right && !failed; tileLeft += tileWidth) {
                const int columns = std::min(tileWidth, right - tileLeft);
                auto window = PlatformGraphics::BitmapContext::window(width, height, {tileLeft, first, columns, rows});
                if (!window) {
                    failed = true;
                    break;
                }
                window->writeRows([&](int y, std::uint32_t* row) {
                    const std::uint8_t* pixel = storage.data() + rowBytes * static_cast<std::size_t>(first + y) +
                                                static_cast<std::size_t>(tileLeft) * channels;
                    for (int x = 0; x < columns; ++x, pixel += channels)
                        row[x] = (std::uint32_t{opaque ? std::uint8_t{255} : pixel[3]} << 24) |
                                 (std::uint32_t{pixel[0]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[2];
                });
                {
                    PlatformGraphics::TransparencyLayer layer(*window, alpha);
                    mark(*window);
                }
                if (!window->isValid()) {
                    failed = true;
                    break;
                }
                // The tile as a bitmap of the whole canvas gives it: premultiplied RGBA, then for an
                // opaque picture its colour as toSRGB8 makes it.
                read.resize(static_cast<std::size_t>(columns) * 4 * static_cast<std::size_t>(rows));
                window->readRows([&](int y, const std::uint32_t* row) {
                    std::uint8_t* out = read.data() + static_cast<std::size_t>(columns) * 4 * static_cast<std::size_t>(y);
                    for (int x = 0; x < columns; ++x, out += 4) {
                        const std::uint32_t word = row[x];
                        out[0] = static_cast<std::uint8_t>(word >> 16), out[1] = static_cast<std::uint8_t>(word >> 8),
                        out[2] = static_cast<std::uint8_t>(word), out[3] = static_cast<std::uint8_t>(word >> 24);
                    }
                });
                window.reset();
                std::vector<std::uint8_t> band = std::move(read);
                if (opaque) {
                    auto bitmap = Picture::make(columns, rows, {ColorModel::rgb, Sample::uint8, Alpha::premultiplied},
                                                static_cast<std::size_t>(columns) * 4, std::move(band));
                    if (!bitmap) {
                        failed = true;
                        break;
                    }
                    const Picture colour = PlatformImage::toSRGB8(bitmap.value(), Alpha::none);
                    band.assign(colour.pixels().begin(), colour.pixels().end());
                }
                const std::size_t length = static_cast<std::size_t>(columns) * channels;
                for (int y = 0; y < rows; ++y)
                    std::memcpy(storage.data() + rowBytes * static_cast<std::size_t>(first + y) +
                                    static_cast<std::size_t>(tileLeft) * channels,
                                band.data() + length * static_cast<std::size_t>(y), length);
                read = std::move(band);
            }
        }
    };
    auto marked = Picture::rewritten(std::move(drawn), width, height, format, rowBytes, drawBands);
    // Rows another picture shares (a decoder's) are copied once to be drawn on.
    if (!marked && !failed) {
        const std::span<const std::uint8_t> pixels = drawn.pixels();
        auto own = Picture::make(width, height, format, rowBytes, std::vector<std::uint8_t>(pixels.begin(), pixels.end()));
        if (!own) return fail(renderFailed());
        Picture copy = std::move(own).value();
        drawn = std::move(copy);
        marked = Picture::rewritten(std::move(drawn), width, height, format, rowBytes, drawBands);
    }
    if (!marked || failed) return fail(renderFailed());
    return std::move(*marked);
}

// A text mark's font and layout. What drawing it left in the text and drawing libraries' caches,
// which they keep for the whole process (a glyph's image, tens of megabytes at thousands of
// pixels), is let go of with them: no later request holds it.
struct TextMark {
    std::unique_ptr<PlatformText::FontFace> font;
    std::optional<Watermark::TextBlock> block;
    TextMark() = default;
    TextMark(const TextMark&) = delete;
    TextMark& operator=(const TextMark&) = delete;
    ~TextMark() {
        const bool drawn = block && block->inkExtent();
        if (drawn) block->letGoOfRenderedGlyphs();
        block.reset();
        font.reset();
        if (drawn) PlatformText::FontFace::letGoOfGlyphCaches();
    }
};

}  // namespace

Result<Rendered, Error> render(Picture picture, ExportFormat format, Bounds bounds,
                               const std::optional<Watermark::Options>& watermark,
                               const std::optional<Watermark::MarkPicture>& markPicture,
                               std::optional<std::uint64_t> room) {
    const Size stored{picture.width(), picture.height()};
    const std::uint64_t handed = static_cast<std::uint64_t>(picture.rowBytes()) * static_cast<std::uint64_t>(picture.height());
    const double scale = fittingScale(stored, bounds);
    const Size output = outputSize(stored, bounds);
    const int width = static_cast<int>(output.width), height = static_cast<int>(output.height);
    const bool fillWhite = format == ExportFormat::jpeg && picture.hasAlpha();
    // A watermark picture that is not drawn (not opened, or left out as one that could not be held),
    // whether the bitmap could not take it (larger than its largest side) or a canvas past what a
    // window can stand for, is known before anything is: the picture is rendered as it is unmarked,
    // the reason beside it.
    std::optional<Watermark::Error> failure;
    const bool markPictured = watermark && Watermark::draws(*watermark) && watermark->mode != "text";
    if (markPictured && (!markPicture || markPicture->width < 1 || markPicture->height < 1 ||
                         markPicture->width > PlatformGraphics::BitmapContext::maxSide ||
                         markPicture->height > PlatformGraphics::BitmapContext::maxSide ||
                         width > PlatformGraphics::BitmapContext::maxCanvasSide ||
                         height > PlatformGraphics::BitmapContext::maxCanvasSide))
        failure = Watermark::Error{markPicture && markPicture->thumbnailerTimedOut ? Watermark::ErrorKind::imageTooSlow
                                                                                   : Watermark::ErrorKind::imageUnopened,
                                   watermark->imagePath};
    std::optional<std::string> message;
    if (failure) message = failure->description();
    const bool drawsMark = watermark && Watermark::draws(*watermark) && !failure;
    // Untouched, the picture keeps its depth and colour space into the encoder.
    if (scale >= 1 && !fillWhite && !drawsMark) return Rendered{std::move(picture), std::move(message)};

    if (width != picture.width() || height != picture.height()) {
        Picture scaled = PlatformImage::resized(picture, width, height);
        picture = std::move(scaled);
    }
    if (picture.width() != width || picture.height() != height) return fail(renderFailed());
    // The picture as a bitmap of it gives it back: 8-bit sRGB, laid on white for JPEG, opaque at
    // three samples, else premultiplied; made over the picture's own rows, never beside them.
    const bool alpha = picture.hasAlpha();
    Picture drawn = fillWhite ? PlatformImage::onWhiteOver(std::move(picture))
                              : PlatformImage::toSRGB8Over(std::move(picture), alpha ? Alpha::premultiplied : Alpha::none);
    if (!drawsMark) return Rendered{std::move(drawn), std::move(message)};

    // A text that is not drawn (no font) costs no more than the bitmap it would be drawn on; a
    // watermark that is is drawn only over the rows where its ink falls.
    const Watermark::Options& options = *watermark;
    std::function<void(PlatformGraphics::BitmapContext&)> mark;
    TextMark textMark;
    std::unique_ptr<PlatformText::FontFace>& font = textMark.font;
    std::optional<Watermark::TextBlock>& text = textMark.block;
    if (options.mode == "text") {
        auto resolved = Watermark::resolveFont(options);
        if (!resolved) {
            failure = resolved.error();
        } else {
            font = std::move(resolved).value();
            // The text is laid out once, within what the request's memory has left beside the
            // picture and the band it is drawn in; its layout gives its ink's extent and every band.
            const std::uint64_t held = drawn.pixels().size() + markBandsBytes;
            std::uint64_t left = held < PlatformImage::maxWholeDecodeBytes ? PlatformImage::maxWholeDecodeBytes - held : 0;
            // Where the export is measured, what its process may still hold, less what the picture
            // drawn on holds beyond the one handed in, and the band.
            if (room) {
                const std::uint64_t more = drawn.pixels().size() > handed ? drawn.pixels().size() - handed : 0;
                left = std::min(left, *room > more + markBandsBytes ? *room - more - markBandsBytes : 0);
            }
            auto laid = Watermark::TextBlock::layOut(options, *font, width, height, left);
            if (!laid) {
                failure = laid.error();
            } else {
                text = std::move(laid).value();
                mark = [&](PlatformGraphics::BitmapContext& context) { text->draw(context); };
            }
        }
    } else if (markPicture->part) {
        mark = [&](PlatformGraphics::BitmapContext& context) { Watermark::drawImage(options, markPicture, context, width, height); };
    }
    if (mark) {
        // A text's ink is known from its layout; a picture's is learnt from a recording of its drawing.
        auto ink = text ? Result<std::optional<PlatformGraphics::PixelRect>, Error>(text->inkExtent())
                        : recordedInk(width, height, mark);
        if (!ink) return fail(ink.error());
        auto marked = markedOver(std::move(drawn), watermarkAlpha(options.opacity), ink.value(), mark);
        if (!marked) return fail(marked.error());
        drawn = std::move(marked).value();
    }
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
    // What the format cannot hold is refused by its size, never handed to the encoder to find.
    if (auto refused = pastFormat(format, {picture.width(), picture.height()})) return fail(*refused);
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
