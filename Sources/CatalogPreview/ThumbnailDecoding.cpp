#include "CatalogPreview/ThumbnailDecoding.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"

#include <webp/decode.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jerror.h>
#include <jpeglib.h>
#include "Platform/Image/JpegScanlines.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ThumbnailDecoding {

namespace {

// The JPEGs decoded here: a catalog thumbnail is a few hundred pixels, and anything past these
// sides goes the general road, with its caps for the files that claim more than they hold.
constexpr int maxJpegSide = 4096;
// The most memory libjpeg may take for one thumbnail (a progressive file's coefficients at the
// largest side above take about 100 MB); past it the decode fails and the general road tries.
constexpr long maxJpegMemory = 128L << 20;

bool isWebP(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0;
}

bool isJpeg(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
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

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to
// readJpeg(). Nothing with a destructor lives between the setjmp and the jump.
struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

// A short file is drawn as far as it goes (libjpeg fills the rest with gray), as before; its
// warning is not printed.
void jpegMessage(j_common_ptr, int) {}
void jpegOutput(j_common_ptr) {}

struct JpegPixels {
    int width = 0, height = 0;
    int components = 0;  // 4 for RGBA straight from libjpeg; 1 or 3 when a profile still applies
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> icc;
};

// The libjpeg part, kept free of objects with destructors so that a jump out of it leaks nothing
// but what jpeg_destroy_decompress frees; the output's vectors live in the caller.
bool readJpeg(jpeg_decompress_struct& info, JpegErrors& errors, std::span<const std::uint8_t> bytes, int side, JpegPixels& out) {
    if (setjmp(errors.jump)) return false;
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = maxJpegMemory;
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    if (info.num_components != 1 && info.num_components != 3) return false;
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) return false;
    const int width = static_cast<int>(info.image_width), height = static_cast<int>(info.image_height);
    if (width < 1 || height < 1 || width > maxJpegSide || height > maxJpegSide) return false;
    // The smallest of the fast DCT scales whose long side still covers the cell.
    const int longer = std::max(width, height), target = std::min(side, longer);
    int denominator = 8;
    while (denominator > 1 && (longer + denominator - 1) / denominator < target) denominator /= 2;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(denominator);
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&info, &icc, &iccLength) && icc) {
        out.icc.assign(icc, icc + iccLength);
        std::free(icc);
    }
    // Untagged pixels come straight out as opaque RGBA, the form the sheet draws; tagged ones keep
    // their own colours until the profile is applied.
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
    PlatformImage::readScanlines(info, out.pixels.data(), rowBytes);
    jpeg_finish_decompress(&info);
    return true;
}

// JPEG is the other form catalogs store: decoded by libjpeg at a reduced scale, without the
// general picture road and its worker threads, and left for the drawing to scale the rest of the
// way (one resampling instead of two). Nothing for what this road does not take (CMYK, large
// sides, bytes libjpeg refuses): the general road tries those.
std::optional<DecodedThumbnail> decodeJpeg(std::span<const std::uint8_t> bytes, int side) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpegErrorExit;
    errors.base.emit_message = jpegMessage;
    errors.base.output_message = jpegOutput;
    JpegPixels out;
    const bool decoded = readJpeg(info, errors, bytes, side, out);
    jpeg_destroy_decompress(&info);
    if (!decoded || out.width < 1 || out.height < 1) return std::nullopt;

    DecodedThumbnail thumbnail{out.width, out.height, std::move(out.pixels)};
    if (out.components != 4) {
        const PlatformImage::PixelFormat format{out.components == 1 ? PlatformImage::ColorModel::gray : PlatformImage::ColorModel::rgb,
                                                PlatformImage::Sample::uint8, PlatformImage::Alpha::none};
        auto picture = PlatformImage::Picture::make(out.width, out.height, format,
                                                    static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.components),
                                                    std::move(thumbnail.pixels), std::move(out.icc));
        if (!picture) return std::nullopt;
        thumbnail.pixels = PlatformImage::rgba8(*picture, PlatformImage::Alpha::premultiplied);
    }
    return thumbnail;
}

// Whether a picture stored at this size, which the platform reads only whole, is more than a cell
// of this side needs or than the time left allows.
bool refusedWhole(std::int64_t pixels, int side, std::optional<Clock::time_point> deadline) {
    const std::int64_t cellPixels = std::int64_t{side} * side * cellPixelsFactor;
    if (pixels > std::min(std::max(cellPixels, leastRefusedPixels), mostDecodedPixels)) return true;
    if (!deadline) return false;
    const auto needed = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(pixels) / static_cast<double>(pixelsPerSecond)));
    return Clock::now() + needed > *deadline;
}

// The general road cannot be stopped once it decodes, so the picture is sized from its header
// first: a GIF whose frame claims 6155 × 4096 behind a 24 × 16 screen is refused in
// microseconds instead of built whole in seconds.
std::optional<DecodedThumbnail> decodeOther(std::span<const std::uint8_t> bytes, int side, std::optional<Clock::time_point> deadline) {
    auto source = PlatformImage::PictureSource::fromBytes(bytes);
    if (!source) return std::nullopt;
    if (auto stored = source->storedSize(0); stored && !PlatformImage::shrinksOnLoad(source->type())) {
        if (refusedWhole(std::int64_t{stored->first} * stored->second, side, deadline)) return std::nullopt;
    }
    PlatformImage::ThumbnailOptions options;
    options.maxPixelSize = side;
    auto picture = source->thumbnail(0, options);
    if (!picture || picture->width() < 1 || picture->height() < 1) return std::nullopt;
    return DecodedThumbnail{picture->width(), picture->height(), PlatformImage::rgba8(*picture, PlatformImage::Alpha::premultiplied)};
}

bool passed(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() > *deadline; }

}  // namespace

Clock::time_point shareEnd(Clock::time_point now, Clock::time_point end, std::size_t remaining, std::size_t workers) {
    if (now >= end) return now;
    const auto left = end - now;
    const auto share = left * static_cast<Clock::rep>(std::max<std::size_t>(workers, 1)) /
                       static_cast<Clock::rep>(std::max<std::size_t>(remaining, 1));
    return now + std::min<Clock::duration>(left, std::max<Clock::duration>(share, leastShare));
}

// A thumbnail decoded past its deadline is left out as a damaged one is: what it took is spent,
// but the sheet does not wait on it again.
std::optional<DecodedThumbnail> decodeOwn(std::span<const std::uint8_t> bytes, int side, std::optional<Clock::time_point> deadline) {
    side = std::max(side, 1);
    if (passed(deadline)) return std::nullopt;
    std::optional<DecodedThumbnail> thumbnail;
    if (isWebP(bytes))
        thumbnail = decodeWebP(bytes, side);
    else if (isJpeg(bytes))
        thumbnail = decodeJpeg(bytes, side);
    if (passed(deadline)) return std::nullopt;
    return thumbnail;
}

std::optional<DecodedThumbnail> decode(std::span<const std::uint8_t> bytes, int side, std::optional<Clock::time_point> deadline) {
    if (auto thumbnail = decodeOwn(bytes, side, deadline)) return thumbnail;
    if (passed(deadline)) return std::nullopt;
    auto thumbnail = decodeOther(bytes, std::max(side, 1), deadline);
    if (passed(deadline)) return std::nullopt;
    return thumbnail;
}

}  // namespace ThumbnailDecoding
