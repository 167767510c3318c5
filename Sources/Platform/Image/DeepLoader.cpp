#include "Platform/Image/DeepLoader.hpp"

#include "Platform/Image/ReadAhead.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace PlatformImage::DeepLoader {
namespace {

// Picture index loaded in stored order and resampled to the target, keeping its sample format.
std::optional<Picture> deepThumbnail(const PictureSource::State& state, std::size_t index, int target,
                                     const ThumbnailOptions& options) {
    // The rows are decoded on a thread of their own while the workers resample them; the pipeline
    // is built for those workers.
    std::optional<Vips::SizedForReadAhead> sized(std::in_place);
    Vips::Image image = loadStored(state, index);
    if (!image) return std::nullopt;
    // A picture read whole at its stored size and kept at its samples is only copied into the
    // picture: nothing is read ahead, and the loader's caches and the copy's workers are sized for
    // two workers as they are made and run (the loader makes its caches as the first rows are
    // asked for). Rows read ahead and caches sized for every worker of the machine held 150 MB
    // beside a 16-bit picture 12500 pixels wide, which the picture's bound does not leave.
    const int longer = std::max(vips_image_get_width(image.get()), vips_image_get_height(image.get()));
    const bool cmyk = vips_image_get_interpretation(image.get()) == VIPS_INTERPRETATION_CMYK;
    const bool reduced = reducesToEightBits(options, vips_image_hasalpha(image.get()) != 0, cmyk) &&
                         vips_image_get_format(image.get()) == VIPS_FORMAT_USHORT;
    if (longer <= target && !reduced && vips_image_get_coding(image.get()) == VIPS_CODING_NONE) {
        auto picture = Vips::toPicture(image.get());
        sized.reset();
        vips_error_clear();
        if (!picture) return std::nullopt;
        return picture.value();
    }
    if (Vips::Image fed = Vips::readAhead(image.get())) image = std::move(fed);
    return resampled(std::move(image), target, options, sized);
}

}  // namespace

std::optional<Picture> resampled(Vips::Image image, int target, const ThumbnailOptions& options,
                                 std::optional<Vips::SizedForReadAhead>& sized) {
    VipsImage* loaded = image.get();
    if (vips_image_get_coding(loaded) == VIPS_CODING_RAD) {
        VipsImage* unpacked = nullptr;
        if (vips_rad2float(loaded, &unpacked, nullptr)) {
            vips_error_clear();
            return std::nullopt;
        }
        image.reset(unpacked);
        loaded = unpacked;
    }
    const int width = vips_image_get_width(loaded), height = vips_image_get_height(loaded);
    const int longer = std::max(width, height);
    VipsImage* working = loaded;
    Vips::Image premultiplied, scaled, restored;
    const bool alpha = vips_image_hasalpha(loaded);
    if (longer > target) {
        VipsImage* out = nullptr;
        // Alpha is premultiplied for the resampling, so transparent pixels lend no colour.
        if (alpha) {
            if (vips_premultiply(working, &out, nullptr)) return std::nullopt;
            premultiplied.reset(out);
            working = out;
        }
        if (vips_resize(working, &out, static_cast<double>(target) / longer, nullptr)) return std::nullopt;
        scaled.reset(out);
        working = out;
        if (alpha) {
            if (vips_unpremultiply(working, &out, nullptr)) return std::nullopt;
            restored.reset(out);
            working = out;
            if (vips_cast(working, &out, vips_image_get_format(loaded), nullptr)) return std::nullopt;
            scaled.reset(out);
            working = out;
        }
    }
    sized.reset();
    const bool cmyk = vips_image_get_interpretation(loaded) == VIPS_INTERPRETATION_CMYK;
    const bool reduced = reducesToEightBits(options, alpha, cmyk) && vips_image_get_format(working) == VIPS_FORMAT_USHORT;
    auto picture = reduced ? Vips::toSRGB8Picture(working, alpha ? Alpha::straight : Alpha::none) : Vips::toPicture(working);
    vips_error_clear();
    if (!picture) return std::nullopt;
    return picture.value();
}

// vips' thumbnail would reduce them to 8-bit sRGB, clipping extended range, and the callers that
// turn keeping depth or tone-map need them whole.
bool accepts(const LoadRequest& request) {
    if (request.state.raw) return false;
    const VipsBandFormat format = vips_image_get_format(request.header);
    const bool radiance = vips_image_get_coding(request.header) == VIPS_CODING_RAD;
    return format == VIPS_FORMAT_USHORT || format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE || radiance;
}

LoadOutcome thumbnail(LoadRequest& request) {
    auto deep = deepThumbnail(request.state, request.index, request.target, request.options);
    if (!deep) return std::nullopt;
    return uprightByFile(request.state, request.header, *deep, request.options);
}

}  // namespace PlatformImage::DeepLoader
