#include "Platform/Image/ExtendedRangeLoader.hpp"

#include <algorithm>
#include <vector>

namespace PlatformImage::ExtendedRangeLoader {
namespace {

// Picture index of a file whose colour uses the PQ or HLG curve, as the platform delivers such
// pictures: extended-range linear light in BT.709 primaries with standard-range reference white
// (203 cd/m²) at 1, resampled in linear light to the target. The loader hands over the curve's
// code values (libheif converts only from YCbCr to RGB); each stored value is mapped through the
// curve's table, HLG then takes the BT.2100 system gamma for a 1000 cd/m² display, and the
// primaries are converted. Every step is a vips operation, run in strips as the rows are read.
std::optional<Picture> extendedRangeThumbnail(const PictureSource::State& state, std::size_t index, int target,
                                              const HeifBoxes::Colour& colour) {
    const auto curve = ExtendedRange::curveOf(colour.transfer);
    if (!curve) return std::nullopt;
    Vips::Image image = loadStored(state, index);
    if (!image) return std::nullopt;
    VipsImage* loaded = image.get();
    const VipsBandFormat format = vips_image_get_format(loaded);
    if (format != VIPS_FORMAT_UCHAR && format != VIPS_FORMAT_USHORT) return std::nullopt;
    const bool sixteenBit = format == VIPS_FORMAT_USHORT;
    int bits = sixteenBit ? 16 : 8;
    if (sixteenBit && vips_image_get_typeof(loaded, "heif-bitdepth")) vips_image_get_int(loaded, "heif-bitdepth", &bits);
    const int bands = vips_image_get_bands(loaded);
    const bool alpha = vips_image_hasalpha(loaded) != 0;
    const int colourBands = bands >= 3 ? 3 : 1;
    if (bands < colourBands + (alpha ? 1 : 0)) return std::nullopt;

    std::vector<Vips::Image> keep;  // every intermediate image, released together
    // Holds a made image; nothing when it could not be made.
    auto hold = [&](VipsImage* image) -> VipsImage* {
        if (image) keep.emplace_back(image);
        return image;
    };
    // Runs one operation, which writes its output image through the pointer given.
    auto step = [&](auto&& operation) -> VipsImage* {
        VipsImage* out = nullptr;
        if (operation(&out) || !out) {
            if (out) g_object_unref(out);
            vips_error_clear();
            return nullptr;
        }
        return hold(out);
    };

    const std::vector<float> values = ExtendedRange::table(*curve, sixteenBit, bits);
    VipsImage* table = hold(vips_image_new_from_memory_copy(values.data(), values.size() * sizeof(float),
                                                               static_cast<int>(values.size()), 1, 1, VIPS_FORMAT_FLOAT));
    if (!table) return std::nullopt;
    VipsImage* colourImage = step([&](VipsImage** out) { return vips_extract_band(loaded, out, 0, "n", colourBands, nullptr); });
    if (!colourImage) return std::nullopt;
    if (colourBands == 1) {
        VipsImage* copies[3] = {colourImage, colourImage, colourImage};
        colourImage = step([&](VipsImage** out) { return vips_bandjoin(copies, out, 3, nullptr); });
        if (!colourImage) return std::nullopt;
    }
    VipsImage* light = step([&](VipsImage** out) { return vips_maplut(colourImage, out, table, nullptr); });
    if (!light) return std::nullopt;

    const std::uint16_t primaries = colour.primaries;
    if (*curve == ExtendedRange::Curve::hlg) {
        // Display light: peak x Ys^(gamma - 1) x E, with Ys the scene luminance.
        const auto weights = ExtendedRange::luminanceWeights(primaries);
        VipsImage* row = hold(vips_image_new_matrixv(3, 1, weights[0], weights[1], weights[2]));
        if (!row) return std::nullopt;
        VipsImage* luminance = step([&](VipsImage** out) { return vips_recomb(light, out, row, nullptr); });
        if (!luminance) return std::nullopt;
        VipsImage* gain = step([&](VipsImage** out) { return vips_pow_const1(luminance, out, ExtendedRange::hlgGamma - 1, nullptr); });
        if (!gain) return std::nullopt;
        VipsImage* display = step([&](VipsImage** out) { return vips_multiply(light, gain, out, nullptr); });
        if (!display) return std::nullopt;
        light = step([&](VipsImage** out) { return vips_linear1(display, out, ExtendedRange::hlgPeak / ExtendedRange::referenceWhite, 0, nullptr); });
        if (!light) return std::nullopt;
    }
    if (primaries != 1) {
        const ExtendedRange::Matrix m = ExtendedRange::toBT709(primaries);
        VipsImage* matrix = hold(vips_image_new_matrix_from_array(3, 3, m.data(), 9));
        if (!matrix) return std::nullopt;
        light = step([&](VipsImage** out) { return vips_recomb(light, out, matrix, nullptr); });
        if (!light) return std::nullopt;
    }
    VipsImage* working = light;
    if (alpha) {
        VipsImage* band = step([&](VipsImage** out) { return vips_extract_band(loaded, out, bands - 1, nullptr); });
        if (!band) return std::nullopt;
        VipsImage* unit = step([&](VipsImage** out) { return vips_linear1(band, out, 1.0 / (sixteenBit ? 65535 : 255), 0, nullptr); });
        if (!unit) return std::nullopt;
        working = step([&](VipsImage** out) { return vips_bandjoin2(light, unit, out, nullptr); });
        if (!working) return std::nullopt;
    }
    const int longer = std::max(vips_image_get_width(loaded), vips_image_get_height(loaded));
    if (longer > target) {
        // Alpha is premultiplied for the resampling, so transparent pixels lend no colour.
        if (alpha) {
            working = step([&](VipsImage** out) { return vips_premultiply(working, out, "max_alpha", 1.0, nullptr); });
            if (!working) return std::nullopt;
        }
        working = step([&](VipsImage** out) { return vips_resize(working, out, static_cast<double>(target) / longer, nullptr); });
        if (!working) return std::nullopt;
        if (alpha) {
            working = step([&](VipsImage** out) { return vips_unpremultiply(working, out, "max_alpha", 1.0, nullptr); });
            if (!working) return std::nullopt;
        }
    }
    working = step([&](VipsImage** out) { return vips_cast(working, out, VIPS_FORMAT_FLOAT, nullptr); });
    if (!working) return std::nullopt;
    // The samples are in linear BT.709 now: a profile the file carried no longer describes them.
    working = step([&](VipsImage** out) { return vips_copy(working, out, "interpretation", VIPS_INTERPRETATION_scRGB, nullptr); });
    if (!working) return std::nullopt;
    vips_image_remove(working, VIPS_META_ICC_NAME);
    auto picture = Vips::toPicture(working);
    vips_error_clear();
    if (!picture || !picture->format().linear) return std::nullopt;
    return picture.value();
}

}  // namespace

bool accepts(const LoadRequest& request) {
    return !request.state.raw && request.state.extendedColour(request.index).has_value();
}

// They come as the platform delivers them, for the tone map of the callers; nothing when the
// samples are not what the curve needs, and the next loader tries.
LoadOutcome thumbnail(LoadRequest& request) {
    const auto colour = request.state.extendedColour(request.index);
    auto extended = extendedRangeThumbnail(request.state, request.index, request.target, *colour);
    if (!extended) return std::nullopt;
    return uprightByFile(request.state, request.header, *extended, request.options);
}

}  // namespace PlatformImage::ExtendedRangeLoader
