#include "Platform/Image/PictureDestination.hpp"

#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/VipsPicture.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// Rows of a strip of a TIFF file, as vips' saver lays them out by default.
constexpr int tiffStripRows = 128;

// Whether writeTiffInBands writes the picture: every picture the TIFF saver would take as it is.
// Premultiplied alpha is straightened by vips first.
bool isWrittenInBands(const Picture& picture) { return picture.format().alpha != Alpha::premultiplied; }

// libtiff's reads, writes and seeks in the file, through the target's own, which keep the system's
// error number.
tsize_t tiffRead(thandle_t file, tdata_t data, tsize_t length) {
    return static_cast<tsize_t>(FileTarget::read(nullptr, data, length, static_cast<FileTarget*>(file)));
}
tsize_t tiffWrite(thandle_t file, tdata_t data, tsize_t length) {
    auto* target = static_cast<FileTarget*>(file);
    // A short write is continued: libtiff takes anything short of the whole as a failure.
    tsize_t done = 0;
    while (done < length) {
        const gint64 wrote = FileTarget::write(nullptr, static_cast<const std::uint8_t*>(data) + done, length - done, target);
        if (wrote <= 0) {
            if (wrote == 0 && target->error == 0) target->error = EIO;
            return done > 0 ? done : -1;
        }
        done += wrote;
    }
    return done;
}
toff_t tiffSeek(thandle_t file, toff_t offset, int whence) {
    const gint64 at = FileTarget::seek(nullptr, static_cast<gint64>(offset), whence, static_cast<FileTarget*>(file));
    return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t file) {
    struct stat facts {};
    return ::fstat(static_cast<FileTarget*>(file)->descriptor, &facts) == 0 ? static_cast<toff_t>(facts.st_size) : 0;
}
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}
// libtiff's complaints are heard in what its calls return, and are never printed.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The picture written as a TIFF file by libtiff straight from its rows, one strip at a time: the
// same file vips' saver writes of it (the same tags, the same strips, in the same order), without
// the rows its workers and its writer hold in bands of their own beside the picture. Packed rows are
// written from the picture itself; others through one strip's copy.
bool writeTiffInBands(const Picture& picture, const DestinationOptions& options, FileTarget& file) {
    const PixelFormat& pixel = picture.format();
    const int width = picture.width(), height = picture.height();
    const int channels = pixel.channels();
    const std::size_t packed = static_cast<std::size_t>(width) * pixel.bytesPerPixel();
    TIFFOpenOptions* openOptions = TIFFOpenOptionsAlloc();
    if (!openOptions) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(openOptions, tiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(openOptions, tiffQuiet, nullptr);
    TIFF* tiff = TIFFClientOpenExt("picture", "w", &file, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                   tiffUnmap, openOptions);
    TIFFOpenOptionsFree(openOptions);
    if (!tiff) return false;
    // The fields in the order vips sets them: the order of those libtiff keeps apart (the profile,
    // the XMP packet, the ink set) decides where their values lie in the file.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // A picture in memory has vips' 1 pixel a millimetre, written in centimetres.
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 10.0);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 10.0);
    if (!picture.icc().empty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(picture.icc().size()), picture.icc().data());
    if (!options.xmp.empty())
        TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(options.xmp.size()), options.xmp.data());
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(pixel.bytesPerSample() * 8));
    int colours = 3;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    if (pixel.model == ColorModel::gray) {
        colours = 1;
        photometric = PHOTOMETRIC_MINISBLACK;
    } else if (pixel.model == ColorModel::cmyk) {
        colours = 4;
        photometric = PHOTOMETRIC_SEPARATED;
        TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
    }
    if (channels > colours) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(1), extra);
    }
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(tiffStripRows));
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, pixel.sample == Sample::float32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);

    bool written = true;
    std::vector<std::uint8_t> strip;
    if (picture.rowBytes() != packed) strip.resize(packed * static_cast<std::size_t>(std::min(tiffStripRows, height)));
    for (int top = 0, index = 0; written && top < height; top += tiffStripRows, ++index) {
        const int rows = std::min(tiffStripRows, height - top);
        const std::uint8_t* data = picture.row(top);
        if (!strip.empty()) {
            for (int y = 0; y < rows; ++y) std::memcpy(strip.data() + packed * y, picture.row(top + y), packed);
            data = strip.data();
        }
        const auto length = static_cast<tmsize_t>(packed * static_cast<std::size_t>(rows));
        // Uncompressed, a strip's bytes are its rows as they are: libtiff only reads them.
        written = TIFFWriteRawStrip(tiff, static_cast<std::uint32_t>(index), const_cast<std::uint8_t*>(data), length) == length;
    }
    // The directory is written once the strips are.
    if (written) written = TIFFWriteDirectory(tiff) == 1;
    TIFFClose(tiff);
    return written && file.error == 0;
}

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
    if (format == DestinationFormat::tiff && isWrittenInBands(picture)) {
        FileTarget file{descriptor};
        if (writeTiffInBands(picture, options, file)) return Unit{};
        if (file.error == 0) return fail(DestinationError::refused);
        if (systemError) *systemError = file.error;
        return fail(DestinationError::written);
    }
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
