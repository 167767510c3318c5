/*
 * Geometric and depth changes of pictures, each building a new tightly packed pixel buffer, so
 * rows are width times bytes per pixel with no padding, and keeping the source's ICC profile.
 * oriented and cropped copy whole pixels and so keep the pixel format as it is. resized goes
 * through vips and gives back the input unchanged whenever a vips step fails. uprightInEightBits
 * first brings samples to 8 bits, converting colour only when it must, and then turns the smaller
 * result with oriented.
 */
#include "Platform/Image/PictureTransform.hpp"

#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/SampleMath.hpp"
#include "Platform/Image/VipsPicture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace PlatformImage {

// Worked case: 4000 x 3000 into an edge of 256 gives a scale of 0.064, so 256 x 192; a 1 x 10000
// strip into 100 rounds its width to 0, which is then raised to 1.
FittedSize fitLongSide(double width, double height, double edge) {
    const double scale = edge / std::max(width, height);
    return {std::max<std::int64_t>(1, std::llround(width * scale)), std::max<std::int64_t>(1, std::llround(height * scale))};
}

Picture oriented(const Picture& picture, int orientation) {
    if (orientation < 2 || orientation > 8) return picture;
    const int width = picture.width(), height = picture.height();
    // Orientations 5 to 8 turn the picture a quarter, so the output's sides swap.
    const bool quarter = orientation >= 5;
    const int outWidth = quarter ? height : width, outHeight = quarter ? width : height;
    const std::size_t bytes = picture.format().bytesPerPixel();
    const std::size_t outRow = static_cast<std::size_t>(outWidth) * bytes;
    std::vector<std::uint8_t> out(outRow * outHeight);
    for (int i = 0; i < outHeight; ++i) {
        std::uint8_t* target = out.data() + outRow * i;
        for (int j = 0; j < outWidth; ++j, target += bytes) {
            // Each output pixel (j, i) pulls its source pixel (u, v). For 6 on a 4 x 3 picture,
            // the output is 3 x 4 and its top-left pixel comes from the source's bottom-left (0,
            // 2), which is a clockwise quarter turn.
            int u = j, v = i;
            switch (orientation) {
            case 2: u = width - 1 - j, v = i; break;
            case 3: u = width - 1 - j, v = height - 1 - i; break;
            case 4: u = j, v = height - 1 - i; break;
            case 5: u = i, v = j; break;
            case 6: u = i, v = height - 1 - j; break;
            case 7: u = width - 1 - i, v = height - 1 - j; break;
            case 8: u = width - 1 - i, v = j; break;
            }
            std::memcpy(target, picture.row(v) + static_cast<std::size_t>(u) * bytes, bytes);
        }
    }
    return Picture::make(outWidth, outHeight, picture.format(), outRow, std::move(out), picture.icc()).value();
}

Picture cropped(const Picture& picture, int x, int y, int width, int height) {
    // The origin is pulled inside the picture and the size is then cut to what remains right of
    // and below it. An x of -5 becomes 0; a width of 0 becomes 1; an x past the right edge lands
    // on the last column.
    x = std::clamp(x, 0, picture.width() - 1);
    y = std::clamp(y, 0, picture.height() - 1);
    width = std::clamp(width, 1, picture.width() - x);
    height = std::clamp(height, 1, picture.height() - y);
    const std::size_t bytes = picture.format().bytesPerPixel();
    const std::size_t outRow = static_cast<std::size_t>(width) * bytes;
    std::vector<std::uint8_t> out(outRow * height);
    for (int row = 0; row < height; ++row)
        std::memcpy(out.data() + outRow * row, picture.row(y + row) + static_cast<std::size_t>(x) * bytes, outRow);
    return Picture::make(width, height, picture.format(), outRow, std::move(out), picture.icc()).value();
}

Picture resized(const Picture& picture, int width, int height) {
    ensureStarted();
    width = std::max(1, width), height = std::max(1, height);
    // The same size returns the input as it is, with no resampling.
    if (width == picture.width() && height == picture.height()) return picture;
    Vips::Image image = Vips::fromPicture(picture);
    if (!image) return picture;
    VipsImage* working = image.get();
    // These holders own each intermediate vips image while working points into it. Reassigning one
    // releases the image it held before.
    Vips::Image premultiplied, scaled, restored;
    // Straight alpha is premultiplied for the resampling, so transparent pixels lend no colour.
    const bool straight = picture.format().alpha == Alpha::straight;
    if (straight) {
        VipsImage* out = nullptr;
        if (vips_premultiply(working, &out, nullptr)) return picture;
        premultiplied.reset(out);
        working = out;
    }
    VipsImage* out = nullptr;
    // Each axis is scaled on its own, so the aspect ratio may change: 1000 x 500 to 300 x 100
    // gives 0.3 across and 0.2 down.
    const double hscale = static_cast<double>(width) / picture.width();
    const double vscale = static_cast<double>(height) / picture.height();
    if (vips_resize(working, &out, hscale, "vscale", vscale, nullptr)) return picture;
    scaled.reset(out);
    working = out;
    if (straight) {
        if (vips_unpremultiply(working, &out, nullptr)) return picture;
        restored.reset(out);
        working = out;
        // vips gives premultiply and unpremultiply float samples, so the result is cast back to
        // the sample format of the input image.
        if (vips_cast(working, &out, vips_image_get_format(image.get()), nullptr)) return picture;
        scaled.reset(out);
        working = out;
    }
    // vips rounds the scale to whole pixels its own way; cut or pad to the exact size asked.
    if (vips_image_get_width(working) != width || vips_image_get_height(working) != height) {
        // Anchoring at the top left keeps the resampled pixels in place; any missing row or column
        // is padded by copying the edge pixels.
        if (vips_gravity(working, &out, VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height, "extend", VIPS_EXTEND_COPY,
                         nullptr))
            return picture;
        scaled.reset(out);
        working = out;
    }
    // A picture without alpha asks for straight. A straight input was unpremultiplied above and
    // stays straight; a premultiplied one was resampled as it was.
    auto result = Vips::toPicture(working, picture.format().alpha == Alpha::none ? Alpha::straight : picture.format().alpha);
    if (!result) return picture;
    return result.value().withICC(picture.icc());
}

namespace {

// Samples reduced to 8 bits without touching colour: the depth of a redraw in the picture's own
// RGB space.
Picture eightBitRGB(const Picture& picture, Alpha alpha) {
    const auto& format = picture.format();
    const int width = picture.width(), height = picture.height();
    const int channels = alpha == Alpha::none ? 3 : 4;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * channels);
    const int size = format.bytesPerSample();
    auto byte = [&](const std::uint8_t* at) {
        // Despite its name, it gives a sample as a float clipped to 0...1, not a byte.
        return std::clamp(sampleValue(at, format.sample), 0.0f, 1.0f);
    };
    std::uint8_t* target = out.data();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* source = picture.row(y);
        for (int x = 0; x < width; ++x, source += format.bytesPerPixel(), target += channels) {
            // Alpha is the fourth sample; opaque sources count as fully opaque.
            const float a = format.alpha == Alpha::none ? 1.0f : byte(source + 3 * size);
            for (int c = 0; c < 3; ++c) {
                float value = byte(source + c * size);
                if (format.alpha == Alpha::straight && alpha == Alpha::premultiplied) value *= a;
                // The colour is capped at alpha so no premultiplied value exceeds it. For example,
                // a straight 0.8 with alpha 0.5 becomes 0.4, stored as 102, and its alpha as 128.
                target[c] = static_cast<std::uint8_t>(std::lround(std::min(value, alpha == Alpha::none ? 1.0f : a) * 255));
            }
            if (channels == 4) target[3] = static_cast<std::uint8_t>(std::lround(a * 255));
        }
    }
    return Picture::make(width, height, {ColorModel::rgb, Sample::uint8, alpha}, static_cast<std::size_t>(width) * channels,
                         std::move(out), picture.icc())
        .value();
}

}  // namespace

Picture uprightInEightBits(const Picture& picture, int orientation) {
    // Any alpha ends up premultiplied; opaque pictures drop to three channels.
    const Alpha alpha = picture.hasAlpha() ? Alpha::premultiplied : Alpha::none;
    // Linear-light samples need the sRGB curve on the way to 8 bits; the conversion applies it.
    const bool ownSpace = picture.format().model == ColorModel::rgb && !picture.format().linear;
    Picture redrawn = ownSpace ? eightBitRGB(picture, alpha) : toSRGB8(picture, alpha);
    // Turning after the redraw means only 8-bit pixels are copied.
    return oriented(redrawn, orientation);
}

}  // namespace PlatformImage
