/*
 * Detects stereo pictures and describes the one eye to show. read first looks for a HEIF
 * stereo-pair group in the file-level properties when the source holds several pictures.
 * Otherwise, for JPEG or MPO identifiers, it reads a head of the file and tries an MPF
 * multi-picture index, then a JPS segment, then the .jps extension. Each result is an Eye: a
 * picture index or byte offset, a unit-square window with stretch factors, and facts. Eye::size,
 * crop and annotate apply that window to dimensions, pixels and properties, and eyeStream turns
 * the offset into the eye's own bytes.
 */
#include "Stereo.hpp"


#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Stereo {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The head read first, and the most read when the segments before the picture run long: stereo
// facts sit in the first segments, and this bounds the time of every JPEG decode.
constexpr std::size_t headBytes = 65536;
// Four times the short head, read only when the first 64 KiB ends before any scan data or end
// marker.
constexpr std::size_t longHeadBytes = 262144;
// A multi-picture file is read whole at most up to this: it bounds memory.
constexpr std::size_t wholeFileCap = 256 * 1024 * 1024;
// Directories of more entries than this are not multi-picture indexes: it bounds the walk.
constexpr std::uint16_t maxDirectoryEntries = 64;
// Compared with the low 24 bits of each entry's attribute; entries with this type count as views
// of the pair.
constexpr std::uint32_t disparityType = 0x020002;
// Looked up in the first index directory; its count field is the byte size of the entry array, at
// 16 bytes per entry.
constexpr std::uint16_t mpEntryTag = 0xB002;
// Looked up in the directory each image's MPF chains to; its value decides which view is shown.
constexpr std::uint16_t individualNumberTag = 0xB101;

// Up to `cap` bytes of a regular file from `from`.
std::optional<std::vector<std::uint8_t>> readRange(const std::filesystem::path& path, std::uint64_t from, std::size_t cap) {
    auto file = Files::BoundedFile::open(path.string(), cap);
    // A failure to open or to read yields nothing rather than an error.
    if (!file) return std::nullopt;
    auto bytes = file->readRange(from, cap);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::vector<std::uint8_t>> readStart(const std::filesystem::path& path, std::size_t cap) {
    return readRange(path, 0, cap);
}

// Zero on any error, so for a missing or unreadable file every offset check in mpo fails.
std::uint64_t fileSize(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// Fewer than 5 bytes is too short for any test here. A 256 KiB read is tried only when the 64 KiB
// buffer is full and its segments never reach scan data or an end marker; if that read fails, the
// short head is kept.
std::optional<std::vector<std::uint8_t>> head(const std::filesystem::path& path) {
    auto bytes = readStart(path, headBytes);
    if (!bytes || bytes->size() < 5) return std::nullopt;
    if (bytes->size() == headBytes && !reachesPicture(*bytes)) {
        if (auto longer = readStart(path, longHeadBytes)) return longer;
    }
    return bytes;
}

// A number of the multi-picture index at `position`; nothing when it lies outside the bytes.
template <class Number>
std::optional<Number> readAt(Bytes bytes, std::int64_t position, bool little) {
    // Positions are sums of offsets read from the file; negatives are refused before the cast to
    // size_t would wrap them into huge values.
    if (position < 0) return std::nullopt;
    ByteReader reader(bytes, little ? ::ByteOrder::little : ::ByteOrder::big);
    if (!reader.seek(static_cast<std::size_t>(position))) return std::nullopt;
    auto value = reader.readUnsigned(sizeof(Number));
    if (!value) return std::nullopt;
    return static_cast<Number>(*value);
}

std::optional<std::uint32_t> read32(Bytes bytes, std::int64_t position, bool little) {
    return readAt<std::uint32_t>(bytes, position, little);
}

std::optional<std::uint16_t> read16(Bytes bytes, std::int64_t position, bool little) {
    return readAt<std::uint16_t>(bytes, position, little);
}

// The length field of the segment whose marker is at `position` (the caller checked its bytes).
std::size_t segmentLength(Bytes bytes, std::size_t position) {
    // The big-endian length after the FF xx marker counts itself but not the marker, so the
    // segment spans 2 + length bytes from position.
    return loadUInt16(bytes.subspan(position + 2).first<2>(), ::ByteOrder::big);
}

// start is the first payload byte, after marker and length (position + 4); end is one past the
// segment's last byte.
struct Segment {
    std::uint8_t marker;
    std::size_t start;  // payload
    std::size_t end;
};

// Walks the marker segments of the JPEG whose SOI (FF D8) is at start. It skips FF fill bytes one
// at a time and stops at a non-FF byte, at scan start (DA), at the end marker (D9), at a length
// under 2, or at a segment running past the buffer. Example: a marker at 2 with length 16 gives
// payload 6..18, and the next marker is read at 20.
std::vector<Segment> segments(Bytes bytes, std::size_t start) {
    std::vector<Segment> found;
    // The subtraction runs only once start is known to lie within the buffer, so it cannot
    // underflow.
    if (start > bytes.size() || bytes.size() - start < 2 || bytes[start] != 0xFF || bytes[start + 1] != 0xD8) return found;
    std::size_t position = start + 2;
    while (position + 4 <= bytes.size()) {
        if (bytes[position] != 0xFF) break;
        const std::uint8_t marker = bytes[position + 1];
        if (marker == 0xFF) {
            ++position;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) break;
        const std::size_t length = segmentLength(bytes, position);
        if (length < 2 || position + 2 + length > bytes.size()) break;
        found.push_back({marker, position + 4, position + 2 + length});
        position += 2 + length;
    }
    return found;
}

// base is the position of the II/MM byte-order mark; every MPF offset counts from it.
struct OrderMark {
    std::size_t base;
    bool little;
};

// The byte-order header of the first multi-picture segment of the image at `start`.
std::optional<OrderMark> mpf(Bytes bytes, std::size_t start) {
    for (const Segment& segment : segments(bytes, start)) {
        // 12 payload bytes cover the 4-byte identifier plus an 8-byte header, so the two mark
        // bytes read below lie inside the segment.
        if (segment.marker != 0xE2 || segment.end - segment.start < 12) continue;
        if (std::memcmp(bytes.data() + segment.start, "MPF\0", 4) != 0) continue;
        const std::size_t base = segment.start + 4;
        if (bytes[base] == 'I' && bytes[base + 1] == 'I') return OrderMark{base, true};
        if (bytes[base] == 'M' && bytes[base + 1] == 'M') return OrderMark{base, false};
        return std::nullopt;
    }
    return std::nullopt;
}

// A TIFF-style directory: each tag maps to its count and the position of its 4-byte value field;
// next is the offset of the following directory, or 0.
struct Directory {
    struct Entry {
        std::uint32_t count;
        std::size_t value;  // position of the value field
    };
    std::map<std::uint16_t, Entry> entries;
    std::uint32_t next = 0;
};

// offset counts from base. Each 12-byte entry holds tag, type (unread), count and value, and a
// repeated tag overwrites the earlier one. Example: base 100 and offset 8 put the entry count at
// 108; with 3 entries they sit at 110, 122 and 134, and the next-offset field at 146.
std::optional<Directory> ifd(Bytes bytes, std::size_t base, std::uint32_t offset, bool little) {
    const std::int64_t position = static_cast<std::int64_t>(base) + offset;
    auto count = read16(bytes, position, little);
    if (!count || *count > maxDirectoryEntries) return std::nullopt;
    Directory directory;
    for (std::uint16_t i = 0; i < *count; ++i) {
        const std::int64_t entry = position + 2 + 12 * std::int64_t{i};
        auto tag = read16(bytes, entry, little);
        auto entryCount = read32(bytes, entry + 4, little);
        if (!tag || !entryCount) return std::nullopt;
        directory.entries[*tag] = {*entryCount, static_cast<std::size_t>(entry + 8)};
    }
    // A missing next field reads as 0, meaning there is no further directory.
    directory.next = read32(bytes, position + 2 + 12 * std::int64_t{*count}, little).value_or(0);
    return directory;
}

// entries come from the first image's index; next is the offset of the directory after the index
// directory, where the first image's individual number is read.
struct Index {
    std::vector<MPEntry> entries;
    OrderMark order;
    std::uint32_t next;
};

// Uses the MPF of the image at byte 0. The 4 bytes after the byte-order mark and magic give the
// offset of the first directory.
std::optional<Index> index(Bytes bytes) {
    auto order = mpf(bytes, 0);
    if (!order) return std::nullopt;
    auto first = read32(bytes, static_cast<std::int64_t>(order->base) + 4, order->little);
    if (!first) return std::nullopt;
    auto directory = ifd(bytes, order->base, *first, order->little);
    if (!directory) return std::nullopt;
    auto found = directory->entries.find(mpEntryTag);
    if (found == directory->entries.end()) return std::nullopt;
    const std::uint32_t count = found->second.count;
    // count is the array's byte size: 32 to 1024 bytes in 16-byte steps means 2 to 64 images.
    // Example: count 48 gives 3 entries.
    if (count < 32 || count > 1024 || count % 16 != 0) return std::nullopt;
    // The value field holds the array's offset from base, not the array itself.
    auto offset = read32(bytes, static_cast<std::int64_t>(found->second.value), order->little);
    if (!offset) return std::nullopt;
    Index result{{}, *order, directory->next};
    for (std::uint32_t i = 0; i < count / 16; ++i) {
        // Each 16-byte entry has its attribute at +0 (only the low 24 bits are kept as the type),
        // a size at +4 (unread) and the data offset at +8.
        const std::int64_t at = static_cast<std::int64_t>(order->base) + *offset + 16 * std::int64_t{i};
        auto attribute = read32(bytes, at, order->little);
        auto dataOffset = read32(bytes, at + 8, order->little);
        if (!attribute || !dataOffset) return std::nullopt;
        result.entries.push_back({*attribute & 0xFFFFFFu, *dataOffset});
    }
    return result;
}

// Nothing when the directory or its individual-number tag is missing; otherwise the tag's 4-byte
// value.
std::optional<std::uint32_t> individualNumber(Bytes bytes, std::size_t base, std::uint32_t offset, bool little) {
    auto directory = ifd(bytes, base, offset, little);
    if (!directory) return std::nullopt;
    auto found = directory->entries.find(individualNumberTag);
    if (found == directory->entries.end()) return std::nullopt;
    return read32(bytes, static_cast<std::int64_t>(found->second.value), little);
}

// The keys every {Stereo} dictionary starts with: Views is the number of views found, and ShownEye
// names the eye shown.
PropertyMap facts(const char* kind, const std::string& layout, std::int64_t views, const char* shown,
                  const std::string& source) {
    return PropertyMap{{"Kind", kind}, {"Layout", layout}, {"Views", views}, {"ShownEye", shown}, {"Source", source}};
}

}  // namespace

// A unit eye has the default window (compared whole with Window{}) and no stretch; its sizes and
// pixels pass through untouched.
bool Eye::isUnit() const { return window == Window{} && stretchX == 1 && stretchY == 1; }

// Window fraction times full size times stretch, rounded and at least 1. Example: a 4000x1500
// half-width side-by-side JPS has window width 0.5 and stretchX 2, so it shows 4000*0.5*2 = 4000
// by 1500.
Size Eye::size(std::int64_t width, std::int64_t height) const {
    if (isUnit()) return {width, height};
    return {std::max<std::int64_t>(1, std::llround(window.width * width * stretchX)),
            std::max<std::int64_t>(1, std::llround(window.height * height * stretchY))};
}

Result<PlatformImage::Picture, DecodeError> Eye::crop(const PlatformImage::Picture& picture) const {
    if (isUnit()) return picture;
    const int width = picture.width(), height = picture.height();
    if (width < 1 || height < 1) return fail(DecodeError::noImage);
    // Origin and size are rounded separately; even when the window rounds to zero, a cut of at
    // least one pixel is asked for.
    const int x = static_cast<int>(std::lround(window.x * width));
    const int y = static_cast<int>(std::lround(window.y * height));
    if (x >= width || y >= height) return fail(DecodeError::noImage);
    const int cutWidth = std::max(1, static_cast<int>(std::lround(window.width * width)));
    const int cutHeight = std::max(1, static_cast<int>(std::lround(window.height * height)));
    PlatformImage::Picture cut = PlatformImage::cropped(picture, x, y, cutWidth, cutHeight);
    if (stretchX == 1 && stretchY == 1) return cut;
    // Stretched cuts are redrawn upright in 8 bits, then resized by the stretch applied to the
    // cut's actual size, so a half-width eye returns to full width.
    const PlatformImage::Picture redrawn = PlatformImage::uprightInEightBits(cut, 1);
    return PlatformImage::resized(redrawn, std::max(1, static_cast<int>(std::lround(stretchX * cut.width()))),
                                  std::max(1, static_cast<int>(std::lround(stretchY * cut.height()))));
}

// The pixel keys change only when the eye crops and both are numbers in (0, 1e12). Then the full
// size is kept under {Stereo}, and PixelWidth/PixelHeight become the shown eye's size.
PropertyMap Eye::annotate(PropertyMap properties) const {
    PropertyMap stereo = facts;
    double width = 0, height = 0;
    auto w = properties.find("PixelWidth"), h = properties.find("PixelHeight");
    if (!isUnit() && w != properties.end() && h != properties.end() && w->second.number(width) &&
        h->second.number(height) && width > 0 && height > 0 && width < 1e12 && height < 1e12) {
        const auto full = Size{static_cast<std::int64_t>(width), static_cast<std::int64_t>(height)};
        stereo["FullWidth"] = full.width;
        stereo["FullHeight"] = full.height;
        const Size shown = size(full.width, full.height);
        properties["PixelWidth"] = shown.width;
        properties["PixelHeight"] = shown.height;
    }
    properties["{Stereo}"] = std::move(stereo);
    return properties;
}

// Offset 0 means the eye lies in the file's first image, so there is no separate stream. Otherwise
// the bytes run from the offset to the end of the file, up to the 256 MiB cap.
std::optional<std::vector<std::uint8_t>> eyeStream(const std::filesystem::path& path, const Eye& eye) {
    if (eye.offset == 0) return std::nullopt;
    auto bytes = readRange(path, eye.offset, wholeFileCap);
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

std::optional<Window> window(const std::string& layout, bool leftFirst, const std::string& eye) {
    // The eye takes the second half exactly when leftFirst disagrees with the eye being left.
    // Example: leftFirst false, eye left gives 0.5, the right or bottom half; leftFirst true gives
    // 0.
    const double offset = leftFirst != (eye == "left") ? 0.5 : 0;
    if (layout == "side-by-side") return Window{offset, 0, 0.5, 1};
    if (layout == "top-bottom") return Window{0, offset, 1, 0.5};
    return std::nullopt;
}

// Always shows the left eye of a side-by-side or top-bottom packing; the source is st3d when the
// packing names none.
std::optional<Eye> framePacked(const FramePacking& packing) {
    auto found = window(packing.layout, packing.leftFirst, "left");
    if (!found) return std::nullopt;
    Eye eye;
    eye.window = *found;
    eye.facts = facts("frame-packed", packing.layout, 2, "left", packing.source.value_or("st3d"));
    eye.facts["LeftFirst"] = packing.leftFirst;
    return eye;
}

// The first StereoPair group with two distinct, in-range indices wins, and its left image is
// shown. The left index must be whole; the right only has to be in range. Groups that are not
// dictionaries or lack a key are skipped.
std::optional<Eye> heifPair(const PropertyArray& groups, std::size_t count) {
    for (const PropertyValue& value : groups) {
        const auto* group = value.as<PropertyMap>();
        if (!group) continue;
        auto type = group->find("GroupType");
        auto left = group->find("StereoPairLeftImageIndex");
        auto right = group->find("StereoPairRightImageIndex");
        if (type == group->end() || left == group->end() || right == group->end()) continue;
        const auto* kind = type->second.as<std::string>();
        double leftIndex = 0, rightIndex = 0;
        if (!kind || *kind != "StereoPair" || !left->second.number(leftIndex) || !right->second.number(rightIndex)) continue;
        // A count of 0 makes last -1, so every index fails.
        const double last = static_cast<double>(count) - 1;
        if (leftIndex < 0 || rightIndex < 0 || leftIndex > last || rightIndex > last || leftIndex == rightIndex ||
            leftIndex != std::floor(leftIndex))
            continue;
        Eye eye;
        eye.index = static_cast<std::size_t>(leftIndex);
        eye.facts = facts("spatial-photo", "pair", 2, "left", "HEIF");
        eye.facts["Index"] = static_cast<std::int64_t>(leftIndex);
        return eye;
    }
    return std::nullopt;
}

// True when more bytes would not help: the bytes are not a JPEG, or the walk meets scan start, the
// end marker, a non-FF byte or a length under 2. False only when the segments run past the
// buffer's end.
bool reachesPicture(Bytes bytes) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return true;
    std::size_t position = 2;
    while (position + 4 <= bytes.size()) {
        if (bytes[position] != 0xFF) return true;
        const std::uint8_t marker = bytes[position + 1];
        if (marker == 0xFF) {
            ++position;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return true;
        const std::size_t length = segmentLength(bytes, position);
        if (length < 2) return true;
        // Not bounds-checked: a segment running past the end just ends the loop with false.
        position += length + 2;
    }
    return false;
}

std::optional<std::vector<MPEntry>> mpEntries(Bytes bytes) {
    auto found = index(bytes);
    if (!found) return std::nullopt;
    return found->entries;
}

// head may be replaced by the whole file, and read passes that same buffer on to jps.
std::optional<Eye> mpo(std::vector<std::uint8_t>& head, const std::filesystem::path& path) {
    auto found = index(head);
    if (!found) return std::nullopt;
    std::vector<std::size_t> disparity;
    for (std::size_t i = 0; i < found->entries.size(); ++i)
        if (found->entries[i].type == disparityType) disparity.push_back(i);
    // Fewer than two disparity views is not a stereo pair.
    if (disparity.size() < 2) return std::nullopt;
    // Every image the index names must lie in the file, as a loader of all its pictures would
    // find them.
    const std::uint64_t length = fileSize(path);
    // Entry 0 is the first image itself. Every other image's first two bytes, at base plus its
    // offset, must lie in the file.
    for (std::size_t i = 1; i < found->entries.size(); ++i)
        if (found->order.base + std::uint64_t{found->entries[i].offset} + 2 > length) return std::nullopt;

    // The whole file is read at most once, and only when a view starts beyond the head or less
    // than a head's length of bytes remains after it.
    bool readWhole = false;
    std::vector<std::pair<std::size_t, std::uint32_t>> numbered;  // entry index, individual number
    for (std::size_t entry : disparity) {
        std::optional<std::uint32_t> number;
        if (entry == 0) {
            // The first image's number lies in the directory that the index directory chains to.
            if (found->next > 0) number = individualNumber(head, found->order.base, found->next, found->order.little);
        } else {
            const std::uint64_t position = found->order.base + std::uint64_t{found->entries[entry].offset};
            if (!readWhole && (position >= head.size() || head.size() - position < headBytes)) {
                readWhole = true;
                // The whole file replaces the head only when it is longer.
                if (auto whole = readStart(path, wholeFileCap); whole && whole->size() > head.size()) head = std::move(*whole);
            }
            if (position < head.size()) {
                // Other images carry their own MPF segment, whose first directory holds their
                // number.
                if (auto order = mpf(head, static_cast<std::size_t>(position))) {
                    auto offset = read32(head, static_cast<std::int64_t>(order->base) + 4, order->little);
                    if (offset && *offset != 0) number = individualNumber(head, order->base, *offset, order->little);
                }
            }
        }
        // Only numbers from 1 to 4294967294 count.
        if (number && *number >= 1 && *number <= 4294967294u) numbered.emplace_back(entry, *number);
    }
    // The view with the lowest number is shown, and min_element keeps the earlier view on ties;
    // with none numbered, the first disparity view. Example: entries 0 and 1 numbered 2 and 1
    // choose entry 1.
    std::size_t chosen = disparity.front();
    if (!numbered.empty()) {
        auto best = std::min_element(numbered.begin(), numbered.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        chosen = best->first;
    }
    Eye eye;
    eye.index = chosen;
    // Offset 0 keeps the first image in the main stream, and eyeStream answers it with nothing.
    eye.offset = chosen == 0 ? 0 : found->order.base + std::uint64_t{found->entries[chosen].offset};
    eye.facts = facts("mpo", "pair", static_cast<std::int64_t>(disparity.size()), "left", "MPF");
    eye.facts["Index"] = static_cast<std::int64_t>(chosen);
    return eye;
}

// Looks for an APP3 segment starting _JPSJPS_. After the identifier come a big-endian block
// length, then the flags at +11, the layout at +12 and a byte at +13 that must be 1. Layouts 1 and
// 4 show both views with no window; 2 and 3 crop the left eye.
std::optional<Eye> jps(Bytes head, const std::filesystem::path& path) {
    for (const Segment& segment : segments(head, 0)) {
        if (segment.marker != 0xE3 || segment.end - segment.start < 14) continue;
        if (std::memcmp(head.data() + segment.start, "_JPSJPS_", 8) != 0) continue;
        const std::size_t p = segment.start;
        const std::uint16_t blockLength = loadUInt16(head.subspan(p + 8).first<2>(), ::ByteOrder::big);
        // A block length under 4 ends the segment search, which leaves only the extension test.
        if (blockLength < 4) break;
        if (head[p + 13] != 1) return std::nullopt;
        const std::uint8_t layout = head[p + 12], flags = head[p + 11];
        if (layout == 1 || layout == 4) {
            Eye eye;
            eye.facts = facts("jps", layout == 1 ? "interleaved" : "anaglyph", 2, "both", "JPS");
            return eye;
        }
        if (layout != 2 && layout != 3) return std::nullopt;
        const std::string name = layout == 2 ? "side-by-side" : "top-bottom";
        // Flag 0x04 puts left first; 0x02 and 0x01 mark halved views, which the stretch doubles
        // back.
        const bool leftFirst = flags & 0x04, halfWidth = flags & 0x02, halfHeight = flags & 0x01;
        Eye eye;
        // window always answers for these two layout names, so the dereference holds.
        eye.window = *window(name, leftFirst, "left");
        eye.stretchX = halfWidth ? 2 : 1;
        eye.stretchY = halfHeight ? 2 : 1;
        eye.facts = facts("jps", name, 2, "left", "JPS");
        eye.facts["LeftFirst"] = leftFirst;
        if (halfWidth) eye.facts["HalfWidth"] = true;
        if (halfHeight) eye.facts["HalfHeight"] = true;
        return eye;
    }
    // Without a JPS segment, only a .jps extension gives a guess: side-by-side with the right view
    // first, so the left eye is the right half.
    if (ContentType::extensionOf(path) != "jps") return std::nullopt;
    Eye eye;
    eye.window = *window("side-by-side", false, "left");
    eye.facts = facts("jps", "side-by-side", 2, "left", "JPS-default");
    eye.facts["LeftFirst"] = false;
    return eye;
}

std::optional<Eye> read(const PlatformImage::PictureSource& source, const std::filesystem::path& path,
                        const std::string& identifier) {
    if (source.count() > 1) {
        // The groups are facts of the file as a whole (the platform's file-level properties).
        const PropertyMap properties = source.fileProperties();
        if (auto groups = properties.find("Groups"); groups != properties.end())
            if (const auto* list = groups->second.as<PropertyArray>())
                if (auto eye = heifPair(*list, source.count())) return eye;
    }
    // Only JPEG and MPO identifiers are scanned for MPF or JPS.
    if (identifier != "public.mpo-image" && identifier != "public.jpeg") return std::nullopt;
    auto bytes = head(path);
    if (!bytes) return std::nullopt;
    // MPF is tried before JPS; mpo may have swapped in the whole file, and jps then scans that.
    if (auto eye = mpo(*bytes, path)) return eye;
    return jps(*bytes, path);
}

}  // namespace Stereo
