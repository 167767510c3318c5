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
constexpr std::uint8_t upFilterType = 2;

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

// Row bytes handed to zlib at a time: the filtered picture is never held whole, which for a sheet
// of 800 x 600 spares more than a megabyte of fresh memory on every request.
constexpr std::size_t bandBytes = 64 << 10;

// The samples of one row of premultiplied RGBA as the file holds them: RGB when opaque, else
// RGBA with straight alpha.
void straightRow(const std::uint8_t* source, std::size_t width, bool opaque, std::uint8_t* out) {
    for (std::size_t x = 0; x < width; ++x, source += 4) {
        const std::uint8_t alpha = source[3];
        for (int c = 0; c < 3; ++c)
            *out++ = (opaque || alpha == 255) ? source[c]
                     : alpha == 0             ? 0
                                              : static_cast<std::uint8_t>(std::min(255, (source[c] * 255 + alpha / 2) / alpha));
        if (!opaque) *out++ = alpha;
    }
}

// Rows filtered with "Up" (each byte minus the same byte of the row above; the first row against
// zeros): the flat ground and gaps of a drawing become runs of zeros, which run-length matching
// packs faster than the rows "Sub" gives, to about the same size.
class UpFilter {
public:
    explicit UpFilter(std::size_t rowBytes) : above_(rowBytes, 0) {}
    // Writes the filter byte and the differences of `samples` (rowBytes long) to `out`.
    void filter(const std::uint8_t* samples, std::uint8_t* out) {
        *out++ = upFilterType;
        for (std::size_t i = 0; i < above_.size(); ++i) out[i] = static_cast<std::uint8_t>(samples[i] - above_[i]);
        std::copy(samples, samples + above_.size(), above_.begin());
    }

private:
    std::vector<std::uint8_t> above_;
};

// The PNG file of width x height pixels, 8-bit RGB when opaque else RGBA: `filtered(y, out)`
// writes row y with its filter byte.
template <class FilteredRow>
std::optional<std::vector<std::uint8_t>> encodeRows(std::size_t width, std::size_t height, bool opaque, FilteredRow filtered) {
    const std::size_t rowLength = 1 + width * (opaque ? 3 : 4);
    const std::size_t rawLength = rowLength * height;
    const std::size_t bandRows = std::max<std::size_t>(1, bandBytes / rowLength);
    auto band = std::make_unique_for_overwrite<std::uint8_t[]>(bandRows * rowLength);
    auto packed = std::make_unique_for_overwrite<std::uint8_t[]>(bandBytes);

    z_stream stream{};
    if (deflateInit2(&stream, compressionLevel, Z_DEFLATED, MAX_WBITS, 8, compressionStrategy) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> png;
    // Reserved, not written: only the pages the packed data reaches are ever touched.
    png.reserve(pngSignature.size() + 4 * 12 + 13 + 1 + deflateBound(&stream, static_cast<uLong>(rawLength)));
    png.insert(png.end(), pngSignature.begin(), pngSignature.end());
    std::uint8_t header[13];
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    const std::uint8_t headerTail[5] = {8, static_cast<std::uint8_t>(opaque ? 2 : 6), 0, 0, 0};
    std::copy(std::begin(headerTail), std::end(headerTail), header + 8);
    appendChunk(png, "IHDR", header, sizeof header);
    // sRGB with perceptual intent: the colours were given in sRGB.
    const std::uint8_t intent = 0;
    appendChunk(png, "sRGB", &intent, 1);

    // The image data chunk: its length is known once zlib has finished.
    const std::size_t lengthAt = png.size();
    appendBigEndian(png, 0);
    png.insert(png.end(), {'I', 'D', 'A', 'T'});
    int status = Z_OK;
    for (std::size_t y = 0; y < height && status != Z_STREAM_ERROR;) {
        const std::size_t rows = std::min(bandRows, height - y);
        for (std::size_t i = 0; i < rows; ++i) filtered(y + i, band.get() + i * rowLength);
        y += rows;
        stream.next_in = band.get();
        stream.avail_in = static_cast<uInt>(rows * rowLength);
        const int flush = y == height ? Z_FINISH : Z_NO_FLUSH;
        // zlib takes all the input it is given; a full output buffer means there may be more.
        do {
            stream.next_out = packed.get();
            stream.avail_out = static_cast<uInt>(bandBytes);
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) break;
            png.insert(png.end(), packed.get(), packed.get() + (bandBytes - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    const std::size_t packedLength = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    for (int i = 0; i < 4; ++i) png[lengthAt + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(packedLength >> (24 - 8 * i));
    const uLong crc = crc32(0L, png.data() + lengthAt + 4, static_cast<uInt>(4 + packedLength));
    appendBigEndian(png, static_cast<std::uint32_t>(crc));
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
    const std::size_t rowBytes = width * (opaque ? 3 : 4);
    auto samples = std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes);
    UpFilter up(rowBytes);
    return encodeRows(width, height, opaque, [&](std::size_t y, std::uint8_t* out) {
        straightRow(bitmap.pixels.data() + y * width * 4, width, opaque, samples.get());
        up.filter(samples.get(), out);
    });
}

std::optional<std::vector<std::uint8_t>> BitmapContext::png() const {
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface_));
    const auto width = static_cast<std::size_t>(width_);
    const auto height = static_cast<std::size_t>(height_);
    auto words = [&](std::size_t y) { return reinterpret_cast<const std::uint32_t*>(data + stride * y); };
    // Cairo keeps each pixel as one native-endian word, alpha in its top byte.
    bool opaque = true;
    for (std::size_t y = 0; y < height && opaque; ++y) {
        const std::uint32_t* row = words(y);
        std::uint32_t all = 0xFFFFFFFFu;
        for (std::size_t x = 0; x < width; ++x) all &= row[x];
        opaque = (all >> 24) == 255;
    }
    if (opaque) {
        // A drawn sheet is opaque throughout: each word goes straight to its filtered RGB bytes.
        return encodeRows(width, height, true, [&](std::size_t y, std::uint8_t* out) {
            const std::uint32_t* row = words(y);
            const std::uint32_t* above = y > 0 ? words(y - 1) : nullptr;
            *out++ = upFilterType;
            for (std::size_t x = 0; x < width; ++x, out += 3) {
                const std::uint32_t word = row[x];
                const std::uint32_t over = above ? above[x] : 0;
                out[0] = static_cast<std::uint8_t>((word >> 16) - (over >> 16));
                out[1] = static_cast<std::uint8_t>((word >> 8) - (over >> 8));
                out[2] = static_cast<std::uint8_t>(word - over);
            }
        });
    }
    auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(width * 4);
    auto samples = std::make_unique_for_overwrite<std::uint8_t[]>(width * 4);
    UpFilter up(width * 4);
    return encodeRows(width, height, false, [&](std::size_t y, std::uint8_t* out) {
        const std::uint32_t* row = words(y);
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t word = row[x];
            scratch[4 * x] = static_cast<std::uint8_t>(word >> 16);
            scratch[4 * x + 1] = static_cast<std::uint8_t>(word >> 8);
            scratch[4 * x + 2] = static_cast<std::uint8_t>(word);
            scratch[4 * x + 3] = static_cast<std::uint8_t>(word >> 24);
        }
        straightRow(scratch.get(), width, false, samples.get());
        up.filter(samples.get(), out);
    });
}

}  // namespace PlatformGraphics
