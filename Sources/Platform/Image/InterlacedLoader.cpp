#include "Platform/Image/InterlacedLoader.hpp"

#include "Platform/Image/Affordability.hpp"
#include "Platform/Image/DeepLoader.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace PlatformImage::InterlacedLoader {
namespace {

// The picture the early passes give is held whole: 128 MB leaves room for the picture resampled
// from it and its encoding.
constexpr std::uint64_t maxReducedBytes = std::uint64_t{128} << 20;

// The seven passes: the first column and row of each, and their steps.
struct Pass {
    int left, top, across, down;
};
constexpr Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The last of the passes that together hold every pixel whose column and row are multiples of the
// step, and no other (libpng numbers passes from 0).
int lastPassFor(int step) { return step == 8 ? 0 : 2; }

std::uint64_t reduced(int side, int step) { return (static_cast<std::uint64_t>(side) + step - 1) / step; }

// The largest step whose picture covers the target, else the smallest whose picture fits; 0 when
// none fits. (A step of 2 is never tried: its picture, a quarter of one past maxInterlacedWholeBytes,
// could not fit.)
int stepFor(int width, int height, std::uint64_t pixelBytes, int target) {
    int chosen = 0;
    for (int step : {4, 8}) {
        const std::uint64_t bytes = reduced(width, step) * reduced(height, step) * pixelBytes;
        if (bytes > maxReducedBytes) continue;
        if (!chosen || std::max(reduced(width, step), reduced(height, step)) >= static_cast<std::uint64_t>(target))
            chosen = step;
    }
    return chosen;
}

// One reading of the early passes, shared with libpng's callbacks.
struct Reading {
    int step = 8;
    int lastPass = 0;
    int fullWidth = 0, fullHeight = 0;  // of the stored picture
    int width = 0, height = 0;          // of the picture read
    int bands = 0;              // as vips gives the picture
    int depth = 8;
    std::size_t pixelBytes = 0;
    std::uint8_t* pixels = nullptr;  // g_malloc0'd; the image made from them frees them
    bool described = false;          // libpng has read the header chunks
    bool ready = false;              // the transformed rows match what vips gives
    bool finished = false;           // the passes needed are read
    std::uint64_t dataBytes = 0;     // the filtered rows of those passes, as the image data inflates to them
};

// The bytes the filtered rows of passes 0 to `last` take in the inflated image data: each row its
// filter byte and its samples as stored (a pass without columns or rows has no rows).
std::uint64_t passBytes(int width, int height, int channels, int bitDepth, int last) {
    std::uint64_t total = 0;
    for (int pass = 0; pass <= last; ++pass) {
        const Pass& at = passes[pass];
        if (width <= at.left || height <= at.top) continue;
        const std::uint64_t columns = (static_cast<std::uint64_t>(width) - at.left + at.across - 1) / at.across;
        const std::uint64_t rows = (static_cast<std::uint64_t>(height) - at.top + at.down - 1) / at.down;
        total += rows * (1 + (columns * channels * bitDepth + 7) / 8);
    }
    return total;
}

void ignoreWarning(png_structp, png_const_charp) {}

void stopAtError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The rows as vips' loader gives them: palettes and low depths expanded, transparency as alpha,
// 16-bit samples in host order. Each pass is given as its own rows.
void infoReady(png_structp png, png_infop info) {
    auto& reading = *static_cast<Reading*>(png_get_progressive_ptr(png));
    reading.dataBytes = passBytes(reading.fullWidth, reading.fullHeight, png_get_channels(png, info),
                                  png_get_bit_depth(png, info), reading.lastPass);
    const int type = png_get_color_type(png, info);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (png_get_bit_depth(png, info) == 16) {
        const std::uint16_t probe = 1;
        std::uint8_t first = 0;
        std::memcpy(&first, &probe, 1);
        if (first == 1) png_set_swap(png);
    }
    png_read_update_info(png, info);
    reading.described = true;
    reading.ready = png_get_channels(png, info) == reading.bands && png_get_bit_depth(png, info) == reading.depth;
}

void rowReady(png_structp png, png_bytep row, png_uint_32 number, int pass) {
    auto& reading = *static_cast<Reading*>(png_get_progressive_ptr(png));
    if (pass > reading.lastPass) {
        reading.finished = true;
        return;
    }
    if (!row || !reading.ready) return;
    const Pass& at = passes[pass];
    const std::int64_t y = at.top + static_cast<std::int64_t>(number) * at.down;
    if (y % reading.step != 0 || y >= reading.fullHeight) return;
    std::uint8_t* out = reading.pixels + static_cast<std::size_t>(y / reading.step) * reading.width * reading.pixelBytes;
    const std::int64_t columns = (static_cast<std::int64_t>(reading.fullWidth) - at.left + at.across - 1) / at.across;
    for (std::int64_t column = 0; column < columns; ++column) {
        const std::int64_t x = at.left + column * at.across;
        if (x % reading.step != 0) continue;
        std::memcpy(out + static_cast<std::size_t>(x / reading.step) * reading.pixelBytes, row + column * reading.pixelBytes,
                    reading.pixelBytes);
    }
    if (pass == reading.lastPass && y + at.down >= reading.fullHeight)
        reading.finished = true;
}

void endReady(png_structp png, png_infop) {
    static_cast<Reading*>(png_get_progressive_ptr(png))->finished = true;
}

// Feeds the file to libpng, a small piece at a time, until the passes needed are read (the rows
// of later passes that the last piece holds are let go by). False when libpng fails or the rows
// are not the ones vips gives; the pixels then are not to be used. Nothing here owns anything
// that a long jump out of libpng would skip.
bool feed(const Files::ByteSource& source, std::uint64_t length, std::span<std::uint8_t> buffer, Reading& reading,
          png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_progressive_read_fn(png, &reading, infoReady, rowReady, endReady);
    for (std::uint64_t offset = 0; offset < length && !reading.finished;) {
        const std::size_t count = source.readInto(offset, buffer.data(), buffer.size());
        if (count == 0) break;
        png_process_data(png, info, buffer.data(), count);
        if (reading.described && !reading.ready) return false;
        offset += count;
    }
    return reading.ready;
}

void freePixels(VipsImage*, gpointer pixels) { g_free(pixels); }

}  // namespace

bool readsEarlyPasses(VipsImage* header) {
    const char* loader = nullptr;
    if (vips_image_get_string(header, "vips-loader", &loader) || !loader || !std::string_view(loader).starts_with("pngload")) {
        vips_error_clear();
        return false;
    }
    const VipsBandFormat format = vips_image_get_format(header);
    return (format == VIPS_FORMAT_UCHAR || format == VIPS_FORMAT_USHORT) &&
           vips_image_get_coding(header) == VIPS_CODING_NONE && wholeDecodeBytes(header) > maxInterlacedWholeBytes;
}

bool accepts(const LoadRequest& request) {
    return !request.state.raw && request.header && request.index == 0 && readsEarlyPasses(request.header);
}

LoadOutcome thumbnail(LoadRequest& request) {
    VipsImage* header = request.header;
    Reading reading;
    reading.bands = vips_image_get_bands(header);
    reading.depth = vips_image_get_format(header) == VIPS_FORMAT_USHORT ? 16 : 8;
    reading.pixelBytes = static_cast<std::size_t>(reading.bands) * (reading.depth / 8);
    const int width = vips_image_get_width(header), height = vips_image_get_height(header);
    reading.fullWidth = width, reading.fullHeight = height;
    reading.step = stepFor(width, height, reading.pixelBytes, request.target);
    if (reading.step == 0) return fail(ThumbnailError::tooLarge);
    reading.lastPass = lastPassFor(reading.step);
    reading.width = static_cast<int>(reduced(width, reading.step));
    reading.height = static_cast<int>(reduced(height, reading.step));
    const std::size_t bytes = static_cast<std::size_t>(reading.width) * reading.height * reading.pixelBytes;
    reading.pixels = static_cast<std::uint8_t*>(g_try_malloc0(bytes));
    if (!reading.pixels) return fail(ThumbnailError::tooLarge);

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, stopAtError, ignoreWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const Files::ByteSource source = request.state.reader();
    std::vector<std::uint8_t> buffer(16 * 1024);
    const bool read = info && feed(source, request.state.length(), buffer, reading, png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!read) {
        g_free(reading.pixels);
        return fail(ThumbnailError::undecodable);
    }
    // A file that ends before its early passes leaves the rest of the picture empty, as a loader
    // fills what it could not read; it is told as a loader's warning.
    if (!reading.finished) g_warning("the interlaced picture ends before its early passes");
    request.state.imageDataRead = reading.dataBytes;

    VipsImage* image = vips_image_new_from_memory(reading.pixels, bytes, reading.width, reading.height, reading.bands,
                                                  reading.depth == 16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
    if (!image) {
        g_free(reading.pixels);
        vips_error_clear();
        return fail(ThumbnailError::undecodable);
    }
    g_signal_connect(image, "postclose", G_CALLBACK(freePixels), reading.pixels);
    Vips::Image held(image);
    image->Type = vips_image_get_interpretation(header);
    if (vips_image_get_typeof(header, VIPS_META_ICC_NAME)) {
        const void* data = nullptr;
        std::size_t length = 0;
        if (!vips_image_get_blob(header, VIPS_META_ICC_NAME, &data, &length) && data)
            vips_image_set_blob_copy(image, VIPS_META_ICC_NAME, data, length);
    }
    vips_error_clear();
    std::optional<Vips::SizedForReadAhead> sized;
    auto picture = DeepLoader::resampled(std::move(held), request.target, request.options, sized);
    if (!picture) return fail(ThumbnailError::undecodable);
    return uprightByFile(request.state, header, *picture, request.options);
}

}  // namespace PlatformImage::InterlacedLoader
