/*
 * Judges whether a picture shows anything, meaning some pixel is not fully transparent and not all
 * pixels are equal. Each pixel, whether gray, RGB or CMYK with 8-bit, 16-bit or float samples, is
 * turned into one premultiplied RGBA word so that pixels can be compared. inspect may first scan a
 * reduced nearest-pixel grid and only then every pixel, and showsSomething asks for both
 * conditions.
 */
#include "CatalogPreview/PictureInspection.hpp"

#include "Platform/Image/PictureTransform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace PictureInspection {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;

// One sample scaled to 0...255, as drawing it into an 8-bit bitmap would store it.
std::uint8_t sampleByte(const std::uint8_t* at, Sample sample) {
    switch (sample) {
    case Sample::uint8: return *at;
    case Sample::uint16: {
        std::uint16_t value;
        std::memcpy(&value, at, 2);
        // Rounds to the nearest byte rather than truncating, so 65535 gives 255 and 257 gives 1.
        // The product is unsigned and fits, since 65535 × 255 is about 16.7 million.
        return static_cast<std::uint8_t>((value * 255u + 32767u) / 65535u);
    }
    case Sample::float32: {
        float value;
        std::memcpy(&value, at, 4);
        if (!(value > 0)) return 0;  // NaN and negatives
        if (value >= 1) return 255;
        return static_cast<std::uint8_t>(std::lround(value * 255));
    }
    }
    return 0;
}

// The pixel at (x, y) as premultiplied red, green, blue and alpha packed in one word.
std::uint32_t pixelWord(const Picture& picture, int x, int y) {
    const auto& format = picture.format();
    const int size = format.bytesPerSample();
    const std::uint8_t* at = picture.row(y) + static_cast<std::size_t>(x) * format.bytesPerPixel();
    // The fifth slot starts at 255, so a format without alpha reads as opaque. At most five
    // channels are read, which covers CMYK plus alpha.
    std::uint8_t channel[5] = {0, 0, 0, 0, 255};
    const int channels = format.channels();
    for (int c = 0; c < channels && c < 5; ++c) channel[c] = sampleByte(at + c * size, format.sample);
    std::uint32_t r = 0, g = 0, b = 0, a = 255;
    switch (format.model) {
    case ColorModel::gray:
        r = g = b = channel[0];
        if (format.alpha != Alpha::none) a = channel[1];
        break;
    case ColorModel::rgb:
        r = channel[0], g = channel[1], b = channel[2];
        if (format.alpha != Alpha::none) a = channel[3];
        break;
    case ColorModel::cmyk: {
        const std::uint32_t k = 255 - channel[3];
        // K is ink, so k is the light left over. For example, C=0, M=255, Y=255, K=0 gives r=255,
        // g=0, b=0, which is red.
        r = (255 - channel[0]) * k / 255, g = (255 - channel[1]) * k / 255, b = (255 - channel[2]) * k / 255;
        if (format.alpha != Alpha::none) a = channel[4];
        break;
    }
    }
    // Straight alpha is multiplied into the colour, and premultiplied colour is clamped to its
    // alpha, so no word holds a colour above its alpha.
    if (format.alpha == Alpha::straight) r = r * a / 255, g = g * a / 255, b = b * a / 255;
    else if (format.alpha == Alpha::premultiplied) r = std::min(r, a), g = std::min(g, a), b = std::min(b, a);
    return (r << 24) | (g << 16) | (b << 8) | a;
}

// Scans the pixels picked by the two coordinate maps; stops once the answer cannot change.
template <class Column, class Row>
Verdict scan(const Picture& picture, int width, int height, Column column, Row row) {
    // flat starts true and is cleared by the first pixel that differs from the first pixel
    // scanned. drewAnything is set by any pixel with nonzero alpha.
    Verdict verdict{false, true};
    const std::uint32_t first = pixelWord(picture, column(0), row(0));
    for (int y = 0; y < height; ++y) {
        const int sourceY = row(y);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t word = pixelWord(picture, column(x), sourceY);
            if (word & 0xFF) verdict.drewAnything = true;
            if (word != first) verdict.flat = false;
            if (verdict.drewAnything && !verdict.flat) return verdict;
        }
    }
    return verdict;
}

}  // namespace

Verdict inspect(const Picture& picture) {
    const int width = picture.width(), height = picture.height();
    if (width < 1 || height < 1) return {true, false};
    const int longer = std::max(width, height);
    // The reduced pass can only prove that the picture drew something and is not flat. Any other
    // answer falls through to the full scan, because the sampled grid may miss the one pixel that
    // differs.
    if (longer > glance) {
        const PlatformImage::FittedSize size = PlatformImage::fitLongSide(width, height, glance);
        const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
        // Nearest pixel of each cell: the cheap reduced copy a low-quality redraw makes.
        auto column = [&](int x) { return std::min(width - 1, static_cast<int>((x + 0.5) * width / w)); };
        auto row = [&](int y) { return std::min(height - 1, static_cast<int>((y + 0.5) * height / h)); };
        Verdict quick = scan(picture, w, h, column, row);
        if (quick.drewAnything && !quick.flat) return quick;
    }
    return scan(picture, width, height, [](int x) { return x; }, [](int y) { return y; });
}

bool showsSomething(const Picture& picture) {
    Verdict verdict = inspect(picture);
    return verdict.drewAnything && !verdict.flat;
}

}  // namespace PictureInspection
