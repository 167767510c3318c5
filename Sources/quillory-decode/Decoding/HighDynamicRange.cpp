/*
 * Tone-maps float pictures whose colour goes past 1: toneMapped turns each pixel into linear,
 * premultiplied RGBA floats in a working buffer, map compresses that buffer in place with a global
 * operator keyed to its log-average luminance, and the result is encoded back to 8-bit sRGB. When
 * map reports no change, or the picture is not float, is CMYK or carries an ICC profile, the input
 * picture comes back.
 */
#include "Decoding/HighDynamicRange.hpp"

#include "Platform/Image/SampleMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace HighDynamicRange {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;

constexpr float redWeight = 0.2126f, greenWeight = 0.7152f, blueWeight = 0.0722f;

float luminance(float r, float g, float b) { return redWeight * r + greenWeight * g + blueWeight * b; }

// The linear value of a sample on the sRGB curve, extended symmetrically beyond 0 and 1.
float decoded(float value) {
    // Negative values mirror positive ones, so -0.5 decodes to about -0.214 as 0.5 does to 0.214.
    const float magnitude = std::fabs(value);
    const float linear = magnitude <= 0.04045f ? magnitude / 12.92f : std::pow((magnitude + 0.055f) / 1.055f, 2.4f);
    return std::copysign(linear, value);
}

}  // namespace

bool map(std::span<float> pixels) {
    const std::size_t count = pixels.size() / 4;
    // Statistics over pixels that show something and hold finite colour.
    float largest = 0;
    std::size_t counted = 0;
    double logSum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float* p = &pixels[i * 4];
        const float a = p[3];
        // Transparent pixels and non-finite colours are left out, so they count toward neither the
        // threshold nor the average.
        if (!(a > 0)) continue;
        const float r = p[0] / a, g = p[1] / a, b = p[2] / a;
        if (!std::isfinite(r) || !std::isfinite(g) || !std::isfinite(b)) continue;
        largest = std::max({largest, r, g, b});
        ++counted;
        // The 0.000001 keeps black pixels from sending the log to minus infinity.
        logSum += std::log(static_cast<double>(std::max(luminance(r, g, b), 0.0f)) + 0.000001);
    }
    if (!(largest > 1.0078125f) || counted == 0) return false;

    // Geometric mean luminance; key scales it to 0.18, so a mean of 0.36 gives key 0.5, and a mean
    // at or below 0.000001 uses 0.18/0.000001.
    const double logAverage = std::exp(logSum / static_cast<double>(counted));
    const float key = logAverage <= 0.000001 ? 180000.0f : static_cast<float>(0.18 / logAverage);
    float white = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float* p = &pixels[i * 4];
        const float a = p[3];
        if (!(a > 0)) continue;
        const float l = luminance(p[0] / a, p[1] / a, p[2] / a);
        if (std::isfinite(l)) white = std::max(white, key * l);
    }
    // white is the largest scaled luminance; the floor on its square avoids dividing by zero.
    const float white2 = std::max(white * white, 1e-12f);

    for (std::size_t i = 0; i < count; ++i) {
        float* p = &pixels[i * 4];
        const float a = p[3];
        if (a > 0 && std::isfinite(a) && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
            const float l = luminance(p[0], p[1], p[2]) / a;
            if (l > 0) {
                const float scaled = key * l;
                // A pixel with scaled equal to white maps to exactly 1, since white(1 +
                // 1/white)/(1 + white) = 1; darker values are compressed less.
                const float display = scaled * (1 + scaled / white2) / (1 + scaled);
                const float factor = display / l;
                // One factor for all three channels keeps their ratios; clamping to alpha keeps
                // the premultiplied colour within range.
                for (int c = 0; c < 3; ++c) p[c] = std::clamp(p[c] * factor, 0.0f, a);
            } else {
                p[0] = p[1] = p[2] = 0;
            }
        } else {
            // Pixels that cannot be mapped become black, and a non-finite alpha becomes fully
            // transparent.
            p[0] = p[1] = p[2] = 0;
            if (!std::isfinite(a)) p[3] = 0;
        }
    }
    return true;
}

Picture toneMapped(const Picture& picture) {
    const auto& format = picture.format();
    if (format.sample != Sample::float32) return picture;
    // Profiles other than the curve's own are not undone here: such pictures keep their road.
    if (format.model == ColorModel::cmyk || !picture.icc().empty()) return picture;
    const int width = picture.width(), height = picture.height();
    const int colors = format.colorChannels();
    std::vector<float> buffer(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = picture.row(y);
        for (int x = 0; x < width; ++x) {
            float sample[5] = {0, 0, 0, 0, 1};
            // The fifth slot preset to 1 and the zeros fill in for formats with fewer samples;
            // grey pictures repeat their one sample into all three channels.
            std::memcpy(sample, row + static_cast<std::size_t>(x) * format.bytesPerPixel(), format.bytesPerPixel());
            float a = format.alpha == Alpha::none ? 1.0f : sample[colors];
            float rgb[3] = {sample[0], colors == 3 ? sample[1] : sample[0], colors == 3 ? sample[2] : sample[0]};
            float* out = &buffer[(static_cast<std::size_t>(y) * width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                // Straight samples are un-premultiplied values; the working buffer is premultiplied.
                float value = rgb[c];
                // sRGB decoding works on un-premultiplied values, so premultiplied samples are
                // divided by alpha first and multiplied again after.
                if (format.alpha == Alpha::premultiplied) value = a > 0 ? value / a : 0;
                if (!format.linear) value = decoded(value);
                out[c] = value * (format.alpha == Alpha::none ? 1.0f : a);
            }
            out[3] = a;
        }
    }
    if (!map(buffer)) return picture;

    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < buffer.size() / 4; ++i) {
        const float* p = &buffer[i * 4];
        const float a = std::clamp(std::isfinite(p[3]) ? p[3] : 0.0f, 0.0f, 1.0f);
        // Encoding mirrors the input side: colour is un-premultiplied, sRGB-encoded, then
        // premultiplied again before becoming bytes.
        for (int c = 0; c < 3; ++c) pixels[i * 4 + c] = PlatformImage::unitToByte(a > 0 ? PlatformImage::srgbEncoded(p[c] / a) * a : 0);
        pixels[i * 4 + 3] = PlatformImage::unitToByte(a);
    }
    auto mapped = Picture::make(width, height, {ColorModel::rgb, Sample::uint8, Alpha::premultiplied},
                                static_cast<std::size_t>(width) * 4, std::move(pixels));
    // A picture that cannot be made falls back to the original.
    return mapped ? mapped.value() : picture;
}

}  // namespace HighDynamicRange
