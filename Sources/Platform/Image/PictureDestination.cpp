#include "Platform/Image/PictureDestination.hpp"

#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/VipsPicture.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace PlatformImage {
namespace {

// Whether PNG takes the picture only as toSRGB8 makes it: CMYK, which PNG cannot hold, and float
// samples, which carry extended or linear values that a plain cast would crush to black.
bool isConvertedForPNG(const PixelFormat& pixel) {
    return pixel.model == ColorModel::cmyk || pixel.sample == Sample::float32;
}

// A picture in a shape each saver takes as it is: for JPEG, 8 bits without alpha in RGB or gray.
Picture saveable(const Picture& picture, DestinationFormat format) {
    const PixelFormat& pixel = picture.format();
    if (format == DestinationFormat::jpeg) {
        const bool direct = pixel.sample == Sample::uint8 && pixel.alpha == Alpha::none && pixel.model != ColorModel::cmyk;
        return direct ? picture : toSRGB8(picture, Alpha::none);
    }
    return picture;
}

// Fills a region of the image convertedAsRead makes: its rows converted into a band of whole rows,
// then the region's part of each put in place.
int convertRegion(VipsRegion* region, void* /*sequence*/, void* conversion, void* /*unused*/, gboolean* /*stop*/) {
    const auto& rows = *static_cast<const SRGB8Rows*>(conversion);
    const VipsRect& area = region->valid;
    const std::size_t rowLength = static_cast<std::size_t>(vips_image_get_width(region->im)) * rows.channels();
    std::vector<std::uint8_t> band(rowLength * static_cast<std::size_t>(area.height));
    rows.convert(area.top, area.top + area.height, band.data());
    const std::size_t offset = static_cast<std::size_t>(area.left) * rows.channels();
    const std::size_t length = static_cast<std::size_t>(area.width) * rows.channels();
    for (int y = 0; y < area.height; ++y)
        std::memcpy(VIPS_REGION_ADDR(region, area.left, area.top + y), band.data() + rowLength * y + offset, length);
    return 0;
}

// The picture as toSRGB8 makes it, as an image whose rows are converted as the saver reads them, a
// few rows at a time on vips' workers: a large picture is never held beside a whole converted copy,
// which no figure of what an export holds counts. The image keeps the conversion, and through it
// the picture's rows, for as long as it lives.
Vips::Image convertedAsRead(const Picture& picture, Alpha alpha) {
    Vips::Image image(vips_image_new());
    if (!image) return nullptr;
    auto* rows = new SRGB8Rows(picture, alpha);
    g_object_set_data_full(G_OBJECT(image.get()), "quillory-srgb8-rows", rows,
                           [](gpointer data) { delete static_cast<SRGB8Rows*>(data); });
    // The header a view of toSRGB8's rows has.
    vips_image_init_fields(image.get(), picture.width(), picture.height(), rows->channels(), VIPS_FORMAT_UCHAR,
                           VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    if (vips_image_pipelinev(image.get(), VIPS_DEMAND_STYLE_FATSTRIP, nullptr) ||
        vips_image_generate(image.get(), nullptr, convertRegion, nullptr, rows, nullptr))
        return nullptr;
    return image;
}

// The image a saver reads, over the pixels of `ready` (which it keeps) when their rows are packed:
// a large picture is not copied again to be encoded.
Vips::Image prepared(const Picture& picture, DestinationFormat format, const DestinationOptions& options,
                     Picture& ready) {
    ensureStarted();
    if (format == DestinationFormat::png && isConvertedForPNG(picture.format())) {
        // Straight alpha and no profile, as toSRGB8 makes them.
        Vips::Image image = convertedAsRead(picture, picture.hasAlpha() ? Alpha::straight : Alpha::none);
        if (image && !options.xmp.empty())
            vips_image_set_blob_copy(image.get(), VIPS_META_XMP_NAME, options.xmp.data(), options.xmp.size());
        return image;
    }
    ready = saveable(picture, format);
    const bool packed = ready.rowBytes() == static_cast<std::size_t>(ready.width()) * ready.format().bytesPerPixel();
    Vips::Image image = packed ? Vips::viewOf(ready.row(0), ready.width(), ready.height(), ready.format())
                               : Vips::fromPicture(ready);
    if (!image) return nullptr;
    if (ready.format().alpha == Alpha::premultiplied) {
        VipsImage* straight = nullptr;
        if (vips_unpremultiply(image.get(), &straight, nullptr)) return nullptr;
        Vips::Image holder(straight);
        VipsImage* cast = nullptr;
        if (vips_cast(straight, &cast, vips_image_get_format(image.get()), nullptr)) return nullptr;
        cast->Type = image->Type;
        image.reset(cast);
    }
    if (!ready.icc().empty())
        vips_image_set_blob_copy(image.get(), VIPS_META_ICC_NAME, ready.icc().data(), ready.icc().size());
    if (!options.xmp.empty())
        vips_image_set_blob_copy(image.get(), VIPS_META_XMP_NAME, options.xmp.data(), options.xmp.size());
    return image;
}

// A target over an open file that keeps the system's error number of a failed write, read or seek
// (vips' own descriptor target keeps only its text). TIFF reads and seeks in what it wrote.
struct FileTarget {
    int descriptor = -1;
    int error = 0;

    static gint64 write(VipsTargetCustom*, const void* data, gint64 length, FileTarget* file) {
        ssize_t done;
        while ((done = ::write(file->descriptor, data, static_cast<std::size_t>(length))) < 0 && errno == EINTR) {}
        if (done < 0) file->error = errno;
        return done;
    }
    static gint64 read(VipsTargetCustom*, void* data, gint64 length, FileTarget* file) {
        ssize_t done;
        while ((done = ::read(file->descriptor, data, static_cast<std::size_t>(length))) < 0 && errno == EINTR) {}
        if (done < 0) file->error = errno;
        return done;
    }
    static gint64 seek(VipsTargetCustom*, gint64 offset, int whence, FileTarget* file) {
        const off_t at = ::lseek(file->descriptor, static_cast<off_t>(offset), whence);
        if (at < 0) file->error = errno;
        return at;
    }
};

int jpegQuality(const DestinationOptions& options) {
    if (!options.quality || !std::isfinite(*options.quality)) return 75;
    return static_cast<int>(std::clamp(std::lround(*options.quality * 100), 1L, 100L));
}

}  // namespace

std::string description(DestinationError error) {
    switch (error) {
    case DestinationError::refused: return "the encoder refused the picture";
    case DestinationError::written: return "the file could not be written";
    }
    return {};
}

Result<std::vector<std::uint8_t>, DestinationError> encodePicture(const Picture& picture, DestinationFormat format,
                                                                  const DestinationOptions& options) {
    Picture ready = picture;
    Vips::Image image = prepared(picture, format, options, ready);
    if (!image) return fail(DestinationError::refused);
    void* buffer = nullptr;
    std::size_t length = 0;
    int status = -1;
    switch (format) {
    case DestinationFormat::jpeg:
        status = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", jpegQuality(options), nullptr);
        break;
    case DestinationFormat::png: status = vips_pngsave_buffer(image.get(), &buffer, &length, nullptr); break;
    case DestinationFormat::tiff: status = vips_tiffsave_buffer(image.get(), &buffer, &length, nullptr); break;
    }
    if (status != 0 || !buffer || length == 0) {
        g_free(buffer);
        vips_error_clear();
        return fail(DestinationError::refused);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return bytes;
}

Result<Unit, DestinationError> writePicture(const Picture& picture, DestinationFormat format, int descriptor,
                                            const DestinationOptions& options, int* systemError) {
    Picture ready = picture;
    Vips::Image image = prepared(picture, format, options, ready);
    if (!image) return fail(DestinationError::refused);
    FileTarget file{descriptor};
    VipsTargetCustom* target = vips_target_custom_new();
    if (!target) {
        vips_error_clear();
        return fail(DestinationError::refused);
    }
    g_signal_connect(target, "write", G_CALLBACK(FileTarget::write), &file);
    g_signal_connect(target, "read", G_CALLBACK(FileTarget::read), &file);
    g_signal_connect(target, "seek", G_CALLBACK(FileTarget::seek), &file);
    VipsTarget* into = VIPS_TARGET(target);
    int status = -1;
    switch (format) {
    case DestinationFormat::jpeg:
        status = vips_jpegsave_target(image.get(), into, "Q", jpegQuality(options), nullptr);
        break;
    case DestinationFormat::png: status = vips_pngsave_target(image.get(), into, nullptr); break;
    case DestinationFormat::tiff: status = vips_tiffsave_target(image.get(), into, nullptr); break;
    }
    g_object_unref(target);
    if (status != 0 || file.error != 0) {
        vips_error_clear();
        if (file.error == 0) return fail(DestinationError::refused);
        if (systemError) *systemError = file.error;
        return fail(DestinationError::written);
    }
    return Unit{};
}

}  // namespace PlatformImage
