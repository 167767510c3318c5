#include "Platform/Image/PictureConversion.hpp"

#include "Platform/Image/SampleMath.hpp"
#include "Support/ThreadGroup.hpp"

#include <lcms2.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

namespace PlatformImage {
namespace {

struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct TransformDeleter {
    void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformDeleter>;

// The generic conversion runs in at most this many bands at once, each of at least this many pixels.
constexpr std::int64_t maxConversionBands = 8;
constexpr std::int64_t minBandPixels = 16384;

cmsColorSpaceSignature signatureOf(ColorModel model) {
    switch (model) {
    case ColorModel::gray: return cmsSigGrayData;
    case ColorModel::rgb: return cmsSigRgbData;
    case ColorModel::cmyk: return cmsSigCmykData;
    }
    return cmsSigRgbData;
}

cmsUInt32Number floatFormatOf(ColorModel model) {
    switch (model) {
    case ColorModel::gray: return TYPE_GRAY_FLT;
    case ColorModel::rgb: return TYPE_RGB_FLT;
    case ColorModel::cmyk: return TYPE_CMYK_FLT;
    }
    return TYPE_RGB_FLT;
}

// A transform from the picture's embedded profile to sRGB over float samples, or none when the
// picture has no profile, the profile does not parse, or it is for another colour model.
Transform transformFor(const Picture& picture) {
    const auto& icc = picture.icc();
    if (icc.empty()) return nullptr;
    Profile source(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
    if (!source || cmsGetColorSpace(source.get()) != signatureOf(picture.format().model)) return nullptr;
    Profile sRGB(cmsCreate_sRGBProfile());
    if (!sRGB) return nullptr;
    return Transform(cmsCreateTransform(source.get(), floatFormatOf(picture.format().model), sRGB.get(),
                                        TYPE_RGB_FLT, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE));
}

// Fills one row of straight float colour (in the picture's model) and alpha.
void unpackRow(const Picture& picture, int y, std::vector<float>& color, std::vector<float>& alpha) {
    const auto& format = picture.format();
    const int colorChannels = format.colorChannels();
    const int size = format.bytesPerSample();
    const int stride = format.bytesPerPixel();
    const std::uint8_t* row = picture.row(y);
    for (int x = 0; x < picture.width(); ++x) {
        const std::uint8_t* at = row + static_cast<std::size_t>(x) * stride;
        float a = format.alpha == Alpha::none ? 1.0f : std::clamp(sampleValue(at + colorChannels * size, format.sample), 0.0f, 1.0f);
        alpha[x] = a;
        for (int c = 0; c < colorChannels; ++c) {
            float value = sampleValue(at + c * size, format.sample);
            if (format.alpha == Alpha::premultiplied) value = a > 0 ? value / a : 0.0f;
            color[static_cast<std::size_t>(x) * colorChannels + c] = value;
        }
    }
}

// Whether the picture's rows are already what srgb8 makes of them at `channels`: untagged 8-bit
// RGB whose alpha (if any) is the one asked. The common case of every JPEG.
bool copiesAsIs(const Picture& picture, Alpha alpha, int channels) {
    const auto& format = picture.format();
    if (channels == 3) alpha = Alpha::straight;
    return format.model == ColorModel::rgb && format.sample == Sample::uint8 && picture.icc().empty() &&
           (format.alpha == Alpha::none || format.alpha == alpha);
}

// Converts rows [first, last) of the picture into `out` (row `first` at its start, tightly packed)
// as srgb8 makes them. Each call has its own buffers; the transform is made without lcms2's cache,
// so calls may share it.
void convertRows(const Picture& picture, void* transform, Alpha alpha, int channels, int first, int last,
                 std::uint8_t* out) {
    const int width = picture.width();
    const auto& format = picture.format();
    if (channels == 3) alpha = Alpha::straight;
    if (copiesAsIs(picture, alpha, channels)) {
        const int stride = format.alpha == Alpha::none ? 3 : 4;
        for (int y = first; y < last; ++y) {
            const std::uint8_t* source = picture.row(y);
            std::uint8_t* target = out + static_cast<std::size_t>(y - first) * width * channels;
            if (stride == channels) {
                std::memmove(target, source, static_cast<std::size_t>(width) * channels);
                continue;
            }
            for (int x = 0; x < width; ++x, source += stride, target += channels) {
                target[0] = source[0], target[1] = source[1], target[2] = source[2];
                if (channels == 4) target[3] = 255;
            }
        }
        return;
    }
    const int colorChannels = format.colorChannels();
    std::vector<float> color(static_cast<std::size_t>(width) * colorChannels);
    std::vector<float> alphas(width);
    std::vector<float> rgb(static_cast<std::size_t>(width) * 3);
    for (int y = first; y < last; ++y) {
        unpackRow(picture, y, color, alphas);
        if (transform) {
            // lcms2 reads float CMYK as ink percentages.
            if (format.model == ColorModel::cmyk)
                for (float& value : color) value *= 100.0f;
            cmsDoTransform(transform, color.data(), rgb.data(), static_cast<cmsUInt32Number>(width));
        } else {
            for (int x = 0; x < width; ++x) {
                const float* c = color.data() + static_cast<std::size_t>(x) * colorChannels;
                float* t = rgb.data() + static_cast<std::size_t>(x) * 3;
                switch (format.model) {
                case ColorModel::gray: t[0] = t[1] = t[2] = c[0]; break;
                case ColorModel::rgb: t[0] = c[0], t[1] = c[1], t[2] = c[2]; break;
                case ColorModel::cmyk:
                    t[0] = (1 - c[0]) * (1 - c[3]), t[1] = (1 - c[1]) * (1 - c[3]), t[2] = (1 - c[2]) * (1 - c[3]);
                    break;
                }
            }
        }
        if (format.linear && !transform)
            for (float& value : rgb) value = srgbEncoded(value);
        std::uint8_t* target = out + static_cast<std::size_t>(y - first) * width * channels;
        for (int x = 0; x < width; ++x, target += channels) {
            const float a = alphas[x];
            const float factor = alpha == Alpha::premultiplied ? a : 1.0f;
            const float* t = rgb.data() + static_cast<std::size_t>(x) * 3;
            target[0] = unitToByte(t[0] * factor), target[1] = unitToByte(t[1] * factor), target[2] = unitToByte(t[2] * factor);
            if (channels == 4) target[3] = alpha == Alpha::none ? 255 : unitToByte(a);
        }
    }
}

// Converts rows [first, last) into `out` as convertRows does, the generic conversion (every sample
// through float arithmetic and a profile's curves) split into bands converted side by side.
void convertRowsSideBySide(const Picture& picture, void* transform, Alpha alpha, int channels, int first, int last,
                           std::uint8_t* out) {
    const std::int64_t rows = last - first;
    const std::int64_t pixels = std::int64_t{picture.width()} * rows;
    const int bands = copiesAsIs(picture, alpha, channels)
                          ? 1
                          : std::max(1, static_cast<int>(std::min<std::int64_t>(
                                            {ThreadGroup::cores(), maxConversionBands, pixels / minBandPixels, rows})));
    const std::size_t rowLength = static_cast<std::size_t>(picture.width()) * channels;
    ThreadGroup::forEach(bands, [&](int index) {
        const int from = first + static_cast<int>(rows * index / bands), to = first + static_cast<int>(rows * (index + 1) / bands);
        convertRows(picture, transform, alpha, channels, from, to, out + rowLength * static_cast<std::size_t>(from - first));
    });
}

// The picture as tightly packed 8-bit rows in sRGB, its colour profile applied: red, green and blue,
// and with four channels alpha as asked (opaque pictures get 255); with three, the colour as it is
// with straight alpha.
std::vector<std::uint8_t> srgb8(const Picture& picture, Alpha alpha, int channels) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(picture.width()) * picture.height() * channels);
    Transform transform = copiesAsIs(picture, alpha, channels) ? nullptr : transformFor(picture);
    convertRowsSideBySide(picture, transform.get(), alpha, channels, 0, picture.height(), out.data());
    return out;
}

// Rows converted at a time where a picture is converted over its own rows: each band is converted
// aside, side by side, then put in place, where the rows it covered were read already.
constexpr std::size_t overBandBytes = std::size_t{8} << 20;

// The picture as srgb8 makes it at `channels`, each band of rows handed to `finish` (its rows, the
// number of pixels) before it is put in place, written over the picture's own rows where it can be;
// else made aside as a new picture. `outChannels` are the channels `finish` leaves of each pixel,
// never more than `channels`.
Picture convertedOver(Picture picture, Alpha alpha, int channels, int outChannels, Alpha outAlpha,
                      const std::function<void(std::uint8_t* rows, std::size_t pixels)>& finish) {
    const int width = picture.width(), height = picture.height();
    const std::size_t outRow = static_cast<std::size_t>(width) * outChannels;
    const PixelFormat outFormat{ColorModel::rgb, Sample::uint8, outAlpha};
    Transform transform = copiesAsIs(picture, alpha, channels) ? nullptr : transformFor(picture);
    const std::size_t bandRowBytes = static_cast<std::size_t>(width) * channels;
    const int bandRows = static_cast<int>(std::clamp<std::size_t>(overBandBytes / std::max<std::size_t>(bandRowBytes, 1), 1,
                                                                  static_cast<std::size_t>(height)));
    std::vector<std::uint8_t> band(bandRowBytes * static_cast<std::size_t>(bandRows));
    const Picture& source = picture;
    // Each band's new rows end where its old rows begin or before: the rows still to be read are
    // never written.
    const auto writeBands = [&](std::uint8_t* out) {
        for (int first = 0; first < height; first += bandRows) {
            const int last = std::min(height, first + bandRows);
            convertRowsSideBySide(source, transform.get(), alpha, channels, first, last, band.data());
            const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(last - first);
            if (finish) finish(band.data(), pixels);
            std::memcpy(out + outRow * static_cast<std::size_t>(first), band.data(), outRow * static_cast<std::size_t>(last - first));
        }
    };
    if (outRow <= picture.rowBytes()) {
        // Read through `source` (the picture itself, not a copy: no other picture may share the
        // storage) while its storage is rewritten.
        auto rewritten = Picture::rewritten(std::move(picture), width, height, outFormat, outRow,
                                            [&](std::span<std::uint8_t> storage) { writeBands(storage.data()); });
        if (rewritten) return std::move(*rewritten);
    }
    std::vector<std::uint8_t> out(outRow * static_cast<std::size_t>(height));
    writeBands(out.data());
    return Picture::make(width, height, outFormat, outRow, std::move(out)).value();
}

}  // namespace

std::vector<std::uint8_t> rgba8(const Picture& picture, Alpha alpha) { return srgb8(picture, alpha, 4); }

Picture toSRGB8(const Picture& picture, Alpha alpha) {
    const int width = picture.width(), height = picture.height();
    // Without alpha the rows are made at three samples a pixel, never as a copy of four.
    if (alpha == Alpha::none)
        return Picture::make(width, height, {ColorModel::rgb, Sample::uint8, Alpha::none},
                             static_cast<std::size_t>(width) * 3, srgb8(picture, Alpha::straight, 3)).value();
    return Picture::make(width, height, {ColorModel::rgb, Sample::uint8, alpha}, static_cast<std::size_t>(width) * 4,
                         rgba8(picture, alpha)).value();
}

Picture toSRGB8Over(Picture picture, Alpha alpha) {
    const int channels = alpha == Alpha::none ? 3 : 4;
    // Rows that are already what the conversion makes are handed back as they are.
    const PixelFormat& format = picture.format();
    if (copiesAsIs(picture, alpha, channels) && (format.alpha == Alpha::none) == (alpha == Alpha::none) &&
        picture.rowBytes() == static_cast<std::size_t>(picture.width()) * channels)
        return picture;
    return convertedOver(std::move(picture), alpha == Alpha::none ? Alpha::straight : alpha, channels, channels, alpha, {});
}

Picture onWhiteOver(Picture picture) {
    // Made at four samples a pixel with premultiplied alpha, then laid on white at three.
    return convertedOver(std::move(picture), Alpha::premultiplied, 4, 3, Alpha::none,
                         [](std::uint8_t* rows, std::size_t pixels) {
                             for (std::size_t i = 0; i < pixels; ++i) {
                                 const int uncovered = 255 - rows[i * 4 + 3];
                                 for (int c = 0; c < 3; ++c)
                                     rows[i * 3 + c] = static_cast<std::uint8_t>(std::min(255, rows[i * 4 + c] + uncovered));
                             }
                         });
}

struct SRGB8Rows::State {
    Picture picture;
    Alpha alpha;
    int channels;
    Transform transform;
};

SRGB8Rows::SRGB8Rows(Picture picture, Alpha alpha) {
    // As toSRGB8 asks srgb8: without alpha, three samples of the colour with straight alpha.
    const int channels = alpha == Alpha::none ? 3 : 4;
    if (alpha == Alpha::none) alpha = Alpha::straight;
    Transform transform = copiesAsIs(picture, alpha, channels) ? nullptr : transformFor(picture);
    state_ = std::make_unique<State>(State{std::move(picture), alpha, channels, std::move(transform)});
}

SRGB8Rows::~SRGB8Rows() = default;

int SRGB8Rows::channels() const { return state_->channels; }

void SRGB8Rows::convert(int first, int last, std::uint8_t* out) const {
    assert(0 <= first && first <= last && last <= state_->picture.height() && "rows outside the picture");
    convertRows(state_->picture, state_->transform.get(), state_->alpha, state_->channels, first, last, out);
}

std::string profileDescription(const std::vector<std::uint8_t>& icc) {
    if (icc.empty()) return {};
    Profile profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
    if (!profile) return {};
    char text[256] = {};
    cmsUInt32Number length = cmsGetProfileInfoASCII(profile.get(), cmsInfoDescription, "en", "US", text, sizeof text);
    if (length == 0) return {};
    std::string description(text);
    while (!description.empty() && (description.back() == ' ' || description.back() == '\0')) description.pop_back();
    return description;
}

struct RgbProfileConversion::State {
    Transform transform;
};

RgbProfileConversion::RgbProfileConversion(std::unique_ptr<State> state) : state_(std::move(state)) {}
RgbProfileConversion::~RgbProfileConversion() = default;

std::unique_ptr<RgbProfileConversion> RgbProfileConversion::make(std::span<const std::uint8_t> icc) {
    if (icc.empty()) return nullptr;
    Profile source(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
    if (!source || cmsGetColorSpace(source.get()) != cmsSigRgbData) return nullptr;
    Profile sRGB(cmsCreate_sRGBProfile());
    Transform transform(
        cmsCreateTransform(source.get(), TYPE_RGBA_8, sRGB.get(), TYPE_RGBA_8, INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA));
    if (!transform) return nullptr;
    return std::unique_ptr<RgbProfileConversion>(
        new RgbProfileConversion(std::make_unique<State>(State{std::move(transform)})));
}

void RgbProfileConversion::apply(std::uint8_t* rgba, std::size_t pixels) const {
    cmsDoTransform(state_->transform.get(), rgba, rgba, static_cast<cmsUInt32Number>(pixels));
}

}  // namespace PlatformImage
