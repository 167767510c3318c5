/*
 * Decodes a Targa file body into a CodecImage. decodeTarga reads the header field by field through
 * a little-endian cursor, refusing unknown or unsupported values as each is read. It takes the
 * colour table from the input or builds one from the file's map, then hands the pixel bytes to a
 * PixelSink that flips bottom-first rows and reverses direct pixels' bytes. Packed pixels are
 * unpacked straight into the sink by unpackInto; only when that fails is decompressPackbitTarga
 * run over the same data, to build the failure that is reported.
 */
#include "CatalogPreview/QuickDraw/Targa.hpp"

#include "Support/Endian.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace QuickDraw {

namespace {

enum class TargaImageType : std::uint8_t {
    noImageData = 0,
    colorMap = 1,
    trueColor = 2,
    grayScale = 3,
    rleColorMap = 9,
    rleTrueColor = 10,
    rleGrayScale = 11,
};

// True exactly for the values TargaImageType names, so the later cast of the image type never
// yields an unnamed value.
bool knownImageType(std::uint8_t value) {
    switch (value) {
    case 0: case 1: case 2: case 3: case 9: case 10: case 11: return true;
    default: return false;
    }
}


struct Header {
    std::uint8_t idLength, colorMapType, imageType, entrySize, pixelDepth, descriptor;
    std::uint16_t firstEntry, mapLength, xOrigin, yOrigin, width, height;
};

// Puts pixel bytes, given in the order the file stores them, where the renderer reads them: rows
// flipped for a file that starts at the bottom, and for direct pixels of 2 to 4 bytes each pixel's
// bytes reversed (little-endian words, and blue, green, red, alpha bytes). Callers never give more
// bytes than the buffer holds, and give whole pixels when they are reversed.
class PixelSink {
public:
    // rows_ is the number of whole rows the buffer holds; a zero rowBytes gives zero rows instead
    // of dividing by zero here.
    PixelSink(std::span<std::uint8_t> out, std::size_t rowBytes, bool topFirst, std::size_t reversed)
        : out_(out), rowBytes_(rowBytes), rows_(rowBytes ? out.size() / rowBytes : 0), topFirst_(topFirst),
          reversed_(reversed) {}

    std::size_t size() const { return out_.size(); }

    // Writes one row segment at a time: next() gives the room left in the current output row, so
    // bytes crossing rows are split there and each part lands in the row the flip chooses. Rows
    // hold whole pixels (rowBytes is depth × width ÷ 8), so a reversed pixel never straddles two
    // segments.
    void copy(const std::uint8_t* source, std::size_t bytes) {
        while (bytes > 0) {
            std::size_t room = 0;
            std::uint8_t* to = next(room);
            const std::size_t n = std::min(bytes, room);
            switch (reversed_) {
            // A little-endian 16-bit word becomes big-endian.
            case 2: for (std::size_t x = 0; x < n; x += 2) to[x] = source[x + 1], to[x + 1] = source[x]; break;
            case 3:
                // A 24-bit pixel stored blue, green, red, say 10 20 30, comes out 30 20 10.
                for (std::size_t x = 0; x < n; x += 3) to[x] = source[x + 2], to[x + 1] = source[x + 1], to[x + 2] = source[x];
                break;
            case 4:
                for (std::size_t x = 0; x < n; x += 4) {
                    std::uint32_t word;
                    std::memcpy(&word, source + x, 4);
                    // Blue, green, red, alpha become alpha, red, green, blue.
                    word = Endian::swap32(word);
                    std::memcpy(to + x, &word, 4);
                }
                break;
            default: std::memcpy(to, source, n);
            }
            source += n, bytes -= n, written_ += n;
        }
    }

    // `bytes` bytes of the `unit`-byte pixel at `source` over and over.
    void repeat(const std::uint8_t* source, std::size_t unit, std::size_t bytes) {
        std::uint8_t pixel[4] = {};
        // The pixel is reversed once here, not per copy; a unit other than the sink's pixel size,
        // such as a 1-byte index, is written as given.
        if (reversed_ && unit == reversed_) {
            for (std::size_t i = 0; i < unit; ++i) pixel[i] = source[unit - 1 - i];
            source = pixel;
        }
        while (bytes > 0) {
            std::size_t room = 0;
            std::uint8_t* to = next(room);
            const std::size_t n = std::min(bytes, room);
            // Each segment restarts the pattern at its own start, which stays in step with pixels
            // because segments begin at pixel boundaries.
            if (unit == 1) {
                std::memset(to, *source, n);
            } else if (unit == 3) {
                for (std::size_t x = 0; x + 3 <= n; x += 3) std::memcpy(to + x, source, 3);
            } else if (unit == 4) {
                for (std::size_t x = 0; x + 4 <= n; x += 4) std::memcpy(to + x, source, 4);
            } else {
                for (std::size_t x = 0; x < n; x += unit) std::memcpy(to + x, source, std::min(unit, n - x));
            }
            bytes -= n, written_ += n;
        }
    }

private:
    // Where the next byte goes, and how many bytes are left in its row.
    std::uint8_t* next(std::size_t& room) const {
        // written_ counts bytes in the file's order, so row is the file's row; for a bottom-first
        // file it maps to rows_ - 1 - row, so with 4 rows the file's first row lands in row 3.
        const std::size_t row = written_ / rowBytes_, column = written_ % rowBytes_;
        room = rowBytes_ - column;
        return out_.data() + (topFirst_ ? row : rows_ - 1 - row) * rowBytes_ + column;
    }

    std::span<std::uint8_t> out_;
    std::size_t rowBytes_, rows_;
    bool topFirst_;
    std::size_t reversed_;
    // Bytes written so far, in the file's order; copy and repeat both advance it.
    std::size_t written_ = 0;
};

// Targa packets of `byteNum`-byte pixels into `sink`, cut at its end; answers the bytes the packets
// gave, or nothing where decompressPackbitTarga fails (it then names the failure).
std::optional<std::size_t> unpackInto(std::span<const std::uint8_t> data, PixelSink& sink, std::size_t byteNum) {
    // A zero pixel size is accepted only for empty data; otherwise nothing is returned, and
    // decompressPackbitTarga then fails with emptySlice. It comes from a run-length true-colour
    // file whose depth is below 8.
    if (byteNum == 0) return data.empty() ? std::optional<std::size_t>(0) : std::nullopt;
    std::size_t at = 0, produced = 0;
    const std::size_t size = sink.size();
    while (produced < size && at < data.size()) {
        const std::uint8_t header = data[at++];
        // The low 7 bits give 1 to 128 pixels; the top bit set marks one pixel repeated, clear a
        // raw packet. With 3-byte pixels, 0x83 is 4 copies of the next 3 bytes (12 bytes out) and
        // 0x02 is the next 9 bytes as they stand.
        const std::size_t count = (header & 0x7Fu) + 1u;
        // The packet's bytes cut at the sink's end, so the last packet never writes past the
        // buffer.
        const std::size_t room = std::min(count * byteNum, size - produced);
        if (header & 0x80) {
            if (byteNum > data.size() - at) return std::nullopt;
            sink.repeat(data.data() + at, byteNum, room);
            at += byteNum;
        } else {
            // A raw packet must be whole in the data even when only part of it fits;
            // decompressPackbitTarga makes the same checks and stops at the same size, so both
            // fail at the same packet.
            if (count * byteNum > data.size() - at) return std::nullopt;
            sink.copy(data.data() + at, room);
            at += count * byteNum;
        }
        // Counts whole packets, so it can pass size; the caller only compares it with size.
        produced += count * byteNum;
    }
    return produced;
}

}  // namespace

Result<TargaPackets, PackbitError> decompressPackbitTarga(std::span<const std::uint8_t> data, std::size_t maxSize,
                                                          std::size_t byteNum) {
    TargaPackets out;
    // Empty data succeeds with no bytes and position 0, even for a zero pixel size, since that
    // check only follows reading a header.
    if (data.empty()) return out;
    out.bytes.reserve(maxSize);
    std::size_t at = 0;
    // The failure records where the short packet would have ended, with a copy of all the data.
    auto runEnd = [&](std::size_t end) {
        return PackbitError{PackbitError::Kind::outOfBoundRunEnd, static_cast<std::int64_t>(end), 0,
                            std::vector<std::uint8_t>(data.begin(), data.end())};
    };
    // The size is checked before each packet, so the last one can run past maxSize by up to 128 ×
    // byteNum − 1 bytes.
    while (out.bytes.size() < maxSize && at < data.size()) {
        std::uint8_t header = data[at++];
        if (byteNum == 0) return fail(PackbitError{PackbitError::Kind::emptySlice});
        const std::size_t count = (header & 0x7Fu) + 1u;
        const std::size_t end = out.bytes.size();
        if (header & 0x80) {
            if (byteNum > data.size() - at) return fail(runEnd(at + byteNum));
            out.bytes.resize(end + count * byteNum);
            std::uint8_t* to = out.bytes.data() + end;
            const std::uint8_t* pixel = data.data() + at;
            if (byteNum == 1) {
                std::memset(to, *pixel, count);
            } else {
                for (std::size_t i = 0; i < count; ++i, to += byteNum) std::memcpy(to, pixel, byteNum);
            }
            at += byteNum;
        } else {
            const std::size_t length = count * byteNum;
            if (length > data.size() - at) return fail(runEnd(at + length));
            out.bytes.resize(end + length);
            std::memcpy(out.bytes.data() + end, data.data() + at, length);
            at += length;
        }
    }
    // The index just after the last packet read; anything after it stays unread.
    out.position = at;
    return out;
}

Result<CodecImage, PictureError> decodeTarga(const CodecInput& input) {
    ByteCursor cursor(input.data, ByteOrder::little);
    Header h{};
    h.idLength = cursor.u8();
    h.colorMapType = cursor.u8();
    // Each value test requires cursor.ok(), so a header cut short is not misreported as a bad
    // value but as the reader's failure, once the height has been read.
    if (cursor.ok() && h.colorMapType > 1) return fail(TargaImageError::unknownColorMapType(h.colorMapType));
    h.imageType = cursor.u8();
    if (cursor.ok() && !knownImageType(h.imageType)) {
        return fail(TargaImageError::unknownImageType(h.imageType));
    }
    h.firstEntry = cursor.u16();
    // Only colour maps starting at entry 0 are taken.
    if (cursor.ok() && h.firstEntry != 0) {
        return fail(TargaImageError::unsupportPaletteFirstEntry(h.firstEntry));
    }
    h.mapLength = cursor.u16();
    h.entrySize = cursor.u8();
    h.xOrigin = cursor.u16();
    h.yOrigin = cursor.u16();
    // Only an origin of 0, 0 is taken; the error's point is built vertical coordinate first.
    if (cursor.ok() && (h.xOrigin != 0 || h.yOrigin != 0)) {
        return fail(TargaImageError::unsupportedOrigin(
            QDPoint{FixedPoint::whole(h.yOrigin), FixedPoint::whole(h.xOrigin)}.description()));
    }
    h.width = cursor.u16();
    h.height = cursor.u16();
    if (!cursor.ok()) return fail(codecReadFailure(*cursor.error()));
    QDDelta parsed{FixedPoint::whole(h.width), FixedPoint::whole(h.height)};
    if (!(parsed == input.dimensions)) {
        return fail(TargaImageError::mismatchedDimensions(input.dimensions.description(), parsed.description()));
    }
    h.pixelDepth = cursor.u8();
    if (!cursor.ok()) return fail(codecReadFailure(*cursor.error()));
    const std::int64_t depth = h.pixelDepth;
    // Depths up to 8 pass unchecked; above 8, only 16, 24 and 32.
    if (depth > 8 && depth != 16 && depth != 24 && depth != 32) {
        return fail(BlittingError::unsupportedDepth(depth));
    }
    // Bits per component: the depth itself for indexed or grey pixels, 5 for 16-bit 1-5-5-5, 8 for
    // 24 and 32.
    const std::int64_t cmpSize = depth <= 8 ? depth : depth == 16 ? 5 : 8;
    h.descriptor = cursor.u8();
    if (!cursor.ok()) return fail(codecReadFailure(*cursor.error()));
    // Any of the descriptor's low three bits set fails, so bit 3 alone (value 8) still passes.
    if (h.descriptor & 0x07) return fail(TargaImageError::unsupportedAlphaDepth(h.descriptor & 0x07));

    auto imageId = cursor.bytes(h.idLength);
    (void)imageId;
    // Entries of 15 or 16 bits take 2 bytes, 24 take 3, 32 take 4; an entry size below 8 makes the
    // map empty. The image ID just before is read past and ignored.
    auto map = cursor.bytes(static_cast<std::size_t>(h.mapLength) * (h.entrySize / 8));
    if (!cursor.ok()) return fail(codecReadFailure(*cursor.error()));

    std::shared_ptr<const QDColorTable> clut = input.clut;
    // A table from the caller wins; the file's map is only converted when none is given, and a map
    // present while the type byte says there is none fails.
    if (!map.empty() && !clut) {
        if (h.colorMapType == 0) return fail(TargaImageError::wrongColorMapType());
        // Entries are stored blue, green, red (and alpha at 32 bits); the table takes red, green, blue.
        std::size_t entry = h.entrySize / 8;
        if (h.entrySize != 24 && h.entrySize != 32) {
            return fail(TargaImageError::unsupportPaletteDepth(h.entrySize));
        }
        std::vector<std::uint8_t> rgb;
        rgb.reserve(h.mapLength * 3u);
        // With 24-bit entries, bytes 10 20 30 give 30 20 10; at 32 bits the fourth byte is
        // dropped.
        for (std::size_t at = 0; at + entry <= map.size(); at += entry) {
            rgb.insert(rgb.end(), {map[at + 2], map[at + 1], map[at]});
        }
        clut = clutFromRgb(rgb);
    }
    const auto type = static_cast<TargaImageType>(h.imageType);
    if (type == TargaImageType::noImageData) {
        return fail(TargaImageError::unsupportedImageType("noImageData"));
    }
    // Grey images without a table get a ramp; colour-mapped ones with neither table keep no table.
    if (!clut && (type == TargaImageType::grayScale || type == TargaImageType::rleGrayScale)) clut = makeGrayRamp();

    const std::int64_t width = h.width, height = h.height;
    // Width 100 at 24 bits gives 300 bytes a row; with height 50, size is 15000 bytes.
    const std::int64_t rowBytes = depth * width / 8;
    const std::uint64_t size = static_cast<std::uint64_t>(rowBytes * height);
    const bool packed = h.imageType >= 9;
    // Only run-length true-colour packets hold multi-byte pixels; colour-mapped and grey packets
    // count single bytes.
    const std::size_t byteNum = type == TargaImageType::rleTrueColor ? static_cast<std::size_t>(depth / 8) : 1;
    // The pixel data is whatever follows the header, ID and map, found from how much the cursor
    // has left.
    const auto pixelData = input.data.subspan(input.data.size() - cursor.remaining());
    // A run packet of 1 + byteNum bytes gives 128 pixels; raw data shorter than the picture is
    // refused below with its own error.
    QD_TRY(checkCodecBuffer("Targa", static_cast<std::uint64_t>(width * height), size, pixelData.size(),
                            packed ? 128 : 0));

    CodecImage image;
    image.meta = PixMapMetadata{input.dimensions, rowBytes, cmpSize, depth, clut, "Targa: "};
    image.pixels.resize(size);
    // Bit 5 of the descriptor set: the first row stored is the top one; clear: the bottom one.
    const bool topFirst = (h.descriptor & 0x20) != 0;
    const bool direct = type == TargaImageType::trueColor || type == TargaImageType::rleTrueColor;
    // Bytes are reversed only for direct pixels of 2, 3 or 4 bytes; indices and grey levels go in
    // as they stand.
    const std::size_t reversed = direct && (depth == 16 || depth == 24 || depth == 32) ? static_cast<std::size_t>(depth / 8) : 0;
    PixelSink sink(image.pixels, static_cast<std::size_t>(rowBytes), topFirst, reversed);
    std::size_t stored = 0;
    if (packed) {
        auto unpacked = unpackInto(pixelData, sink, byteNum);
        // unpackInto names no failure, so the same data is decoded again by
        // decompressPackbitTarga, which fails at the same packet, for its error.
        if (!unpacked) return fail(decompressPackbitTarga(pixelData, size, byteNum).error());
        stored = *unpacked;
    } else {
        // Raw data is copied only when it covers the whole picture; bytes after it are ignored,
        // and shorter data is reported with its length.
        stored = pixelData.size();
        if (stored >= size) sink.copy(pixelData.data(), size);
    }
    // Packed data that ran out before filling the picture also ends here, with the bytes its
    // packets gave.
    if (stored < size) {
        return fail(TargaImageError::shortPixelData(static_cast<std::int64_t>(size), static_cast<std::int64_t>(stored)));
    }
    return image;
}

}  // namespace QuickDraw
