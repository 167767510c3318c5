#include "CatalogPreview/ThumbnailDecoding.hpp"

#include "Platform/Image/PictureTransform.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"

#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ThumbnailDecoding {

namespace {

bool isWebP(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

// WebP is what catalogs store. Its decoder scales while decoding, which makes a sheet of 24
// thumbnails several times cheaper than a general decode followed by a resize.
std::optional<DecodedThumbnail> decodeWebP(std::span<const std::uint8_t> bytes, int side) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return std::nullopt;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK) return std::nullopt;
    int width = config.input.width;
    int height = config.input.height;
    if (width < 1 || height < 1 || config.input.has_animation) return std::nullopt;
    double scale = std::min(1.0, static_cast<double>(side) / std::max(width, height));
    const PlatformImage::FittedSize fitted =
        scale < 1.0 ? PlatformImage::fitLongSide(width, height, side) : PlatformImage::FittedSize{width, height};
    int scaledWidth = static_cast<int>(fitted.width);
    int scaledHeight = static_cast<int>(fitted.height);

    DecodedThumbnail thumbnail{scaledWidth, scaledHeight,
                               std::vector<std::uint8_t>(static_cast<std::size_t>(scaledWidth) * static_cast<std::size_t>(scaledHeight) * 4)};
    config.options.use_scaling = scale < 1.0;
    config.options.scaled_width = scaledWidth;
    config.options.scaled_height = scaledHeight;
    config.output.colorspace = MODE_rgbA;  // premultiplied
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = thumbnail.pixels.data();
    config.output.u.RGBA.stride = scaledWidth * 4;
    config.output.u.RGBA.size = thumbnail.pixels.size();
    VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return std::nullopt;
    return thumbnail;
}

std::optional<DecodedThumbnail> decodeOther(std::span<const std::uint8_t> bytes, int side) {
    auto source = PlatformImage::PictureSource::fromBytes(bytes);
    if (!source) return std::nullopt;
    PlatformImage::ThumbnailOptions options;
    options.maxPixelSize = side;
    auto picture = source->thumbnail(0, options);
    if (!picture || picture->width() < 1 || picture->height() < 1) return std::nullopt;
    return DecodedThumbnail{picture->width(), picture->height(), PlatformImage::rgba8(*picture, PlatformImage::Alpha::premultiplied)};
}

}  // namespace

std::optional<DecodedThumbnail> decode(std::span<const std::uint8_t> bytes, int side) {
    side = std::max(side, 1);
    if (isWebP(bytes)) {
        if (auto thumbnail = decodeWebP(bytes, side)) return thumbnail;
    }
    return decodeOther(bytes, side);
}

}  // namespace ThumbnailDecoding
