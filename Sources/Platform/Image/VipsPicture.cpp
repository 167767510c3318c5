#include "Platform/Image/VipsPicture.hpp"

#include "Platform/Image/PictureConversion.hpp"

#include <atomic>
#include <cstring>
#include <vector>

namespace PlatformImage::Vips {

Result<Shaped, PictureError> shaped(VipsImage* image, Alpha alphaKind) {
    const int width = vips_image_get_width(image), height = vips_image_get_height(image);
    if (width < 1 || height < 1) return fail(PictureError::zeroSize);
    if (width > maxSide || height > maxSide || std::int64_t{width} * height > maxPixels)
        return fail(PictureError::tooLarge);

    VipsImage* working = image;
    g_object_ref(working);
    Image holder(working);

    // Formats we do not hold go to the nearest we do: signed and wider integers to 16 bits,
    // doubles to floats, and complex numbers are refused as no picture.
    VipsBandFormat bandFormat = vips_image_get_format(working);
    Sample sample = Sample::uint8;
    VipsBandFormat wanted = VIPS_FORMAT_UCHAR;
    switch (bandFormat) {
    case VIPS_FORMAT_UCHAR: sample = Sample::uint8, wanted = VIPS_FORMAT_UCHAR; break;
    case VIPS_FORMAT_CHAR:
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT: sample = Sample::uint16, wanted = VIPS_FORMAT_USHORT; break;
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE: sample = Sample::float32, wanted = VIPS_FORMAT_FLOAT; break;
    default: return fail(PictureError::shortPixels);
    }
    if (bandFormat != wanted) {
        VipsImage* cast = nullptr;
        if (vips_cast(working, &cast, wanted, nullptr)) return fail(PictureError::shortPixels);
        holder.reset(cast);
        working = cast;
    }

    const int bands = vips_image_get_bands(working);
    const VipsInterpretation interpretation = vips_image_guess_interpretation(working);
    PixelFormat format;
    format.sample = sample;
    format.linear = sample == Sample::float32 && interpretation == VIPS_INTERPRETATION_scRGB;
    if (interpretation == VIPS_INTERPRETATION_CMYK && bands >= 4) {
        format.model = ColorModel::cmyk;
        format.alpha = bands >= 5 ? alphaKind : Alpha::none;
    } else if (bands <= 2) {
        format.model = ColorModel::gray;
        format.alpha = bands == 2 ? alphaKind : Alpha::none;
    } else {
        format.model = ColorModel::rgb;
        format.alpha = bands >= 4 ? alphaKind : Alpha::none;
    }
    // Extra bands beyond the ones we keep (a second alpha, spot channels) are dropped.
    if (bands > format.channels()) {
        VipsImage* trimmed = nullptr;
        if (vips_extract_band(working, &trimmed, 0, "n", format.channels(), nullptr)) return fail(PictureError::shortPixels);
        holder.reset(trimmed);
        working = trimmed;
    }

    return Shaped{std::move(holder), working, format};
}

std::vector<std::uint8_t> iccOf(VipsImage* image) {
    std::vector<std::uint8_t> icc;
    if (vips_image_get_typeof(image, VIPS_META_ICC_NAME)) {
        const void* data = nullptr;
        std::size_t length = 0;
        if (!vips_image_get_blob(image, VIPS_META_ICC_NAME, &data, &length) && data && length)
            icc.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
    }
    return icc;
}

namespace {

// What the strips of an image are converted into, strip by strip, as vips computes them.
struct Strips {
    PixelFormat format;            // of the computed image
    std::vector<std::uint8_t> icc; // its profile
    Alpha alpha;                   // of the 8-bit result
    std::size_t rowBytes = 0;      // of the 8-bit result
    std::vector<std::uint8_t> out;
};

int convertStrip(VipsRegion* region, VipsRect* area, void* context) {
    auto& strips = *static_cast<Strips*>(context);
    const std::size_t packed = static_cast<std::size_t>(area->width) * strips.format.bytesPerPixel();
    std::vector<std::uint8_t> rows(packed * static_cast<std::size_t>(area->height));
    for (int y = 0; y < area->height; ++y)
        std::memcpy(rows.data() + packed * y, VIPS_REGION_ADDR(region, area->left, area->top + y), packed);
    auto strip = Picture::make(area->width, area->height, strips.format, packed, std::move(rows), strips.icc);
    if (!strip) return -1;
    const Picture converted = toSRGB8(*strip, strips.alpha);
    for (int y = 0; y < area->height; ++y)
        std::memcpy(strips.out.data() + strips.rowBytes * static_cast<std::size_t>(area->top + y), converted.row(y),
                    strips.rowBytes);
    return 0;
}

// vips' thread pool settles a computation's outcome as soon as its last piece of work is handed
// out, before the workers have done it: a worker that fails after that is not heard. Its rows stay
// as they were (zero), and so do those a line cache blacked out for the workers waiting on the
// failed rows, so a loader that fails at its first pixel (a JPEG XL cut short) gave a black picture
// on some runs and a failure on others. Every region a computation asks for comes through this
// step, which notes a failure beneath it; the computation is judged by that note once it has
// returned, when every worker has ended.
struct Watch {
    std::atomic<bool> failed{false};
};

int passWatched(VipsRegion* out, void* sequence, void* /*image*/, void* watch, gboolean* /*stop*/) {
    auto* input = static_cast<VipsRegion*>(sequence);
    const VipsRect area = out->valid;
    if (vips_region_prepare(input, &area) == 0 && vips_region_region(out, input, &area, area.left, area.top) == 0)
        return 0;
    static_cast<Watch*>(watch)->failed = true;
    return -1;
}

// The image with the same header and pixels, computed through the watching step; nothing when
// the step cannot be built.
Image watched(VipsImage* image, Watch& watch) {
    Image out(vips_image_new());
    // Demand of any shape takes the input's own: the regions asked for are the ones it would get.
    if (!out || vips_image_pipelinev(out.get(), VIPS_DEMAND_STYLE_ANY, image, nullptr)) return nullptr;
    // The new image holds its input for as long as it lives.
    g_object_ref(image);
    vips_object_local(out.get(), image);
    if (vips_image_generate(out.get(), vips_start_one, passWatched, vips_stop_one, image, &watch)) return nullptr;
    return out;
}

}  // namespace

Result<Picture, PictureError> toPicture(VipsImage* image, Alpha alphaKind) {
    auto ready = shaped(image, alphaKind);
    if (!ready) return fail(ready.error());
    const PixelFormat format = ready->format;
    const int width = vips_image_get_width(image), height = vips_image_get_height(image);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * format.bytesPerPixel();
    // Computed straight into the picture's own bytes: a large picture is never held twice.
    std::vector<std::uint8_t> pixels(rowBytes * static_cast<std::size_t>(height));
    Image memory = viewOf(pixels.data(), width, height, format);
    Watch watch;
    Image computed = watched(ready->working, watch);
    if (!memory || !computed || vips_image_write(computed.get(), memory.get()) || watch.failed)
        return fail(PictureError::shortPixels);
    memory.reset();
    return Picture::make(width, height, format, rowBytes, std::move(pixels), iccOf(image));
}

Result<Picture, PictureError> toSRGB8Picture(VipsImage* image, Alpha alpha) {
    auto ready = shaped(image, Alpha::straight);
    if (!ready) return fail(ready.error());
    const int width = vips_image_get_width(image), height = vips_image_get_height(image);
    Strips strips{ready->format, iccOf(image), alpha, static_cast<std::size_t>(width) * (alpha == Alpha::none ? 3 : 4), {}};
    strips.out.resize(strips.rowBytes * static_cast<std::size_t>(height));
    Watch watch;
    Image computed = watched(ready->working, watch);
    if (!computed || vips_sink_disc(computed.get(), convertStrip, &strips) || watch.failed)
        return fail(PictureError::shortPixels);
    return Picture::make(width, height, {ColorModel::rgb, Sample::uint8, alpha}, strips.rowBytes, std::move(strips.out));
}

namespace {

VipsBandFormat bandFormatOf(const PixelFormat& format) {
    switch (format.sample) {
    case Sample::uint8: return VIPS_FORMAT_UCHAR;
    case Sample::uint16: return VIPS_FORMAT_USHORT;
    case Sample::float32: return VIPS_FORMAT_FLOAT;
    }
    return VIPS_FORMAT_UCHAR;
}

Image interpreted(VipsImage* image, const PixelFormat& format) {
    if (!image) return nullptr;
    VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB;
    switch (format.model) {
    case ColorModel::gray:
        interpretation = format.sample == Sample::uint16 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W;
        break;
    case ColorModel::rgb:
        interpretation = format.sample == Sample::uint16 ? VIPS_INTERPRETATION_RGB16
                         : format.linear                 ? VIPS_INTERPRETATION_scRGB
                                                         : VIPS_INTERPRETATION_sRGB;
        break;
    case ColorModel::cmyk: interpretation = VIPS_INTERPRETATION_CMYK; break;
    }
    image->Type = interpretation;
    return Image(image);
}

}  // namespace

Image fromPicture(const Picture& picture) {
    const auto& format = picture.format();
    const VipsBandFormat bandFormat = bandFormatOf(format);
    const std::size_t packed = static_cast<std::size_t>(picture.width()) * format.bytesPerPixel();
    const std::size_t size = packed * static_cast<std::size_t>(picture.height());
    VipsImage* image = nullptr;
    if (picture.rowBytes() == packed) {
        // Rows without padding are copied by vips in one go.
        image = vips_image_new_from_memory_copy(picture.row(0), size, picture.width(), picture.height(),
                                                format.channels(), bandFormat);
    } else {
        std::vector<std::uint8_t> bytes(size);
        for (int y = 0; y < picture.height(); ++y) std::memcpy(bytes.data() + packed * y, picture.row(y), packed);
        image = vips_image_new_from_memory_copy(bytes.data(), bytes.size(), picture.width(), picture.height(),
                                                format.channels(), bandFormat);
    }
    return interpreted(image, format);
}

Image viewOf(const std::uint8_t* pixels, int width, int height, const PixelFormat& format) {
    const std::size_t size = static_cast<std::size_t>(width) * format.bytesPerPixel() * static_cast<std::size_t>(height);
    return interpreted(
        vips_image_new_from_memory(pixels, size, width, height, format.channels(), bandFormatOf(format)), format);
}

}  // namespace PlatformImage::Vips
