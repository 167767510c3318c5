#include "Platform/Graphics/BitmapContext.hpp"

#include "Support/PNGSignature.hpp"

#include <cairo.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace PlatformGraphics {

namespace {

// Filtered rows of drawings are mostly runs of zeros, which run-length matching packs nearly as
// well as a full search at a fraction of the time: encoding stays a small part of a request.
constexpr int compressionLevel = 1;
constexpr int compressionStrategy = Z_RLE;

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendChunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data, std::size_t length) {
    appendBigEndian(out, static_cast<std::uint32_t>(length));
    std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (length) out.insert(out.end(), data, data + length);
    uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(4 + length));
    appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

// The PNG file of premultiplied RGBA rows: `row(y, scratch)` gives row y (width x 4 bytes), written
// into `scratch` when the pixels are stored in another form.
template <class Rows>
std::optional<std::vector<std::uint8_t>> encodeRows(std::size_t width, std::size_t height, bool opaque, Rows row) {
    std::size_t channels = opaque ? 3 : 4;
    auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(width * 4);

    // Rows with the "Sub" filter: each byte minus the same channel of the pixel to its left.
    std::size_t rowLength = 1 + width * channels;
    // Every byte of the filtered rows and of the packed data is written before it is read: neither
    // buffer is cleared first (a sheet's worth of clearing costs more than its encoding).
    const std::size_t rawLength = rowLength * height;
    auto raw = std::make_unique_for_overwrite<std::uint8_t[]>(rawLength);
    std::vector<std::uint8_t> straight(width * channels);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* source = row(y, scratch.get());
        for (std::size_t x = 0; x < width; ++x, source += 4) {
            std::uint8_t alpha = source[3];
            std::uint8_t* pixel = straight.data() + x * channels;
            for (int c = 0; c < 3; ++c)
                pixel[c] = (opaque || alpha == 255) ? source[c]
                           : alpha == 0             ? 0
                                                    : static_cast<std::uint8_t>(std::min(255, (source[c] * 255 + alpha / 2) / alpha));
            if (!opaque) pixel[3] = alpha;
        }
        std::uint8_t* row = raw.get() + y * rowLength;
        row[0] = 1;
        for (std::size_t i = 0; i < width * channels; ++i)
            row[1 + i] = static_cast<std::uint8_t>(straight[i] - (i >= channels ? straight[i - channels] : 0));
    }

    z_stream stream{};
    if (deflateInit2(&stream, compressionLevel, Z_DEFLATED, MAX_WBITS, 8, compressionStrategy) != Z_OK) return std::nullopt;
    const std::size_t packedRoom = deflateBound(&stream, static_cast<uLong>(rawLength));
    auto packed = std::make_unique_for_overwrite<std::uint8_t[]>(packedRoom);
    stream.next_in = raw.get();
    stream.avail_in = static_cast<uInt>(rawLength);
    stream.next_out = packed.get();
    stream.avail_out = static_cast<uInt>(packedRoom);
    int status = deflate(&stream, Z_FINISH);
    std::size_t packedLength = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;

    std::vector<std::uint8_t> png;
    png.reserve(pngSignature.size() + 4 * 12 + 13 + 1 + packedLength);
    png.insert(png.end(), pngSignature.begin(), pngSignature.end());
    std::vector<std::uint8_t> header;
    appendBigEndian(header, static_cast<std::uint32_t>(width));
    appendBigEndian(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, static_cast<std::uint8_t>(opaque ? 2 : 6), 0, 0, 0});
    appendChunk(png, "IHDR", header.data(), header.size());
    // sRGB with perceptual intent: the colours were given in sRGB.
    const std::uint8_t intent = 0;
    appendChunk(png, "sRGB", &intent, 1);
    appendChunk(png, "IDAT", packed.get(), packedLength);
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodePNG(const Bitmap& bitmap) {
    if (bitmap.width < 1 || bitmap.height < 1) return std::nullopt;
    std::size_t width = static_cast<std::size_t>(bitmap.width);
    std::size_t height = static_cast<std::size_t>(bitmap.height);
    if (bitmap.pixels.size() != width * height * 4) return std::nullopt;

    bool opaque = true;
    for (std::size_t i = 3; i < bitmap.pixels.size() && opaque; i += 4) opaque = bitmap.pixels[i] == 255;
    return encodeRows(width, height, opaque,
                      [&](std::size_t y, std::uint8_t*) { return bitmap.pixels.data() + y * width * 4; });
}

std::optional<std::vector<std::uint8_t>> BitmapContext::png() const {
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface_));
    const auto width = static_cast<std::size_t>(width_);
    const auto height = static_cast<std::size_t>(height_);
    auto words = [&](std::size_t y) { return reinterpret_cast<const std::uint32_t*>(data + stride * y); };
    bool opaque = true;
    for (std::size_t y = 0; y < height && opaque; ++y) {
        const std::uint32_t* row = words(y);
        for (std::size_t x = 0; x < width && opaque; ++x) opaque = (row[x] >> 24) == 255;
    }
    // Cairo keeps each pixel as one native-endian word, alpha in its top byte.
    return encodeRows(width, height, opaque, [&](std::size_t y, std::uint8_t* out) {
        const std::uint32_t* row = words(y);
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t word = row[x];
            out[4 * x] = static_cast<std::uint8_t>(word >> 16);
            out[4 * x + 1] = static_cast<std::uint8_t>(word >> 8);
            out[4 * x + 2] = static_cast<std::uint8_t>(word);
            out[4 * x + 3] = static_cast<std::uint8_t>(word >> 24);
        }
        return static_cast<const std::uint8_t*>(out);
    });
}

}  // namespace PlatformGraphics
