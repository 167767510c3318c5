#include "Platform/Image/JpegThumbnail.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include "Platform/Image/JpegScanlines.hpp"
#include "Platform/Image/JpegSegments.hpp"

#include <algorithm>
#include <vector>

namespace PlatformImage::JpegThumbnail {
namespace {

// libjpeg's Huffman decoder takes its fast path only while a few kilobytes stay in its buffer, so
// the file is fed to it in large reads, never held whole. The buffer is kept by the thread from
// one decode to the next.
constexpr std::size_t chunkBytes = 1 << 20;

JOCTET* chunkBuffer() {
    thread_local std::vector<JOCTET> buffer(chunkBytes);
    return buffer.data();
}

struct Source {
    jpeg_source_mgr base;
    const ReadAt* read;
    std::uint64_t length;
    std::uint64_t offset;  // of the next read
    JOCTET* buffer;
};

// At the end of the data (a file cut short) libjpeg is handed an end-of-image marker and warned,
// as its memory source does, so that the rest of the picture comes out gray.
boolean fillInput(j_decompress_ptr info) {
    auto* source = reinterpret_cast<Source*>(info->src);
    std::size_t got = 0;
    if (source->offset < source->length)
        got = (*source->read)(source->offset, source->buffer,
                              static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, source->length - source->offset)));
    if (got == 0) {
        WARNMS(info, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        got = 2;
    } else {
        source->offset += got;
    }
    source->base.next_input_byte = source->buffer;
    source->base.bytes_in_buffer = got;
    return TRUE;
}

void skipInput(j_decompress_ptr info, long count) {
    auto* source = reinterpret_cast<Source*>(info->src);
    if (count <= 0) return;
    const auto skipped = static_cast<std::uint64_t>(count);
    if (skipped <= source->base.bytes_in_buffer) {
        source->base.next_input_byte += skipped;
        source->base.bytes_in_buffer -= skipped;
        return;
    }
    const std::uint64_t beyond = skipped - source->base.bytes_in_buffer;
    source->offset = beyond < source->length - source->offset ? source->offset + beyond : source->length;
    source->base.bytes_in_buffer = 0;
}

void useSource(jpeg_decompress_struct& info, const ReadAt& read, std::uint64_t length) {
    auto* source = static_cast<Source*>(
        (*info.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&info), JPOOL_PERMANENT, sizeof(Source)));
    source->buffer = chunkBuffer();
    source->read = &read;
    source->length = length;
    source->offset = 0;
    prepareSource(source->base, fillInput, skipInput);
    info.src = &source->base;
}

struct Output {
    int width = 0, height = 0, components = 0;
    std::vector<std::uint8_t>& pixels;
    std::vector<std::uint8_t> icc;
    Road road = Road::automatic;
    bool split = false;
};

// Sizes the output for the dimensions libjpeg calculated.
std::size_t prepareOutput(const jpeg_decompress_struct& info, Output& output) {
    output.width = static_cast<int>(info.output_width);
    output.height = static_cast<int>(info.output_height);
    output.components = info.output_components;
    const std::size_t rowBytes = static_cast<std::size_t>(output.width) * output.components;
    if (output.pixels.size() < rowBytes * output.height) output.pixels.resize(rowBytes * output.height);
    return rowBytes;
}

// The libjpeg part, kept free of objects with destructors so that a jump out of it leaks nothing
// but what jpeg_destroy_decompress frees. Output's vectors are sized before any jump can happen
// and live in the caller.
bool run(jpeg_decompress_struct& info, JpegErrors& errors, const ReadAt& read, std::uint64_t length, int target,
         Output& output) {
    if (setjmp(errors.jump)) return false;
    jpeg_create_decompress(&info);
    // Whole-image buffers (a progressive file's coefficients) past this fail the decode cleanly,
    // since no backing store is configured, instead of taking what the header claims.
    info.mem->max_memory_to_use = maxDecoderMemory;
    useSource(info, read, length);
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK || info.num_components > 3)
        return false;
    const int width = static_cast<int>(info.image_width), height = static_cast<int>(info.image_height);
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) return false;
    info.scale_num = 1;
    info.scale_denom = fastScaleDenominator(std::max(width, height), target);
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&info, &icc, &iccLength) && icc) {
        output.icc.assign(icc, icc + iccLength);
        std::free(icc);
    }
    // A large scan is decoded in runs of rows on several threads when the picture allows; on any
    // doubt it is decoded below in one pass, as if this had not been tried.
    if (output.road != Road::onePass && !errors.truncated) {
        jpeg_calc_output_dimensions(&info);
        const std::size_t rowBytes = prepareOutput(info, output);
        const auto* source = reinterpret_cast<const Source*>(info.src);
        const std::uint64_t scanStart = source->offset - source->base.bytes_in_buffer;
        const auto size = output.road == Road::split ? JpegSegments::Size::any : JpegSegments::Size::large;
        if (JpegSegments::decode(info, read, length, scanStart, size, output.pixels.data(), rowBytes)) {
            output.split = true;
            return true;
        }
    }
    jpeg_start_decompress(&info);
    const std::size_t rowBytes = prepareOutput(info, output);
    PlatformImage::readScanlines(info, output.pixels.data(), rowBytes);
    // The buffer may hold an earlier picture: rows libjpeg never reached are cleared as a fresh
    // buffer would have them.
    if (info.output_scanline < info.output_height)
        std::fill(output.pixels.begin() + static_cast<std::ptrdiff_t>(rowBytes * info.output_scanline),
                  output.pixels.begin() + static_cast<std::ptrdiff_t>(rowBytes * output.height), 0);
    jpeg_finish_decompress(&info);
    return true;
}

}  // namespace

std::optional<Decoded> decode(const ReadAt& read, std::uint64_t length, int target, std::vector<std::uint8_t>& pixels,
                              Road road) {
    if (length < 4) return std::nullopt;
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    useErrors(info, errors);
    Output output{.pixels = pixels, .road = road};
    const bool decoded = run(info, errors, read, length, std::max(1, target), output);
    jpeg_destroy_decompress(&info);
    if (!decoded || output.components < 1 || output.width < 1 || output.height < 1) return std::nullopt;
    const PixelFormat format{output.components == 1 ? ColorModel::gray : ColorModel::rgb, Sample::uint8, Alpha::none};
    return Decoded{output.width, output.height, format, std::move(output.icc), errors.truncated, output.split};
}

}  // namespace PlatformImage::JpegThumbnail
