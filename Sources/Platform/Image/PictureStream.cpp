// PictureSource::writeJpeg: picture 0 of a source written as a JPEG file by one vips pipeline that
// reads the file in stored order and writes the file as the rows come, for pictures too large to be
// held whole on their way. Each road mirrors the loader that thumbnail() would take for the picture,
// step for step, so that the rows are the ones that loader would have given.
#include "Platform/Image/PictureSource.hpp"

// jpeglib.h needs FILE and size_t declared before it; the scale helpers need it before them.
#include <cstdio>
#include <jpeglib.h>
#include "Platform/Image/JpegScanlines.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/Affordability.hpp"
#include "Platform/Image/InterlacedLoader.hpp"
#include "Platform/Image/PictureSourceState.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Image/ReadAhead.hpp"
#include "Platform/Image/VipsPicture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace PlatformImage {
namespace {

// What the last step of the pipeline saw of the rows it passed on: whether they were all one colour.
// Regions are computed by several workers in any order, so each compares its own pixels with its
// first one, and the regions' first pixels are compared here.
class Flatness {
public:
    void region(bool uniform, std::uint32_t first) {
        std::lock_guard guard(lock_);
        if (!uniform) varied_ = true;
        if (!reference_) reference_ = first;
        else if (*reference_ != first) varied_ = true;
    }
    bool flat() {
        std::lock_guard guard(lock_);
        return reference_ && !varied_;
    }

private:
    std::mutex lock_;
    std::optional<std::uint32_t> reference_;
    bool varied_ = false;
};

// A pixel as 8-bit premultiplied red, green, blue and alpha in one word, as pictures are judged.
std::uint32_t word(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    if (a != 255) r = r * a / 255, g = g * a / 255, b = b * a / 255;
    return (r << 24) | (g << 16) | (b << 8) | a;
}

// The last step: 8-bit gray or RGB rows without alpha go to the saver as they are (their profile
// kept), as an encoder takes such a picture; any other rows are converted as it converts them, to
// 8-bit sRGB through their profile with alpha dropped. Either way each pixel is looked at once.
// It also notes a failure beneath it: vips' thread pool may settle the save as done before a worker
// that failed is heard (see toPicture), leaving that worker's rows black in the file.
struct LastStep {
    PixelFormat format;            // of the rows coming in
    std::vector<std::uint8_t> icc; // their profile
    bool converts = false;
    Flatness flatness;
    std::atomic<bool> failed{false};
};

// Words of `count` 8-bit pixels of `channels` samples (1 gray, 3 RGB, 4 straight RGBA).
template <class Each>
void forEachWord(const std::uint8_t* pixels, int count, int channels, Each each) {
    for (int x = 0; x < count; ++x, pixels += channels) {
        switch (channels) {
        case 1: each(word(pixels[0], pixels[0], pixels[0], 255)); break;
        case 3: each(word(pixels[0], pixels[1], pixels[2], 255)); break;
        default: each(word(pixels[0], pixels[1], pixels[2], pixels[3])); break;
        }
    }
}

int generateLastStep(VipsRegion* out, void* sequence, void* /*image*/, void* context, gboolean* /*stop*/) {
    auto* input = static_cast<VipsRegion*>(sequence);
    auto& step = *static_cast<LastStep*>(context);
    const VipsRect area = out->valid;
    const auto failed = [&step] {
        step.failed = true;
        return -1;
    };
    if (vips_region_prepare(input, &area)) return failed();
    bool uniform = true;
    std::optional<std::uint32_t> first;
    const auto look = [&](std::uint32_t pixel) {
        if (!first) first = pixel;
        else if (pixel != *first) uniform = false;
    };
    if (!step.converts) {
        if (vips_region_region(out, input, &area, area.left, area.top)) return failed();
        const int channels = step.format.channels();
        for (int y = 0; y < area.height && uniform; ++y)
            forEachWord(VIPS_REGION_ADDR(input, area.left, area.top + y), area.width, channels, look);
    } else {
        const std::size_t packed = static_cast<std::size_t>(area.width) * step.format.bytesPerPixel();
        std::vector<std::uint8_t> rows(packed * static_cast<std::size_t>(area.height));
        for (int y = 0; y < area.height; ++y)
            std::memcpy(rows.data() + packed * y, VIPS_REGION_ADDR(input, area.left, area.top + y), packed);
        auto strip = Picture::make(area.width, area.height, step.format, packed, std::move(rows), step.icc);
        if (!strip) return failed();
        // Converted with alpha kept straight, so that the rows are judged as the 8-bit picture with
        // alpha would be; the saver gets the colour alone.
        const bool alpha = step.format.alpha != Alpha::none;
        const Picture converted = toSRGB8(*strip, alpha ? Alpha::straight : Alpha::none);
        const int channels = alpha ? 4 : 3;
        for (int y = 0; y < area.height; ++y) {
            const std::uint8_t* from = converted.row(y);
            if (uniform) forEachWord(from, area.width, channels, look);
            auto* to = reinterpret_cast<std::uint8_t*>(VIPS_REGION_ADDR(out, area.left, area.top + y));
            if (!alpha) {
                std::memcpy(to, from, static_cast<std::size_t>(area.width) * 3);
                continue;
            }
            for (int x = 0; x < area.width; ++x, from += 4, to += 3) to[0] = from[0], to[1] = from[1], to[2] = from[2];
        }
    }
    if (first) step.flatness.region(uniform, *first);
    return 0;
}

// The rows of `pixels` through the last step, with the header a picture made from them has: no
// metadata but the profile of rows passed as they are, and the resolution and interpretation of a
// picture handed to the saver.
Vips::Image lastStep(VipsImage* pixels, LastStep& step) {
    auto ready = Vips::shaped(pixels, Alpha::straight);
    if (!ready) return nullptr;
    step.format = ready->format;
    step.icc = Vips::iccOf(pixels);
    step.converts = !(step.format.sample == Sample::uint8 && step.format.alpha == Alpha::none &&
                      step.format.model != ColorModel::cmyk);
    VipsImage* in = ready->working;
    Vips::Image out(vips_image_new());
    if (vips_image_pipelinev(out.get(), VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr)) return nullptr;
    // The new image holds its input for as long as it lives.
    g_object_ref(in);
    vips_object_local(out.get(), in);
    VipsImage* image = out.get();
    if (step.converts) {
        image->Bands = 3;
        image->BandFmt = VIPS_FORMAT_UCHAR;
    }
    image->Type = step.format.model == ColorModel::gray && !step.converts ? VIPS_INTERPRETATION_B_W
                                                                         : VIPS_INTERPRETATION_sRGB;
    image->Xres = image->Yres = 1.0;
    image->Xoffset = image->Yoffset = 0;
    if (vips_image_generate(image, vips_start_one, generateLastStep, vips_stop_one, in, &step)) return nullptr;
    // Nothing of the source's metadata is written: only the profile of rows left unconverted.
    gchar** fields = vips_image_get_fields(image);
    for (gchar** field = fields; field && *field; ++field)
        if (step.converts || std::strcmp(*field, VIPS_META_ICC_NAME) != 0) vips_image_remove(image, *field);
    g_strfreev(fields);
    return out;
}

// The DCT scale at which the reduced-scale JPEG loader decodes a picture for the target: the
// denominator of 1/1, 1/2, 1/4 or 1/8.
int jpegShrink(VipsImage* header, int target) {
    return static_cast<int>(
        fastScaleDenominator(std::max(vips_image_get_width(header), vips_image_get_height(header)), target));
}

// A JPEG, as the reduced-scale JPEG loader makes it: libjpeg's smallest DCT scale that still covers
// the target, then resampled to the target and cut or padded to its exact size.
Vips::Image jpegRoad(const PictureSource::State& state, VipsImage* header, int target) {
    const int shrink = jpegShrink(header, target);
    Vips::Source source = state.source();
    if (!source) return nullptr;
    VipsImage* loaded = nullptr;
    if (vips_jpegload_source(source.get(), &loaded, "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL, nullptr))
        return nullptr;
    Vips::Image image(loaded);
    const int decodedWidth = vips_image_get_width(loaded), decodedHeight = vips_image_get_height(loaded);
    if (std::max(decodedWidth, decodedHeight) <= target) return image;
    const FittedSize size = fitLongSide(decodedWidth, decodedHeight, target);
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    VipsImage* scaled = nullptr;
    if (vips_resize(loaded, &scaled, static_cast<double>(w) / decodedWidth, "vscale",
                    static_cast<double>(h) / decodedHeight, nullptr))
        return nullptr;
    image.reset(scaled);
    if (vips_image_get_width(scaled) != w || vips_image_get_height(scaled) != h) {
        VipsImage* exact = nullptr;
        if (vips_gravity(scaled, &exact, VIPS_COMPASS_DIRECTION_NORTH_WEST, w, h, "extend", VIPS_EXTEND_COPY, nullptr))
            return nullptr;
        image.reset(exact);
    }
    return image;
}

// 16-bit samples, as the deep loader makes them: decoded ahead on a thread of their own, resampled
// to the target with alpha premultiplied, and kept at 16 bits until the last step.
Vips::Image deepRoad(const PictureSource::State& state, int target) {
    std::optional<Vips::SizedForReadAhead> sized(std::in_place);
    Vips::Image image = loadStored(state, 0);
    if (!image) return nullptr;
    if (Vips::Image fed = Vips::readAhead(image.get())) image = std::move(fed);
    VipsImage* loaded = image.get();
    const int longer = std::max(vips_image_get_width(loaded), vips_image_get_height(loaded));
    if (longer <= target) return image;
    const bool alpha = vips_image_hasalpha(loaded);
    Vips::Image working = std::move(image);
    VipsImage* out = nullptr;
    if (alpha) {
        if (vips_premultiply(working.get(), &out, nullptr)) return nullptr;
        working.reset(out);
    }
    if (vips_resize(working.get(), &out, static_cast<double>(target) / longer, nullptr)) return nullptr;
    working.reset(out);
    if (alpha) {
        if (vips_unpremultiply(working.get(), &out, nullptr)) return nullptr;
        working.reset(out);
        if (vips_cast(working.get(), &out, VIPS_FORMAT_USHORT, nullptr)) return nullptr;
        working.reset(out);
    }
    return working;
}

// Any other picture, as the general loader makes it: vips' thumbnail at the target, a PNG's rows
// decoded ahead on a thread of their own.
Vips::Image generalRoad(const PictureSource::State& state, int target) {
    VipsImage* out = nullptr;
    if (state.type == "public.png") {
        Vips::SizedForReadAhead sized;
        Vips::Image fed;
        if (Vips::Image loaded = loadStored(state, 0)) fed = Vips::readAhead(loaded.get());
        if (fed) {
            if (vips_thumbnail_image(fed.get(), &out, target, "height", target, "no_rotate", TRUE, nullptr)) return nullptr;
            return Vips::Image(out);
        }
    }
    Vips::Source source = state.source();
    if (!source) return nullptr;
    if (vips_thumbnail_source(source.get(), &out, target, "height", target, "no_rotate", TRUE, "option_string", "",
                              nullptr))
        return nullptr;
    return Vips::Image(out);
}

// Whether the file asks for its picture to be turned.
bool turns(PictureSource::State& state, VipsImage* header) { return storedOrientation(state, header) > 1; }

// A rectangle of a picture kept as its rows are computed in order.
struct RegionCut {
    int left = 0, top = 0, across = 0, down = 0;
    std::size_t pixelBytes = 0;
    std::size_t rowBytes = 0;
    std::vector<std::uint8_t> out;
    int rowsKept = 0;
};

// Keeps the rectangle's part of each band of rows; the rows past it are not computed (the sink is
// stopped once it has them all).
int keepRegionRows(VipsRegion* region, VipsRect* area, void* data) {
    auto& cut = *static_cast<RegionCut*>(data);
    const int first = std::max(area->top, cut.top), last = std::min(area->top + area->height, cut.top + cut.down);
    for (int y = first; y < last; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, cut.left, y));
        std::memcpy(cut.out.data() + cut.rowBytes * static_cast<std::size_t>(y - cut.top), row, cut.rowBytes);
        ++cut.rowsKept;
    }
    return cut.rowsKept == cut.down ? -1 : 0;
}

}  // namespace

Result<StreamedJpeg, StreamError> PictureSource::writeJpeg(const JpegStreamOptions& options, int descriptor) const {
    ensureStarted();
    State& state = *state_;
    if (!state.documentKind.empty() || state.raw || state.loadsByName || state.count < 1 || state.extendedColour(0))
        return fail(StreamError::notStreamed);
    Vips::Image header = state.headerAt(0);
    if (!header) return fail(StreamError::notStreamed);
    VipsImage* stored = header.get();
    const VipsBandFormat format = vips_image_get_format(stored);
    if (vips_image_get_coding(stored) != VIPS_CODING_NONE || (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT))
        return fail(StreamError::notStreamed);
    const int longer = std::max(vips_image_get_width(stored), vips_image_get_height(stored));
    const int target = options.maxPixelSize > 0 ? std::min(options.maxPixelSize, longer) : longer;
    // A picture too large to read, or read from an interlaced PNG's early passes, has no rows to
    // stream.
    if (!isAffordable(state, stored, target) || InterlacedLoader::readsEarlyPasses(stored) || turns(state, stored))
        return fail(StreamError::notStreamed);
    // A JPEG the reduced-scale loader takes: gray or three-component colour, never CMYK.
    const int bands = vips_image_get_bands(stored);
    const bool reducedJpeg = state.type == "public.jpeg" && format == VIPS_FORMAT_UCHAR && (bands == 1 || bands == 3) &&
                             vips_image_get_interpretation(stored) != VIPS_INTERPRETATION_CMYK;
    // vips' loader drops the last, partial row or column of blocks that libjpeg scales down, where
    // the reduced-scale loader keeps it: such a picture would be resampled from other rows.
    if (reducedJpeg) {
        const int shrink = jpegShrink(stored, target);
        if (vips_image_get_width(stored) % shrink != 0 || vips_image_get_height(stored) % shrink != 0)
            return fail(StreamError::notStreamed);
    }

    const std::uint64_t warningsBefore = warningCount();
    Vips::Image pixels = reducedJpeg                     ? jpegRoad(state, stored, target)
                         : format == VIPS_FORMAT_USHORT ? deepRoad(state, target)
                                                        : generalRoad(state, target);
    vips_error_clear();
    if (!pixels) return fail(StreamError::failed);
    LastStep step;
    Vips::Image written = lastStep(pixels.get(), step);
    pixels.reset();
    if (!written) {
        vips_error_clear();
        return fail(StreamError::failed);
    }
    VipsTarget* output = vips_target_new_to_descriptor(descriptor);
    if (!output) {
        vips_error_clear();
        return fail(StreamError::failed);
    }
    const int quality = static_cast<int>(std::clamp(std::lround(options.quality * 100), 1L, 100L));
    const int status = vips_jpegsave_target(written.get(), output, "Q", quality, nullptr);
    g_object_unref(output);
    vips_error_clear();
    if (status != 0 || step.failed) return fail(StreamError::failed);
    StreamedJpeg streamed;
    streamed.width = vips_image_get_width(written.get());
    streamed.height = vips_image_get_height(written.get());
    written.reset();
    streamed.flat = step.flatness.flat();
    streamed.loaderWarned = warningCount() != warningsBefore;
    return streamed;
}

std::optional<Picture> PictureSource::uprightRegion(int x, int y, int width, int height) const {
    ensureStarted();
    State& state = *state_;
    if (!state.documentKind.empty() || state.raw || state.loadsByName || state.count < 1 || state.extendedColour(0))
        return std::nullopt;
    Vips::Image header = state.headerAt(0);
    if (!header) return std::nullopt;
    VipsImage* stored = header.get();
    const VipsBandFormat format = vips_image_get_format(stored);
    if (vips_image_get_coding(stored) != VIPS_CODING_NONE || (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT))
        return std::nullopt;
    const int storedWidth = vips_image_get_width(stored), storedHeight = vips_image_get_height(stored);
    const int longer = std::max(storedWidth, storedHeight);
    if (!isAffordable(state, stored, longer) || InterlacedLoader::readsEarlyPasses(stored)) return std::nullopt;

    // The rectangle in stored pixels: the orientation's turn undone.
    std::int64_t orientation = state.ensureMetadata().orientation.value_or(0);
    if (orientation == 0 && vips_image_get_typeof(stored, VIPS_META_ORIENTATION)) {
        int found = 1;
        if (!vips_image_get_int(stored, VIPS_META_ORIENTATION, &found)) orientation = found;
    }
    if (orientation < 1 || orientation > 8) orientation = 1;
    const bool quarter = orientation >= 5;
    const int uprightWidth = quarter ? storedHeight : storedWidth, uprightHeight = quarter ? storedWidth : storedHeight;
    if (width < 1 || height < 1 || x < 0 || y < 0 || x > uprightWidth - width || y > uprightHeight - height)
        return std::nullopt;
    // Each upright pixel (j, i) is stored pixel (u, v) as oriented() reads it.
    int left = x, top = y, across = width, down = height;
    const int right = x + width, bottom = y + height;
    switch (orientation) {
    case 2: left = storedWidth - right; break;
    case 3: left = storedWidth - right, top = storedHeight - bottom; break;
    case 4: top = storedHeight - bottom; break;
    case 5: left = y, top = x, across = height, down = width; break;
    case 6: left = y, top = storedHeight - right, across = height, down = width; break;
    case 7: left = storedWidth - bottom, top = storedHeight - right, across = height, down = width; break;
    case 8: left = storedWidth - bottom, top = x, across = height, down = width; break;
    default: break;
    }

    const int bands = vips_image_get_bands(stored);
    const bool reducedJpeg = state.type == "public.jpeg" && format == VIPS_FORMAT_UCHAR && (bands == 1 || bands == 3) &&
                             vips_image_get_interpretation(stored) != VIPS_INTERPRETATION_CMYK;
    const std::uint64_t warningsBefore = warningCount();
    Vips::Image pixels = reducedJpeg                     ? jpegRoad(state, stored, longer)
                         : format == VIPS_FORMAT_USHORT ? deepRoad(state, longer)
                                                        : generalRoad(state, longer);
    if (!pixels || vips_image_get_width(pixels.get()) != storedWidth || vips_image_get_height(pixels.get()) != storedHeight) {
        vips_error_clear();
        return std::nullopt;
    }
    // The picture's rows are computed in order, top to bottom, and the rectangle's kept as they
    // pass: a crop asked of a loader that reads in order would have vips keep every row above it.
    auto ready = Vips::shaped(pixels.get(), Alpha::straight);
    if (!ready) {
        vips_error_clear();
        return std::nullopt;
    }
    std::vector<std::uint8_t> icc = Vips::iccOf(pixels.get());
    RegionCut cut{left, top, across, down, static_cast<std::size_t>(ready->format.bytesPerPixel())};
    cut.rowBytes = static_cast<std::size_t>(across) * cut.pixelBytes;
    try {
        cut.out.resize(cut.rowBytes * static_cast<std::size_t>(down));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    vips_sink_disc(ready->working, keepRegionRows, &cut);
    vips_error_clear();
    ready->holder.reset();
    pixels.reset();
    if (cut.rowsKept != down || warningCount() != warningsBefore) return std::nullopt;
    auto picture = Picture::make(across, down, ready->format, cut.rowBytes, std::move(cut.out), std::move(icc));
    if (!picture) return std::nullopt;
    return oriented(picture.value(), static_cast<int>(orientation));
}

std::optional<ReadForecast> PictureSource::readForecast() const {
    ensureStarted();
    State& state = *state_;
    if (!state.documentKind.empty() || state.raw || state.count < 1) return std::nullopt;
    Vips::Image header = state.headerAt(0);
    if (!header) return std::nullopt;
    VipsImage* stored = header.get();
    const int longer = std::max(vips_image_get_width(stored), vips_image_get_height(stored));
    const Affordability road = affordability(state, stored, longer);
    const VipsBandFormat format = vips_image_get_format(stored);
    ReadForecast forecast;
    // A picture its loader reads in rows holds none of it whole; one that must be measured is
    // counted at the most it may cost, and one no decode may take as more than any may hold.
    forecast.loaderBytes = road == Affordability::refused ? refusedReadBytes : decodeForecast(state, stored, longer).costliest;
    forecast.pixelBytes = static_cast<std::uint64_t>(std::max(vips_image_get_bands(stored), 1)) * vips_format_sizeof(format);
    forecast.floating = vips_band_format_isfloat(format) || vips_band_format_iscomplex(format) || state.extendedColour(0);
    // The same pictures uprightRegion takes.
    forecast.regions = !state.loadsByName && !state.extendedColour(0) && vips_image_get_coding(stored) == VIPS_CODING_NONE &&
                       (format == VIPS_FORMAT_UCHAR || format == VIPS_FORMAT_USHORT) && road == Affordability::here &&
                       !InterlacedLoader::readsEarlyPasses(stored);
    forecast.turned = storedOrientation(state, stored) > 1;
    return forecast;
}

}  // namespace PlatformImage
