#include "Platform/Image/ThumbnailCodecs.hpp"

#include "Platform/Image/Picture.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureTransform.hpp"

#include <webp/decode.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include "Platform/Image/JpegScanlines.hpp"

#include <algorithm>
#include <cstring>

namespace PlatformImage::ThumbnailCodecs {

bool isWebP(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

std::optional<std::pair<int, int>> webpSize(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features;
    if (!isWebP(bytes) || WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    if (features.width < 1 || features.height < 1) return std::nullopt;
    return std::pair{features.width, features.height};
}

bool isJpeg(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// How many more bytes each step of a WebP decode is given. libwebp decodes the rows of a lossy
// picture as far as their bytes have come, once the picture's first part (the modes of every
// block) is whole: a step ends within this many bytes of rows, and the rows of a picture of one
// flat colour, few bytes for many pixels, are the longest steps (a fraction of a second at the
// largest size).
constexpr std::size_t webpStepBytes = 16 << 10;

// Scaling while decoding makes a sheet of two dozen thumbnails several times cheaper than a whole
// decode followed by a resize.
std::optional<Pixels> decodeWebP(std::span<const std::uint8_t> bytes, int side, const WebPLimits& limits, const Stop& stop) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return std::nullopt;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &config.input) != VP8_STATUS_OK) return std::nullopt;
    int width = config.input.width;
    int height = config.input.height;
    if (width < 1 || height < 1 || config.input.has_animation) return std::nullopt;
    constexpr int lossy = 1;
    const bool heldWhole = config.input.format != lossy || config.input.has_alpha;
    if (heldWhole && std::int64_t{width} * height > limits.maxPixels) return std::nullopt;
    double scale = std::min(1.0, static_cast<double>(side) / std::max(width, height));
    const FittedSize fitted = scale < 1.0 ? fitLongSide(width, height, side) : FittedSize{width, height};
    int scaledWidth = static_cast<int>(fitted.width);
    int scaledHeight = static_cast<int>(fitted.height);

    Pixels thumbnail{scaledWidth, scaledHeight,
                     std::vector<std::uint8_t>(static_cast<std::size_t>(scaledWidth) * static_cast<std::size_t>(scaledHeight) * 4)};
    config.options.use_scaling = scale < 1.0;
    config.options.scaled_width = scaledWidth;
    config.options.scaled_height = scaledHeight;
    config.output.colorspace = MODE_rgbA;  // premultiplied
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = thumbnail.pixels.data();
    config.output.u.RGBA.stride = scaledWidth * 4;
    config.output.u.RGBA.size = thumbnail.pixels.size();
    // The incremental decoder reads the bytes where they are, more of them at each step.
    WebPIDecoder* decoder = WebPIDecode(bytes.data(), bytes.size(), &config);
    if (!decoder) return std::nullopt;
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    for (std::size_t given = 0; status == VP8_STATUS_SUSPENDED && given < bytes.size();) {
        if (stop && stop()) break;
        given = std::min(bytes.size(), given + webpStepBytes);
        status = WebPIUpdate(decoder, bytes.data(), given);
    }
    WebPIDelete(decoder);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return std::nullopt;
    return thumbnail;
}

namespace {

struct JpegPixels {
    int width = 0, height = 0;
    int components = 0;  // 4 for RGBA straight from libjpeg; 1 or 3 when a profile still applies
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> icc;
};

// The libjpeg part, kept free of objects with destructors so that a jump out of it leaks nothing
// but what jpeg_destroy_decompress frees; the output's vectors live in the caller. libjpeg's memory
// source hands over an end-of-image marker where the bytes stop, so a short file is drawn as far
// as it goes and the rest is gray.
bool readJpeg(jpeg_decompress_struct& info, JpegErrors& errors, std::span<const std::uint8_t> bytes, int side,
              const JpegLimits& limits, JpegPixels& out) {
    if (setjmp(errors.jump)) return false;
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = limits.maxMemory;
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    if (info.num_components != 1 && info.num_components != 3) return false;
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) return false;
    const int width = static_cast<int>(info.image_width), height = static_cast<int>(info.image_height);
    if (width < 1 || height < 1 || width > limits.maxSide || height > limits.maxSide) return false;
    const int longer = std::max(width, height);
    info.scale_num = 1;
    info.scale_denom = fastScaleDenominator(longer, std::min(side, longer));
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&info, &icc, &iccLength) && icc) {
        out.icc.assign(icc, icc + iccLength);
        std::free(icc);
    }
    // Untagged pixels come straight out as opaque RGBA, the form thumbnails are drawn from; tagged
    // ones keep their own colours until the profile is applied.
    if (out.icc.empty())
        info.out_color_space = JCS_EXT_RGBA;
    else
        info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.components = info.output_components;
    const std::size_t rowBytes = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.components);
    out.pixels.resize(rowBytes * static_cast<std::size_t>(out.height));
    readScanlines(info, out.pixels.data(), rowBytes);
    jpeg_finish_decompress(&info);
    return true;
}

}  // namespace

std::optional<Pixels> decodeJpeg(std::span<const std::uint8_t> bytes, int side, const JpegLimits& limits) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    useErrors(info, errors);
    JpegPixels out;
    const bool decoded = readJpeg(info, errors, bytes, side, limits, out);
    jpeg_destroy_decompress(&info);
    if (!decoded || out.width < 1 || out.height < 1) return std::nullopt;

    Pixels thumbnail{out.width, out.height, std::move(out.pixels)};
    if (out.components != 4) {
        const PixelFormat format{out.components == 1 ? ColorModel::gray : ColorModel::rgb, Sample::uint8, Alpha::none};
        auto picture = Picture::make(out.width, out.height, format,
                                     static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.components),
                                     std::move(thumbnail.pixels), std::move(out.icc));
        if (!picture) return std::nullopt;
        thumbnail.pixels = rgba8(*picture, Alpha::premultiplied);
    }
    return thumbnail;
}

}  // namespace PlatformImage::ThumbnailCodecs
