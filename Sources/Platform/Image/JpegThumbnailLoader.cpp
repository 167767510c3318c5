#include "Platform/Image/JpegThumbnailLoader.hpp"

#include "Platform/Image/JpegThumbnail.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Image/VipsPicture.hpp"

#include <algorithm>

namespace PlatformImage::JpegThumbnailLoader {
namespace {

// The picture at libjpeg's scale, before it is brought to the size asked, is decoded into memory
// the thread keeps between requests: fresh pages for it cost more than the resampling. A buffer
// that grew past this is let go after the request.
constexpr std::size_t keptScaledBytes = 8u << 20;

std::vector<std::uint8_t>& scaledBuffer() {
    thread_local std::vector<std::uint8_t> buffer;
    return buffer;
}

// The decoded pixels as a picture of their own.
std::optional<Picture> copied(const std::vector<std::uint8_t>& pixels, const JpegThumbnail::Decoded& decoded) {
    const std::size_t rowBytes = static_cast<std::size_t>(decoded.width) * decoded.format.bytesPerPixel();
    const auto end = pixels.begin() + static_cast<std::ptrdiff_t>(rowBytes * decoded.height);
    auto picture = Picture::make(decoded.width, decoded.height, decoded.format, rowBytes,
                                 std::vector<std::uint8_t>(pixels.begin(), end), decoded.icc);
    if (!picture) return std::nullopt;
    return std::move(picture).value();
}

// The decoded pixels resampled to width x height by vips, read where they lie; as `resized`
// makes it from a picture of them (which is also the answer when vips fails).
std::optional<Picture> resizedInPlace(const std::vector<std::uint8_t>& pixels, const JpegThumbnail::Decoded& decoded,
                                      int width, int height) {
    ensureStarted();
    if (std::int64_t{decoded.width} * decoded.height > maxPixels) return std::nullopt;
    width = std::max(1, width), height = std::max(1, height);
    if (width == decoded.width && height == decoded.height) return copied(pixels, decoded);
    Vips::Image view = Vips::viewOf(pixels.data(), decoded.width, decoded.height, decoded.format);
    if (!view) return copied(pixels, decoded);
    VipsImage* out = nullptr;
    if (vips_resize(view.get(), &out, static_cast<double>(width) / decoded.width, "vscale",
                    static_cast<double>(height) / decoded.height, nullptr))
        return copied(pixels, decoded);
    Vips::Image scaled(out);
    // vips rounds the scale to whole pixels its own way; cut or pad to the exact size asked.
    if (vips_image_get_width(out) != width || vips_image_get_height(out) != height) {
        VipsImage* exact = nullptr;
        if (vips_gravity(out, &exact, VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height, "extend", VIPS_EXTEND_COPY,
                         nullptr))
            return copied(pixels, decoded);
        scaled.reset(exact);
    }
    // vips writes the resampled rows straight into the picture's own memory.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * decoded.format.bytesPerPixel();
    std::vector<std::uint8_t> resampled(rowBytes * height);
    Vips::Image target = Vips::viewOf(resampled.data(), width, height, decoded.format);
    if (!target || vips_image_get_bands(scaled.get()) != decoded.format.channels() ||
        vips_image_get_format(scaled.get()) != VIPS_FORMAT_UCHAR || vips_image_write(scaled.get(), target.get())) {
        vips_error_clear();
        return copied(pixels, decoded);
    }
    auto picture = Picture::make(width, height, decoded.format, rowBytes, std::move(resampled), decoded.icc);
    if (!picture) return copied(pixels, decoded);
    return std::move(picture).value();
}

}  // namespace

// libjpeg's reduced scales are all a thumbnail needs; it is fed the file in large reads.
bool accepts(const LoadRequest& request) {
    return !request.state.raw && request.index == 0 && request.state.type == "public.jpeg";
}

// Nothing when libjpeg cannot decode the bytes: the general loader tries next.
LoadOutcome thumbnail(LoadRequest& request) {
    PictureSource::State& state = request.state;
    std::vector<std::uint8_t>& pixels = scaledBuffer();
    auto decoded = JpegThumbnail::decode(state.reader(), state.length(), request.target, pixels);
    std::optional<Picture> made;
    if (decoded) {
        const int longer = std::max(decoded->width, decoded->height);
        if (longer > request.target) {
            const FittedSize size = fitLongSide(decoded->width, decoded->height, request.target);
            made = resizedInPlace(pixels, *decoded, static_cast<int>(size.width), static_cast<int>(size.height));
        } else {
            made = copied(pixels, *decoded);
        }
    }
    if (pixels.capacity() > keptScaledBytes) std::vector<std::uint8_t>().swap(pixels);
    if (!made) return std::nullopt;
    state.warned = decoded->truncated;
    Picture picture = std::move(*made);
    if (request.options.withTransform)
        picture = oriented(picture, static_cast<int>(state.ensureMetadata().orientation.value_or(1)));
    return picture;
}

}  // namespace PlatformImage::JpegThumbnailLoader
