#include "Platform/Image/RawLoader.hpp"

#include "Platform/Image/PictureTransform.hpp"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace PlatformImage::RawLoader {
namespace {

struct RawCloser {
    void operator()(libraw_data_t* raw) const { libraw_close(raw); }
};
using Raw = std::unique_ptr<libraw_data_t, RawCloser>;

// A libraw handle that never prints: its default data-error and memory handlers write to stderr.
// Opens the bytes of a source made from bytes, else the opened file through its descriptor's own
// entry (the file itself, whatever its name now), which libraw reads as it needs.
Raw openRaw(const PictureSource::State& state) {
    const std::string path = state.file ? "/proc/self/fd/" + std::to_string(state.file->descriptor()) : std::string();
    std::span<const std::uint8_t> bytes = state.bytes;
    Raw raw(libraw_init(LIBRAW_OPIONS_NO_DATAERR_CALLBACK));
    if (!raw) return nullptr;
    libraw_set_dataerror_handler(raw.get(), [](void*, const char*, int) {}, nullptr);
    libraw_set_memerror_handler(raw.get(), [](void*, const char*, const char*) {}, nullptr);
    if (path.empty() && bytes.empty()) return nullptr;
    int status = bytes.empty() ? libraw_open_file(raw.get(), path.c_str())
                               : libraw_open_buffer(raw.get(), const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    if (status != LIBRAW_SUCCESS) return nullptr;
    return raw;
}

// libraw's flip code as an orientation of 1 to 8.
int orientationOfFlip(int flip) {
    switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
    }
}

// The whole picture of a camera raw: the embedded preview when it is large enough, else a
// half-size development.
Result<Picture, ThumbnailError> rawThumbnail(const PictureSource::State& state,
                                             std::optional<std::int64_t> storedOrientation,
                                             const ThumbnailOptions& options) {
    Raw raw = openRaw(state);
    if (!raw) return fail(ThumbnailError::undecodable);
    const int storedLong = std::max(raw->sizes.width, raw->sizes.height);
    const int target = options.maxPixelSize > 0 ? std::min(options.maxPixelSize, storedLong) : storedLong;
    const int orientation = static_cast<int>(storedOrientation.value_or(orientationOfFlip(raw->sizes.flip)));

    // A preview the file calls a JPEG is read as one only where its bytes begin as one: vips would
    // hand any other bytes to its catch-all loader.
    if (libraw_unpack_thumb(raw.get()) == LIBRAW_SUCCESS && raw->thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG &&
        raw->thumbnail.thumb && raw->thumbnail.tlength >= 3 &&
        std::memcmp(raw->thumbnail.thumb, "\xFF\xD8\xFF", 3) == 0 &&
        std::max<int>(raw->thumbnail.twidth, raw->thumbnail.theight) >= target) {
        VipsImage* out = nullptr;
        if (!vips_thumbnail_buffer(raw->thumbnail.thumb, raw->thumbnail.tlength, &out, target, "height", target, "size",
                                   VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr)) {
            Vips::Image holder(out);
            auto picture = Vips::toPicture(out);
            vips_error_clear();
            if (picture) return options.withTransform ? oriented(picture.value(), orientation) : picture.value();
        }
        vips_error_clear();
    }

    raw->params.half_size = 1;
    raw->params.use_camera_wb = 1;
    raw->params.output_bps = 8;
    raw->params.user_flip = 0;  // turned below, so that both roads turn alike
    if (libraw_unpack(raw.get()) != LIBRAW_SUCCESS || libraw_dcraw_process(raw.get()) != LIBRAW_SUCCESS)
        return fail(ThumbnailError::undecodable);
    int status = 0;
    libraw_processed_image_t* developed = libraw_dcraw_make_mem_image(raw.get(), &status);
    if (!developed) return fail(ThumbnailError::undecodable);
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> holder(developed, libraw_dcraw_clear_mem);
    // The sensor data and the working image are no longer needed once the picture is made.
    libraw_recycle(raw.get());
    if (developed->type != LIBRAW_IMAGE_BITMAP || developed->bits != 8 || (developed->colors != 3 && developed->colors != 1))
        return fail(ThumbnailError::undecodable);
    PixelFormat format{developed->colors == 3 ? ColorModel::rgb : ColorModel::gray, Sample::uint8, Alpha::none};
    const std::size_t rowBytes = static_cast<std::size_t>(developed->width) * developed->colors;
    std::vector<std::uint8_t> pixels(developed->data, developed->data + developed->data_size);
    auto picture = Picture::make(developed->width, developed->height, format, rowBytes, std::move(pixels));
    if (!picture) return fail(ThumbnailError::undecodable);
    Picture result = picture.value();
    const int longer = std::max(result.width(), result.height());
    if (longer > target) {
        const FittedSize size = fitLongSide(result.width(), result.height(), target);
        result = resized(result, static_cast<int>(size.width), static_cast<int>(size.height));
    }
    return options.withTransform ? oriented(result, orientation) : result;
}

}  // namespace

bool accepts(const LoadRequest& request) { return request.state.raw; }

LoadOutcome thumbnail(LoadRequest& request) {
    PictureSource::State& state = request.state;
    state.ensureMetadata();
    return rawThumbnail(state, state.metadata.orientation, request.options);
}

void addProperties(PictureSource::State& state, PropertyMap& map) {
    Raw raw = openRaw(state);
    if (!raw) return;
    map["PixelWidth"] = static_cast<std::int64_t>(raw->sizes.width);
    map["PixelHeight"] = static_cast<std::int64_t>(raw->sizes.height);
    map["ColorModel"] = "RGB";
    map["Depth"] = 16;
    map["HasAlpha"] = false;
    map["Orientation"] = static_cast<std::int64_t>(state.metadata.orientation.value_or(orientationOfFlip(raw->sizes.flip)));
}

}  // namespace PlatformImage::RawLoader
