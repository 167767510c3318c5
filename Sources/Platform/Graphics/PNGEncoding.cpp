#include "Platform/Graphics/BitmapContext.hpp"

#include "Support/PNGSignature.hpp"

#include <zlib.h>

#include <algorithm>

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

}  // namespace

std::optional<std::vector<std::uint8_t>> encodePNG(const Bitmap& bitmap) {
    if (bitmap.width < 1 || bitmap.height < 1) return std::nullopt;
    std::size_t width = static_cast<std::size_t>(bitmap.width);
    std::size_t height = static_cast<std::size_t>(bitmap.height);
    if (bitmap.pixels.size() != width * height * 4) return std::nullopt;

    bool opaque = true;
    for (std::size_t i = 3; i < bitmap.pixels.size() && opaque; i += 4) opaque = bitmap.pixels[i] == 255;
    std::size_t channels = opaque ? 3 : 4;

    // Rows with the "Sub" filter: each byte minus the same channel of the pixel to its left.
    std::size_t rowLength = 1 + width * channels;
    std::vector<std::uint8_t> raw(rowLength * height);
    std::vector<std::uint8_t> straight(width * channels);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* source = bitmap.pixels.data() + y * width * 4;
        for (std::size_t x = 0; x < width; ++x, source += 4) {
            std::uint8_t alpha = source[3];
            std::uint8_t* pixel = straight.data() + x * channels;
            for (int c = 0; c < 3; ++c)
                pixel[c] = (opaque || alpha == 255) ? source[c]
                           : alpha == 0             ? 0
                                                    : static_cast<std::uint8_t>(std::min(255, (source[c] * 255 + alpha / 2) / alpha));
            if (!opaque) pixel[3] = alpha;
        }
        std::uint8_t* row = raw.data() + y * rowLength;
        row[0] = 1;
        for (std::size_t i = 0; i < width * channels; ++i)
            row[1 + i] = static_cast<std::uint8_t>(straight[i] - (i >= channels ? straight[i - channels] : 0));
    }

    z_stream stream{};
    if (deflateInit2(&stream, compressionLevel, Z_DEFLATED, MAX_WBITS, 8, compressionStrategy) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> packed(deflateBound(&stream, static_cast<uLong>(raw.size())));
    stream.next_in = raw.data();
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = packed.data();
    stream.avail_out = static_cast<uInt>(packed.size());
    int status = deflate(&stream, Z_FINISH);
    std::size_t packedLength = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;

    std::vector<std::uint8_t> png(pngSignature.begin(), pngSignature.end());
    std::vector<std::uint8_t> header;
    appendBigEndian(header, static_cast<std::uint32_t>(width));
    appendBigEndian(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, static_cast<std::uint8_t>(opaque ? 2 : 6), 0, 0, 0});
    appendChunk(png, "IHDR", header.data(), header.size());
    // sRGB with perceptual intent: the colours were given in sRGB.
    const std::uint8_t intent = 0;
    appendChunk(png, "sRGB", &intent, 1);
    appendChunk(png, "IDAT", packed.data(), packedLength);
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace PlatformGraphics
