/*
 * Finds the metadata in JPEG, PNG, WebP and HEIF files through a `ReadAt` callback, which reads at
 * an offset and returns how many bytes it got, and repacks it either as a small container of the
 * same format or as a bare EXIF block. For TIFF-like and Photoshop files it instead lists the byte
 * ranges worth keeping, leaving out pixel strips and tiles or XMP resources, and `SparseCopy` lays
 * those ranges into a zero-filled anonymous mapping of the file's full size. `holdsTogether` and
 * `pngHeaderChunksFit` check whether a file's declared lengths fit inside it. Every walk is
 * bounded by the `maxSegments`, `maxGatheredBytes`, `maxBlockBytes` and `maxTiff*` caps, so
 * hostile lengths cannot make it loop or allocate without limit.
 */
#include "Platform/Metadata/MetadataBlocks.hpp"

#include "Support/ByteReader.hpp"

#include "Support/Endian.hpp"
#include "Support/PNGSignature.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <string_view>
#include <utility>

namespace MetadataBlocks {
namespace {

// Exactly `length` bytes at `offset`, or nothing when the file ends first.
std::optional<std::vector<std::uint8_t>> readExactly(const ReadAt& read, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    // A zero length returns an empty vector without calling `read` at all.
    if (length != 0 && read(offset, bytes.data(), length) != length) return std::nullopt;
    return bytes;
}

bool startsWith(const std::vector<std::uint8_t>& bytes, std::string_view prefix) {
    // `memcmp` is used so that prefixes holding NUL bytes, such as "Exif\0\0" passed with an
    // explicit length, compare in full.
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// The frame of a SOF segment's payload: the blocks each component stores, padded to whole blocks.
std::optional<JpegFrame> frameOf(std::uint8_t marker, const std::vector<std::uint8_t>& payload) {
    // The payload holds precision (0), height (1–2), width (3–4), the component count (5), and
    // then three bytes per component, whose middle byte holds the horizontal sampling factor in
    // its high nibble and the vertical one in its low nibble; the size check covers every index
    // read below.
    if (payload.size() < 6) return std::nullopt;
    JpegFrame frame;
    frame.marker = marker;
    frame.height = Endian::loadBE16(&payload[1]);
    frame.width = Endian::loadBE16(&payload[3]);
    const std::size_t components = payload[5];
    if (components == 0 || payload.size() < 6 + components * 3) return std::nullopt;
    // The largest sampling factors start at 1, so a frame whose factors are all 1 divides by 8.
    std::uint32_t maxH = 1, maxV = 1;
    for (std::size_t c = 0; c < components; ++c) {
        maxH = std::max<std::uint32_t>(maxH, payload[7 + c * 3] >> 4);
        maxV = std::max<std::uint32_t>(maxV, payload[7 + c * 3] & 15);
    }
    for (std::size_t c = 0; c < components; ++c) {
        const std::uint64_t h = payload[7 + c * 3] >> 4, v = payload[7 + c * 3] & 15;
        if (h == 0 || v == 0) return std::nullopt;
        // This is each component's sampled size rounded up to 8-pixel blocks. For a 100×60 4:2:0
        // frame (luma 2×2, chroma 1×1, max 2), luma gives (200+15)/16 = 13 across and (120+15)/16
        // = 8 down, so 104 blocks; each chroma gives 7×4 = 28, so 160 in all.
        const std::uint64_t across = (std::uint64_t{frame.width} * h + 8 * maxH - 1) / (8 * maxH);
        const std::uint64_t down = (std::uint64_t{frame.height} * v + 8 * maxV - 1) / (8 * maxV);
        frame.blocks += across * down;
    }
    return frame;
}

bool isFrameMarker(std::uint8_t marker) {
    // SOF0 to SOF15, less DHT (C4), JPG (C8) and DAC (CC), which share that marker range.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}


}  // namespace

std::optional<Blocks> jpeg(const ReadAt& read, std::uint64_t length) {
    std::uint8_t head[4] = {};
    // Only the SOI marker is read here; `head` has room for the 4-byte marker and length read in
    // the loop.
    if (length < 4 || read(0, head, 2) != 2 || head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
    Blocks blocks;
    std::vector<std::uint8_t> gathered;
    bool exifFound = false;
    std::uint64_t offset = 2;
    // Every step moves `offset` only within the file (a fill byte needs 4 bytes left, a segment
    // needs `size` to fit), so `length - offset` never wraps.
    for (std::size_t n = 0; n < maxSegments && length - offset >= 4; ++n) {
        if (read(offset, head, 4) != 4 || head[0] != 0xFF) break;
        const std::uint8_t marker = head[1];
        if (marker == 0xFF) {  // a fill byte before the marker
            offset += 1;
            continue;
        }
        // TEM, RST0–RST7 and a stray SOI carry no length field.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            offset += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) break;  // the image data starts: no metadata follows
        const std::uint32_t size = Endian::loadBE16(head + 2);
        // The length counts its own two bytes but not the marker. For example, `size` 16 gives 14
        // payload bytes, and the next marker lies 18 bytes on.
        if (size < 2 || size > length - offset - 2) break;
        const std::size_t payloadSize = size - 2;
        if (isFrameMarker(marker) && !blocks.frame) {
            // Only the first frame header is read, and at most 6 + 3×255 bytes of it, the most
            // that a one-byte component count can describe.
            auto payload = readExactly(read, offset + 4, std::min<std::size_t>(payloadSize, 6 + 3 * 255));
            if (!payload) break;
            blocks.frame = frameOf(marker, *payload);
        } else if ((marker == 0xE1 && !exifFound) || marker == 0xED) {
            auto payload = readExactly(read, offset + 4, payloadSize);
            if (!payload) break;
            const bool exif = marker == 0xE1 && startsWith(*payload, std::string_view("Exif\0\0", 6));
            const bool photoshop = marker == 0xED && startsWith(*payload, std::string_view("Photoshop 3.0\0", 14));
            // A kept segment adds its 4-byte marker and length plus its payload, which is `size +
            // 2` bytes. A segment over the cap is skipped whole, never cut, and a later and
            // smaller one may still fit.
            if ((exif || photoshop) && gathered.size() + size + 2 <= maxGatheredBytes) {
                exifFound = exifFound || exif;
                // The marker and length are copied as read, so `gathered` stays a valid run of
                // segments.
                gathered.insert(gathered.end(), head, head + 4);
                gathered.insert(gathered.end(), payload->begin(), payload->end());
            }
        }
        offset += 2 + size;
    }
    if (!gathered.empty()) {
        // SOI in front and EOI behind make the gathered segments a JPEG with no image data. With
        // nothing gathered, `container` stays empty while `frame` may still be set.
        blocks.container = {0xFF, 0xD8};
        blocks.container.insert(blocks.container.end(), gathered.begin(), gathered.end());
        blocks.container.insert(blocks.container.end(), {0xFF, 0xD9});
    }
    return blocks;
}

std::optional<Blocks> png(const ReadAt& read, std::uint64_t length) {
    std::uint8_t head[8] = {};
    // 33 bytes is the signature plus a 25-byte IHDR chunk (length, type, 13 data bytes, CRC).
    if (length < 8 + 25 || read(0, head, 8) != 8 || !std::equal(pngSignature.begin(), pngSignature.end(), head))
        return std::nullopt;
    Blocks blocks;
    std::vector<std::uint8_t> gathered;
    std::vector<std::uint8_t> header;
    std::uint64_t offset = 8;
    for (std::size_t n = 0; n < maxSegments && length - offset >= 12; ++n) {
        if (read(offset, head, 8) != 8) break;
        const std::uint64_t size = Endian::loadBE32(head);
        const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
        // The whole chunk, CRC included, must fit, which keeps `offset + whole` within `length`.
        if (size > length - offset - 12) break;
        const std::uint64_t whole = size + 12;  // length, type, data and CRC
        if (type == "IEND") break;
        bool wanted = false;
        if (n == 0) {
            // A first chunk that is not a 13-byte IHDR rejects the file outright, not just its
            // metadata. IHDR is kept whole so the rebuilt container begins as a PNG must.
            if (type != "IHDR" || size != 13) return std::nullopt;
            auto chunk = readExactly(read, offset, static_cast<std::size_t>(whole));
            if (!chunk) return std::nullopt;
            header = std::move(*chunk);
        } else if (type == "eXIf") {
            wanted = true;
        } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            // exiv2 takes EXIF and IPTC from text chunks whose keyword names a raw profile. The XMP
            // packet of an iTXt chunk ("XML:com.adobe.xmp") is never handed on.
            std::uint8_t keyword[21] = {};
            // At most 21 keyword bytes are needed to test these prefixes. `got` may be smaller for
            // a short chunk or a short read, and the test runs on what arrived.
            const std::size_t got = read(offset + 8, keyword, static_cast<std::size_t>(std::min<std::uint64_t>(size, 21)));
            const std::string_view text(reinterpret_cast<const char*>(keyword), got);
            wanted = text.starts_with("Raw profile type ") && !text.starts_with("Raw profile type xmp");
        }
        // Chunks are copied whole (length, type, data and CRC). One over either cap is skipped,
        // and a smaller later chunk may still be taken.
        if (wanted && whole <= maxBlockBytes && gathered.size() + whole <= maxGatheredBytes) {
            auto chunk = readExactly(read, offset, static_cast<std::size_t>(whole));
            if (!chunk) break;
            gathered.insert(gathered.end(), chunk->begin(), chunk->end());
        }
        offset += whole;
    }
    if (!gathered.empty()) {
        blocks.container.assign(pngSignature.begin(), pngSignature.end());
        blocks.container.insert(blocks.container.end(), header.begin(), header.end());
        blocks.container.insert(blocks.container.end(), gathered.begin(), gathered.end());
        // An empty IEND chunk with its fixed CRC closes the rebuilt file.
        const std::uint8_t end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        blocks.container.insert(blocks.container.end(), std::begin(end), std::end(end));
    }
    return blocks;
}

std::optional<Blocks> webp(const ReadAt& read, std::uint64_t length) {
    std::uint8_t head[12] = {};
    if (length < 12 || read(0, head, 12) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0)
        return std::nullopt;
    Blocks blocks;
    std::uint64_t offset = 12;
    for (std::size_t n = 0; n < maxSegments && length - offset >= 8; ++n) {
        if (read(offset, head, 8) != 8) break;
        const std::uint64_t size = Endian::loadLE32(head + 4);
        if (size > length - offset - 8) break;
        // Only the first EXIF chunk is looked at. The walk stops there even when the chunk is too
        // large or cannot be read, leaving `exifBlock` empty, and `container` is never filled for
        // WebP.
        if (std::memcmp(head, "EXIF", 4) == 0) {
            if (size <= maxBlockBytes)
                if (auto payload = readExactly(read, offset + 8, static_cast<std::size_t>(size)))
                    blocks.exifBlock = std::move(*payload);
            break;
        }
        // For example, a 5-byte chunk is followed by a pad byte, so the next chunk begins 8 + 5 +
        // 1 = 14 bytes on.
        offset += 8 + size + (size & 1);  // chunks are padded to an even size
    }
    return blocks;
}

std::optional<Blocks> heif(const ReadAt& read, std::uint64_t length, std::span<const Range> exifExtents) {
    Blocks blocks;
    std::vector<std::uint8_t> item;
    // The extents are joined in the order given. Any extent outside the file, past the size cap,
    // or unreadable yields empty blocks rather than a partial item.
    for (const Range& extent : exifExtents) {
        // `item.size()` never exceeds `maxBlockBytes`, so `maxBlockBytes - item.size()` cannot
        // wrap.
        if (extent.offset > length || extent.length > length - extent.offset ||
            extent.length > maxBlockBytes - item.size())
            return blocks;
        auto bytes = readExactly(read, extent.offset, static_cast<std::size_t>(extent.length));
        if (!bytes) return blocks;
        item.insert(item.end(), bytes->begin(), bytes->end());
    }
    // The item starts with the offset of the TIFF header from the end of that offset.
    if (item.size() < 4) return blocks;
    // For example, a stored 6 puts the TIFF header at byte 10 of the item. A start at or past the
    // end yields empty blocks.
    const std::uint64_t start = 4 + std::uint64_t{Endian::loadBE32(item.data())};
    if (start >= item.size()) return blocks;
    blocks.exifBlock.assign(item.begin() + static_cast<std::ptrdiff_t>(start), item.end());
    return blocks;
}

}  // namespace MetadataBlocks

namespace MetadataBlocks {

// Returns the byte offsets of the entries tagged 700 in the first directory only, with no chained
// directories followed; the entry count is capped at `maxTiffEntries`.
std::vector<std::size_t> tiffXmpEntries(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return {};
    const bool little = bytes[0] == 'I' && bytes[1] == 'I';
    if (!little && !(bytes[0] == 'M' && bytes[1] == 'M')) return {};
    // Widths are 2 or 4.
    auto number = [&](std::size_t at, std::size_t width) -> std::uint32_t {
        const std::uint8_t* field = bytes.data() + at;
        if (width == 2) return little ? Endian::loadLE16(field) : Endian::loadBE16(field);
        return little ? Endian::loadLE32(field) : Endian::loadBE32(field);
    };
    const std::uint32_t directory = number(4, 4);
    // The directory must leave room at least for its 2-byte entry count.
    if (directory < 8 || directory > bytes.size() - 2) return {};
    const std::size_t count = std::min<std::size_t>(number(directory, 2), maxTiffEntries);
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = directory + 2 + i * 12;
        // A count claiming more entries than the bytes hold stops at the last whole 12-byte entry.
        if (entry > bytes.size() || bytes.size() - entry < 12) break;
        if (number(entry, 2) == 700) found.push_back(entry);
    }
    return found;
}

}  // namespace MetadataBlocks

namespace MetadataBlocks {
namespace {

// The size of one value of a TIFF field type; exiv2 takes an unknown type as one byte.
std::uint64_t tiffTypeSize(std::uint32_t type) {
    // In the TIFF types, 3 and 8 are shorts, 4, 9, 11 and 13 are 4-byte values, and 5, 10 and 12
    // are rationals and doubles.
    switch (type) {
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 1;
    }
}

constexpr std::uint32_t stripOffsets = 273, stripByteCounts = 279, tileOffsets = 324, tileByteCounts = 325,
                        subDirectories = 330, exifDirectory = 34665, gpsDirectory = 34853, interopDirectory = 40965;

// Walks TIFF directories depth first through an explicit stack (`pending_`), recording each
// directory and out-of-line value in `structures` and each strip or tile in `pixels`. `visited_`
// stops cycles. When any cap on directories, ranges or value bytes is passed, `walk` returns false
// and the caller discards the results. `outside` is set, but the walk goes on, whenever something
// points past the end.
class TiffWalk {
public:
    TiffWalk(const ReadAt& read, std::uint64_t length, bool little) : read_(read), length_(length), little_(little) {}

    // Walks the directory at `offset`, then (when `chained`) the ones after it. False when a cap is passed.
    bool walk(std::uint64_t offset, bool chained) {
        pending_.push_back({offset, chained});
        while (!pending_.empty()) {
            // Last pushed is walked first, so the next chained directory, pushed at the end of
            // `directory`, is walked before the sub-directories found in it.
            auto [at, next] = pending_.back();
            pending_.pop_back();
            if (at >= length_) outside = true;
            // Offsets below 8 would fall in the file header. The `visited_` search is linear but
            // bounded by `maxTiffDirectories`.
            if (at < 8 || at >= length_ || std::find(visited_.begin(), visited_.end(), at) != visited_.end()) continue;
            if (visited_.size() == maxTiffDirectories) return false;
            visited_.push_back(at);
            if (!directory(at, next)) return false;
        }
        return true;
    }

    std::vector<Range> pixels;      // strips and tiles
    std::vector<Range> structures;  // directories and out-of-line values
    bool outside = false;           // a directory, value, strip or tile lies past the end of the file

private:
    struct Pending {
        std::uint64_t offset;
        bool chained;
    };

    // Widths are 2 or 4.
    std::uint32_t number(const std::uint8_t* bytes, std::size_t width) const {
        if (width == 2) return little_ ? Endian::loadLE16(bytes) : Endian::loadBE16(bytes);
        return little_ ? Endian::loadLE32(bytes) : Endian::loadBE32(bytes);
    }

    bool note(std::vector<Range>& ranges, std::uint64_t offset, std::uint64_t length) {
        // A range is clipped to the file and flagged when it runs past the end. For example, with
        // `length_` 1000, {900, 200} sets `outside` and records {900, 100}. Empty ranges and
        // ranges starting past the end are not recorded. False only when the range cap is reached.
        if (length > 0 && (offset >= length_ || length > length_ - offset)) outside = true;
        if (offset >= length_ || length == 0) return true;
        if (ranges.size() == maxTiffRanges) return false;
        ranges.push_back({offset, std::min(length, length_ - offset)});
        return true;
    }

    // The values of an entry of shorts or longs (offsets and byte counts), up to the cap.
    std::optional<std::vector<std::uint32_t>> values(const std::uint8_t* entry) {
        const std::uint32_t type = number(entry + 2, 2), count = number(entry + 4, 4);
        // Only shorts, longs and IFD-typed values count, and a count above `maxTiffRanges` is
        // ignored rather than cut.
        if ((type != 3 && type != 4 && type != 13) || count > maxTiffRanges) return std::nullopt;
        const std::size_t width = type == 3 ? 2 : 4;
        std::vector<std::uint8_t> stored(std::size_t{count} * width);
        // Values of 4 bytes or fewer sit in the entry itself, per TIFF.
        if (stored.size() <= 4) {
            std::copy_n(entry + 8, stored.size(), stored.begin());
        } else {
            // Out-of-line bytes count against one budget for the whole walk. Passing it sets
            // `gaveUp_`, which `directory` checks after each entry to abandon the walk.
            if (stored.size() > maxTiffValueBytes - valueBytes_) {
                gaveUp_ = true;
                return std::nullopt;
            }
            valueBytes_ += stored.size();
            const std::uint64_t at = number(entry + 8, 4);
            if (at >= length_ || stored.size() > length_ - at) {
                outside = true;
                return std::nullopt;
            }
            if (read_(at, stored.data(), stored.size()) != stored.size()) return std::nullopt;
        }
        std::vector<std::uint32_t> found(count);
        for (std::size_t i = 0; i < count; ++i) found[i] = number(stored.data() + i * width, width);
        return found;
    }

    bool directory(std::uint64_t at, bool chained) {
        std::uint8_t head[2];
        // A directory whose count cannot be read flags `outside` but does not end the walk.
        if (length_ - at < 2 || read_(at, head, 2) != 2) {
            outside = true;
            return true;
        }
        const std::size_t count = std::min<std::size_t>(number(head, 2), maxTiffEntries);
        // The table holds the entries plus the 4-byte offset of the next directory. A short read
        // near the end of the file leaves `got` smaller.
        std::vector<std::uint8_t> table(count * 12 + 4);
        const std::size_t got = read_(at + 2, table.data(), static_cast<std::size_t>(std::min<std::uint64_t>(table.size(), length_ - at - 2)));
        if (got < count * 12) outside = true;
        // The directory itself is recorded as the count plus every byte read of its table.
        if (!note(structures, at, 2 + got)) return false;
        std::optional<std::vector<std::uint32_t>> offsets[2], counts[2];  // strips, tiles
        // Only entries read in full are used.
        for (std::size_t i = 0; i < count && (i + 1) * 12 <= got; ++i) {
            const std::uint8_t* entry = table.data() + i * 12;
            const std::uint32_t tag = number(entry, 2), type = number(entry + 2, 2);
            // The type size times a 32-bit count cannot overflow 64 bits. Any entry whose values
            // exceed 4 bytes has its out-of-line values recorded, whatever its tag.
            const std::uint64_t size = tiffTypeSize(type) * number(entry + 4, 4);
            if (size > 4 && !note(structures, number(entry + 8, 4), size)) return false;
            switch (tag) {
            case stripOffsets: offsets[0] = values(entry); break;
            case stripByteCounts: counts[0] = values(entry); break;
            case tileOffsets: offsets[1] = values(entry); break;
            case tileByteCounts: counts[1] = values(entry); break;
            // Every sub-directory is pushed as chained. An Exif, GPS or interoperability pointer
            // is taken only when it holds exactly one offset, and its directory is not chained.
            case subDirectories:
                if (auto found = values(entry))
                    for (std::size_t n = 0; n < found->size(); ++n) {
                        if (pending_.size() == maxTiffDirectories) return false;
                        pending_.push_back({(*found)[n], true});
                    }
                break;
            case exifDirectory:
            case gpsDirectory:
            case interopDirectory:
                if (auto found = values(entry); found && found->size() == 1) {
                    if (pending_.size() == maxTiffDirectories) return false;
                    pending_.push_back({found->front(), false});
                }
                break;
            default: break;
            }
            if (gaveUp_) return false;
        }
        // Index 0 is strips and 1 is tiles. Offsets pair with byte counts by index, and the
        // shorter list sets how many ranges are recorded.
        for (std::size_t kind = 0; kind < 2; ++kind) {
            if (!offsets[kind] || !counts[kind]) continue;
            for (std::size_t n = 0; n < offsets[kind]->size() && n < counts[kind]->size(); ++n)
                if (!note(pixels, (*offsets[kind])[n], (*counts[kind])[n])) return false;
        }
        // The next-directory offset is followed only when the whole table, offset included, was
        // read.
        if (chained && got == table.size()) pending_.push_back({number(table.data() + count * 12, 4), true});
        return true;
    }

    const ReadAt& read_;
    std::uint64_t length_;
    bool little_;
    std::vector<Pending> pending_;
    std::vector<std::uint64_t> visited_;
    std::uint64_t valueBytes_ = 0;  // read for offsets and byte counts
    bool gaveUp_ = false;
};

// Sorts ranges and joins those that overlap or touch.
std::vector<Range> joinedRanges(std::vector<Range> ranges) {
    // For example, {20,5}, {0,8} and {8,4} become {0,12} and {20,5}; ranges that merely touch are
    // joined because of `<=`.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
    std::vector<Range> joined;
    for (const Range& range : ranges) {
        if (!joined.empty() && range.offset <= joined.back().offset + joined.back().length) {
            Range& last = joined.back();
            last.length = std::max(last.offset + last.length, range.offset + range.length) - last.offset;
        } else {
            joined.push_back(range);
        }
    }
    return joined;
}

}  // namespace

std::optional<std::vector<Range>> tiffRanges(const ReadAt& read, std::uint64_t length) {
    std::uint8_t head[8];
    if (length < 8 || read(0, head, 8) != 8) return std::nullopt;
    const bool little = head[0] == 'I' && head[1] == 'I';
    if (!little && !(head[0] == 'M' && head[1] == 'M')) return std::nullopt;
    const std::uint32_t magic = little ? Endian::loadLE16(head + 2) : Endian::loadBE16(head + 2);
    // TIFF, and the camera raws that give it magic numbers of their own ("RO", "RS", "U").
    if (magic != 42 && magic != 0x4F52 && magic != 0x5352 && magic != 0x55) return std::nullopt;
    const std::uint32_t first = little ? Endian::loadLE32(head + 4) : Endian::loadBE32(head + 4);
    TiffWalk walk(read, length, little);
    // Passing any cap gives no ranges at all, not a partial list.
    if (!walk.walk(first, true)) return std::nullopt;
    // Kept ranges are the header, every directory and value, and the gaps between the joined pixel
    // ranges. Structures inside pixel data are added back because they are listed separately.
    std::vector<Range> wanted = walk.structures;
    wanted.push_back({0, 8});
    std::uint64_t at = 0;
    for (const Range& pixels : joinedRanges(std::move(walk.pixels))) {
        // For example, in a 1000-byte file with pixels {100,200} and {250,50}, which join as
        // {100,200}, the gaps {0,100} and {300,700} are kept.
        if (pixels.offset > at) wanted.push_back({at, pixels.offset - at});
        at = std::max(at, pixels.offset + pixels.length);
    }
    if (at < length) wanted.push_back({at, length - at});
    return joinedRanges(std::move(wanted));
}

namespace {

// The image resource that holds an XMP packet.
constexpr std::uint16_t xmpResource = 0x0424;

// The ranges from 0 to `end` but the data of the XMP resources among the image resources from
// `at`. exiv2 reads nothing of the packet for the properties, and parsing it would cost time
// quadratic in its size and enter its namespaces into the table the whole process shares. The
// walk ends at the first resource that is not one or that runs past the section; the rest is kept.
std::vector<Range> leaveOutXmpResources(const ReadAt& read, std::uint64_t at, std::uint64_t end) {
    std::vector<Range> ranges;
    std::uint64_t kept = 0;
    // 12 bytes is the least a resource can take: signature, id, a two-byte empty name and its
    // size.
    for (std::size_t n = 0; n < maxSegments && at < end && end - at >= 12; ++n) {
        std::uint8_t header[7];
        if (read(at, header, 7) != 7 || std::memcmp(header, "8BIM", 4) != 0) break;
        const std::uint16_t id = loadUInt16(std::span<const std::uint8_t, 2>(header + 4, 2), ByteOrder::big);
        // The name: a length byte and its text, padded to an even size.
        const std::uint64_t sizeAt = at + 6 + ((std::uint64_t{header[6]} + 2) & ~std::uint64_t{1});
        std::uint8_t size[4];
        if (sizeAt > end - 4 || read(sizeAt, size, 4) != 4) break;
        const std::uint64_t dataAt = sizeAt + 4;
        const std::uint64_t dataSize = loadUInt32(size, ByteOrder::big);
        if (dataSize > end - dataAt) break;
        // Only the data of a non-empty XMP resource is cut out. Its signature, id, name and size
        // stay in the range before it.
        if (id == xmpResource && dataSize > 0) {
            if (dataAt > kept) ranges.push_back({kept, dataAt - kept});
            kept = dataAt + dataSize;
        }
        // Resource data is padded to an even size.
        at = dataAt + dataSize + (dataSize & 1);
    }
    if (end > kept) ranges.push_back({kept, end - kept});
    return ranges;
}

}  // namespace

std::optional<std::vector<Range>> photoshopRanges(const ReadAt& read, std::uint64_t length) {
    std::uint8_t head[30];
    if (length < 34 || read(0, head, 30) != 30 || std::memcmp(head, "8BPS", 4) != 0) return std::nullopt;
    // The 26-byte header is followed by a 4-byte length of the color mode data, and that data is
    // followed by the length of the image resources section.
    const std::uint64_t resourcesAt = 30 + std::uint64_t{Endian::loadBE32(head + 26)};
    std::uint8_t size[4];
    // When the section's length cannot be read, only the 30 header bytes are kept.
    if (resourcesAt > length - 4 || read(resourcesAt, size, 4) != 4) return std::vector<Range>{{0, 30}};
    // The section end is clipped to the file. Ranges run from 0 to that end, so nothing after the
    // resources section is in any of them.
    const std::uint64_t end = resourcesAt + 4 + std::min<std::uint64_t>(Endian::loadBE32(size), length - resourcesAt - 4);
    return leaveOutXmpResources(read, resourcesAt + 4, end);
}

std::optional<SparseCopy> SparseCopy::make(const ReadAt& read, std::uint64_t length, std::span<const Range> ranges) {
    // Zero and lengths beyond the address space are refused, since the mapping covers the whole
    // file.
    if (length == 0 || length > SIZE_MAX) return std::nullopt;
    // A private anonymous mapping reads as zeros wherever nothing is copied, and `MAP_NORESERVE`
    // asks that untouched pages reserve no swap.
    void* memory = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return std::nullopt;
    SparseCopy copy(static_cast<std::uint8_t*>(memory), static_cast<std::size_t>(length));
    // Ranges outside the file are skipped. The result of `read` is not checked, so a short read
    // leaves the rest of that range as zeros.
    for (const Range& range : ranges)
        if (range.offset < length && range.length <= length - range.offset)
            read(range.offset, copy.data_ + range.offset, static_cast<std::size_t>(range.length));
    return copy;
}

SparseCopy::SparseCopy(SparseCopy&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SparseCopy::~SparseCopy() {
    if (data_) ::munmap(data_, size_);
}

// False only when a chunk before the first IDAT claims more data than the file holds. Anything
// that is not a PNG, a short read, reaching IDAT, or the segment cap all give true.
bool pngHeaderChunksFit(const ReadAt& read, std::uint64_t length) {
    std::uint8_t head[8] = {};
    if (length < 8 || read(0, head, 8) != 8 || !std::equal(pngSignature.begin(), pngSignature.end(), head)) return true;
    std::uint64_t offset = 8;
    for (std::size_t n = 0; n < maxSegments; ++n) {
        std::uint8_t chunk[8];
        if (length - offset < 8 || read(offset, chunk, 8) != 8) return true;
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) return true;
        const std::uint64_t size = Endian::loadBE32(chunk);
        if (size > length - offset - 8) return false;
        // The chunk's CRC may be all that is missing; the loader then fails as it would.
        if (length - offset - 8 - size < 4) return true;
        offset += size + 12;
    }
    return true;
}

// True when the file's own lengths fit inside it: JPEG segments up to the scan or EOI, PNG chunks
// up to IEND, WebP chunks up to the RIFF end, or a TIFF walk that stays under its caps and finds
// nothing past the end. Unknown formats and reaching the segment cap give false.
bool holdsTogether(const ReadAt& read, std::uint64_t length) {
    std::uint8_t head[12] = {};
    const std::size_t got = read(0, head, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof head)));
    if (got >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
        // Up to the scan: the entropy-coded data after it has no lengths of its own.
        std::uint64_t offset = 2;
        for (std::size_t n = 0; n < maxSegments; ++n) {
            std::uint8_t marker[4];
            if (length - offset < 2 || read(offset, marker, 2) != 2 || marker[0] != 0xFF) return false;
            if (marker[1] == 0xFF) {
                offset += 1;
                continue;
            }
            if (marker[1] == 0x01 || (marker[1] >= 0xD0 && marker[1] <= 0xD8)) {
                offset += 2;
                continue;
            }
            if (marker[1] == 0xD9) return true;
            if (length - offset < 4 || read(offset, marker, 4) != 4) return false;
            const std::uint64_t size = Endian::loadBE16(marker + 2);
            if (size < 2 || size > length - offset - 2) return false;
            // The scan header's length must still fit before the file counts as whole.
            if (marker[1] == 0xDA) return true;
            offset += 2 + size;
        }
        return false;
    }
    if (got >= 8 && std::equal(pngSignature.begin(), pngSignature.end(), head)) {
        std::uint64_t offset = 8;
        for (std::size_t n = 0; n < maxSegments; ++n) {
            // A PNG ending exactly after a chunk is whole without IEND, but one that is only the
            // signature is not.
            if (length == offset) return n > 0;
            std::uint8_t chunk[8];
            if (length - offset < 12 || read(offset, chunk, 8) != 8) return false;
            const std::uint64_t size = Endian::loadBE32(chunk);
            if (size > length - offset - 12) return false;
            if (std::memcmp(chunk + 4, "IEND", 4) == 0) return true;
            offset += size + 12;
        }
        return false;
    }
    if (got == 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) {
        // The RIFF size counts from after itself; chunks are padded to an even size, the last one
        // perhaps not.
        const std::uint64_t end = 8 + std::uint64_t{Endian::loadLE32(head + 4)};
        if (end > length) return false;
        std::uint64_t offset = 12;
        for (std::size_t n = 0; n < maxSegments; ++n) {
            // `>=` accepts a last chunk whose pad byte would reach one past `end`.
            if (offset >= end) return n > 0;
            std::uint8_t chunk[8];
            if (end - offset < 8 || read(offset, chunk, 8) != 8) return false;
            const std::uint64_t size = Endian::loadLE32(chunk + 4);
            if (size > end - offset - 8) return false;
            offset += 8 + size + (size & 1);
        }
        return false;
    }
    if (got >= 8 && ((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) {
        // Only the byte order mark is tested here, not the magic number that `tiffRanges` checks.
        const bool little = head[0] == 'I';
        const std::uint32_t first = little ? Endian::loadLE32(head + 4) : Endian::loadBE32(head + 4);
        if (first < 8 || first >= length) return false;
        TiffWalk walk(read, length, little);
        return walk.walk(first, true) && !walk.outside;
    }
    return false;
}

}  // namespace MetadataBlocks
