#include "Platform/Graphics/BitmapContext.hpp"

#include "Support/Endian.hpp"
#include "Support/PNGSignature.hpp"
#include "Support/ThreadGroup.hpp"

#include <cairo.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace PlatformGraphics {

namespace {

// Filtered rows of drawings are mostly runs of zeros, which run-length matching packs nearly as
// well as a full search at a fraction of the time: encoding stays a small part of a request.
constexpr int compressionLevel = 1;
constexpr int compressionStrategy = Z_RLE;
constexpr std::uint8_t upFilterType = 2;

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    Endian::storeBE32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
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

// The rows are cut into parts packed on threads of their own, each part a run of deflate blocks
// ending on a byte boundary, so that the parts joined in order are one zlib stream. A part holds at
// least this many bytes of rows: a small picture is packed by the calling thread alone.
constexpr std::size_t packingThreads = 4;
constexpr std::size_t smallestPart = 256 << 10;
// The most filtered row bytes whose parts' memory a thread keeps between pictures (a sheet of
// 800 x 600 has 1.4 MB).
constexpr std::size_t maxKeptPackingBytes = 8 << 20;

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

// One part of the picture's data: rows [first, last) filtered with "Up" (each byte minus the same
// byte of the row above; the first row of the picture against zeros), which turns the flat ground
// and gaps of a drawing into runs of zeros that run-length matching packs faster than the rows
// "Sub" gives, to about the same size. `samples(y, out)` writes row y's samples and may be called
// from any thread.
//
// Everything a part needs is allocated by the calling thread before the helpers start (zlib's
// state too, through zalloc): memory taken and given back on short-lived threads goes to and from
// the system on every picture, which costs more than the packing saves.
struct PackedPart {
    std::size_t first = 0, last = 0;  // rows
    std::vector<std::uint8_t> bytes;  // reserved for the part's bound: filled without reallocating
    std::vector<std::uint8_t> workspace;
    std::size_t zlibUsed = 0;
    uLong adler = 1;  // of the filtered rows
    bool ok = false;
};

// zlib's state for a stream packing run-length matches in a 32 KB window at memory level 8 (its
// window, hash chains and pending output, about 260 KB), with room to spare.
constexpr std::size_t zlibWorkspace = 320 << 10;

// zlib's allocations for one part, taken from the start of its workspace; should a zlib ever ask
// for more than it holds, the rest comes from the heap.
voidpf partAlloc(voidpf opaque, uInt items, uInt size) {
    auto* part = static_cast<PackedPart*>(opaque);
    if (size != 0 && items <= zlibWorkspace / size) {
        const std::size_t bytes = (static_cast<std::size_t>(items) * size + 63) & ~std::size_t{63};
        if (bytes <= zlibWorkspace - part->zlibUsed) {
            void* at = part->workspace.data() + part->zlibUsed;
            part->zlibUsed += bytes;
            return at;
        }
    }
    return std::calloc(items, size);
}
void partFree(voidpf opaque, voidpf address) {
    auto* part = static_cast<PackedPart*>(opaque);
    const auto* at = static_cast<const std::uint8_t*>(address);
    if (at < part->workspace.data() || at >= part->workspace.data() + zlibWorkspace) std::free(address);
}

template <class RowSamples>
void packPart(std::size_t rowBytes, bool lastPart, const RowSamples& samples, PackedPart& part) {
    const std::size_t rowLength = 1 + rowBytes;
    const std::size_t bandRows = std::max<std::size_t>(1, bandBytes / rowLength);
    std::uint8_t* band = part.workspace.data() + zlibWorkspace;
    std::uint8_t* above = band + bandRows * rowLength;
    std::uint8_t* current = above + rowBytes;
    if (part.first == 0)
        std::fill(above, above + rowBytes, std::uint8_t{0});
    else
        samples(part.first - 1, above);

    z_stream stream{};
    stream.zalloc = partAlloc;
    stream.zfree = partFree;
    stream.opaque = &part;
    if (deflateInit2(&stream, compressionLevel, Z_DEFLATED, -MAX_WBITS, 8, compressionStrategy) != Z_OK) return;
    int status = Z_OK;
    for (std::size_t y = part.first; y < part.last && status != Z_STREAM_ERROR;) {
        const std::size_t count = std::min(bandRows, part.last - y);
        for (std::size_t i = 0; i < count; ++i, ++y) {
            std::uint8_t* out = band + i * rowLength;
            samples(y, current);
            *out++ = upFilterType;
            for (std::size_t b = 0; b < rowBytes; ++b) out[b] = static_cast<std::uint8_t>(current[b] - above[b]);
            std::swap(above, current);
        }
        part.adler = adler32(part.adler, band, static_cast<uInt>(count * rowLength));
        stream.next_in = band;
        stream.avail_in = static_cast<uInt>(count * rowLength);
        // The last part ends the stream; the others end on a byte boundary for the next to follow.
        const int flush = y < part.last ? Z_NO_FLUSH : lastPart ? Z_FINISH : Z_SYNC_FLUSH;
        // Straight into the reserved bytes; should the bound ever be short, the part fails.
        const std::size_t written = part.bytes.size();
        part.bytes.resize(part.bytes.capacity());
        stream.next_out = part.bytes.data() + written;
        stream.avail_out = static_cast<uInt>(part.bytes.size() - written);
        status = deflate(&stream, flush);
        part.bytes.resize(part.bytes.size() - stream.avail_out);
        if (stream.avail_out == 0) status = Z_STREAM_ERROR;
    }
    deflateEnd(&stream);
    part.ok = lastPart ? status == Z_STREAM_END : status == Z_OK;
}

// The PNG file of width x height pixels, 8-bit RGB when opaque else RGBA: `samples(y, out)` writes
// the samples of row y, from any thread.
template <class RowSamples>
std::optional<std::vector<std::uint8_t>> encodeRows(std::size_t width, std::size_t height, bool opaque, const RowSamples& samples) {
    const std::size_t rowBytes = width * (opaque ? 3 : 4);
    const std::size_t rawLength = (1 + rowBytes) * height;
    const std::size_t partCount = std::clamp<std::size_t>(rawLength / smallestPart, 1, std::min(packingThreads, height));
    const std::size_t bandRows = std::max<std::size_t>(1, bandBytes / (1 + rowBytes));
    // A thread that encodes one picture after another keeps its parts' memory for the next, up to
    // a sheet's worth, rather than taking fresh pages every time.
    thread_local std::vector<PackedPart> kept;
    std::vector<PackedPart> fresh;
    std::vector<PackedPart>& parts = rawLength <= maxKeptPackingBytes ? kept : fresh;
    parts.resize(partCount);
    for (std::size_t k = 0; k < partCount; ++k) {
        PackedPart& part = parts[k];
        part.first = height * k / partCount;
        part.last = height * (k + 1) / partCount;
        part.zlibUsed = 0;
        part.adler = 1;
        part.ok = false;
        const std::size_t raw = (part.last - part.first) * (1 + rowBytes);
        // Stored blocks at worst, five bytes of header for every block, and the flush's empty one.
        part.bytes.clear();
        part.bytes.reserve(raw + raw / 1024 + 64);
        part.workspace.resize(zlibWorkspace + bandRows * (1 + rowBytes) + 2 * rowBytes);
    }
    auto pack = [&](std::size_t k) { packPart(rowBytes, k + 1 == partCount, samples, parts[k]); };
    // Nothing leaves a helper thread; a part that fails there fails the picture.
    ThreadGroup helpers;
    std::size_t k = 1;
    for (; k < partCount; ++k)
        if (!helpers.start([&pack, k] { pack(k); })) break;  // No thread to be had: this one packs the rest.
    pack(0);
    for (; k < partCount; ++k) pack(k);
    helpers.join();

    std::size_t packedLength = 2 + 4;  // the zlib header and the checksum
    uLong adler = 1;
    for (const PackedPart& part : parts) {
        if (!part.ok) return std::nullopt;
        adler = adler32_combine(adler, part.adler, static_cast<z_off_t>((part.last - part.first) * (1 + rowBytes)));
        packedLength += part.bytes.size();
    }
    if (packedLength > 0x7FFFFFFF) return std::nullopt;  // more than one chunk may hold

    std::vector<std::uint8_t> png;
    png.reserve(pngSignature.size() + 4 * 12 + 13 + 1 + packedLength);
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

    // The image data chunk: a zlib stream of a 32 KB window at the fastest level, its parts, and
    // the checksum of all the filtered rows.
    const std::size_t dataAt = png.size() + 4;
    appendBigEndian(png, static_cast<std::uint32_t>(packedLength));
    png.insert(png.end(), {'I', 'D', 'A', 'T', 0x78, 0x01});
    for (const PackedPart& part : parts) png.insert(png.end(), part.bytes.begin(), part.bytes.end());
    appendBigEndian(png, static_cast<std::uint32_t>(adler));
    const uLong crc = crc32(0L, png.data() + dataAt, static_cast<uInt>(4 + packedLength));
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
    return encodeRows(width, height, opaque, [&](std::size_t y, std::uint8_t* out) {
        straightRow(bitmap.pixels.data() + y * width * 4, width, opaque, out);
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
        // A drawn sheet is opaque throughout: each word goes straight to its RGB bytes.
        return encodeRows(width, height, true, [&](std::size_t y, std::uint8_t* out) {
            const std::uint32_t* row = words(y);
            for (std::size_t x = 0; x < width; ++x, out += 3) {
                const std::uint32_t word = row[x];
                out[0] = static_cast<std::uint8_t>(word >> 16);
                out[1] = static_cast<std::uint8_t>(word >> 8);
                out[2] = static_cast<std::uint8_t>(word);
            }
        });
    }
    return encodeRows(width, height, false, [&](std::size_t y, std::uint8_t* out) {
        const std::uint32_t* row = words(y);
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t word = row[x];
            const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                                           static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 24)};
            straightRow(pixel, 1, false, out + 4 * x);
        }
    });
}

}  // namespace PlatformGraphics
