// The system thumbnail fallback: the system's thumbnail (from Platform/Thumbnails) as PNG bytes,
// read back as a picture and judged before it stands in for the file; and the small readers of the
// headers of the kinds only it reads, whose natural size it is never asked beyond.
#include "Decoding/QuickLookFallback.hpp"

#include "Decoding/VectorRender.hpp"

#include "CatalogPreview/PictureInspection.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Support/ByteReader.hpp"
#include "Support/PNGSignature.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <string_view>

namespace QuickLookFallback {
namespace {

std::atomic<bool> refused{false};

using Bytes = std::span<const std::uint8_t>;

std::optional<Size> sized(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return std::nullopt;
    return Size{static_cast<int>(width), static_cast<int>(height)};
}

// A BMP file's header: its information header's sides (the thumbnailer does not look at its planes).
std::optional<Size> bmpSize(Bytes head) {
    if (head.size() < 14 || head[0] != 'B' || head[1] != 'M') return std::nullopt;
    ByteCursor cursor(head.subspan(14), ByteOrder::little);
    const std::uint32_t headerSize = cursor.u32();
    std::int64_t width = 0, height = 0;
    if (headerSize == 12) {
        width = cursor.u16();
        height = cursor.u16();
    } else if (headerSize == 16 || headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 64 ||
               headerSize == 108 || headerSize == 124) {
        width = cursor.i32();
        height = cursor.i32();
    } else {
        return std::nullopt;
    }
    if (!cursor.ok()) return std::nullopt;
    return sized(width, height < 0 ? -height : height);
}

// What a header tells of the picture the thumbnailer draws: nothing (not a kind read here), the
// size of the picture it draws, or that it draws none (a kind read here, but no entry of it that
// the thumbnailer reads).
struct Told {
    bool recognised = false;
    std::optional<Size> size;
};

Told drawn(std::optional<Size> size) { return {true, size}; }
const Told drawsNothing{true, std::nullopt};

// A PNG's canvas that the thumbnailer could hold: what its address space leaves for pictures.
bool fitsThumbnailer(const Size& size) {
    return std::uint64_t(size.width) * std::uint64_t(size.height) * 4 <= maxDrawnCanvasBytes;
}

// An icon's (or a cursor's) entry the thumbnailer draws: the directory's entries (up to one whose
// offset is negative as a signed number) are taken largest first by their area (0 meaning 256)
// times the depth their colour count stands for, the later of two of one score first; an entry whose bitmap
// header is compressed (a PNG entry's data reads as one) is passed over, and the first other one is
// drawn, or none, when its header is cut short, names an unread depth or another size than the
// directory's (then the thumbnailer refuses the file). Its size is the directory's.
Told iconSize(const Files::BoundedFile& file, Bytes head) {
    ByteCursor cursor(head, ByteOrder::little);
    const std::uint16_t reserved = cursor.u16(), kind = cursor.u16(), count = cursor.u16();
    if (!cursor.ok() || reserved != 0 || (kind != 1 && kind != 2)) return {};
    if (count == 0 || count > maxIconEntries || file.size() < 6 + std::uint64_t{count} * 16) return drawsNothing;
    struct Entry {
        int width, height;
        std::int64_t score;
        std::uint32_t offset;
        std::size_t index;
    };
    std::vector<Entry> entries;
    for (std::size_t index = 0; index < count; ++index) {
        const std::uint8_t width = cursor.u8(), height = cursor.u8(), colours = cursor.u8();
        cursor.skip(9);
        const std::uint32_t offset = cursor.u32();
        if (!cursor.ok()) return drawsNothing;
        // An offset past what a signed 32-bit number holds ends the directory.
        if (offset > 0x7FFFFFFF) break;
        // The depth the directory's colour count stands for (none: full colour).
        const int depth = colours == 0 ? 32 : colours <= 2 ? 1 : colours <= 16 ? 4 : 8;
        const int drawnWidth = width == 0 ? 256 : width, drawnHeight = height == 0 ? 256 : height;
        entries.push_back({drawnWidth, drawnHeight, std::int64_t{drawnWidth} * drawnHeight * depth, offset, index});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.score != b.score ? a.score > b.score : a.index > b.index;
    });
    for (const Entry& entry : entries) {
        auto read = file.readRange(entry.offset, 40);
        if (!read || read->size() < 40) return drawsNothing;
        ByteCursor info(*read, ByteOrder::little);
        info.skip(4);
        const std::int64_t width = info.i32(), height = info.i32() / 2;
        info.skip(2);
        const std::uint16_t depth = info.u16();
        const std::uint32_t compression = info.u32();
        if (compression != 0) continue;
        const std::int64_t drawnWidth = width == 0 ? 256 : std::abs(width), drawnHeight = height == 0 ? 256 : std::abs(height);
        if (drawnWidth != entry.width || drawnHeight != entry.height) return drawsNothing;
        if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return drawsNothing;
        return drawn(Size{entry.width, entry.height});
    }
    return drawsNothing;
}

// The size of a PNG file lying at [offset, offset + length) of the file, as far as the thumbnailer
// draws one: its header chunk first with colour type and depth that go together, then chunks that
// lie within it up to the start of its picture data (the thumbnailer draws a picture whose data is
// cut short or damaged, from the size its header tells). Nothing for anything else, or for one that
// passes the thumbnailer's canvas.
std::optional<Size> wholePngSize(const Files::BoundedFile& file, std::uint64_t offset, std::uint64_t length) {
    auto head = file.readRange(offset, 33);
    if (!head || head->size() < 33 || length < 33 || !startsWithPNGSignature(*head)) return std::nullopt;
    ByteCursor header(*head, ByteOrder::big);
    header.skip(8);
    const std::uint32_t headerLength = header.u32();
    const auto type = header.bytes(4);
    const std::uint32_t width = header.u32(), height = header.u32();
    const std::uint8_t depth = header.u8(), colour = header.u8();
    if (!header.ok() || headerLength != 13 || std::string_view(reinterpret_cast<const char*>(type.data()), 4) != "IHDR")
        return std::nullopt;
    const bool paired = (colour == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                        (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                        ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
    auto size = sized(width, height);
    if (!paired || !size || width > 0x7FFFFFFF || height > 0x7FFFFFFF || !fitsThumbnailer(*size)) return std::nullopt;
    std::uint64_t at = 8;
    for (std::size_t chunks = 0; chunks < maxPngChunks; ++chunks) {
        if (at + 8 > length) return std::nullopt;
        auto top = file.readRange(offset + at, 8);
        if (!top || top->size() < 8) return std::nullopt;
        const std::uint64_t dataLength = *unsignedAt(*top, 0, 4, ByteOrder::big);
        if (std::string_view(reinterpret_cast<const char*>(top->data() + 4), 4) != "IDAT" && dataLength + 12 > length - at)
            return std::nullopt;
        if (std::string_view(reinterpret_cast<const char*>(top->data() + 4), 4) == "IDAT") return size;
        at += 12 + dataLength;
    }
    return std::nullopt;
}

// The side of the square picture an Apple icon family's entry of this type holds, and the type of
// the mask it is drawn with: the kinds the thumbnailer draws, tried largest first (a PNG entry, of
// type "ic08" or "ic09", before all, at its own size).
struct FamilyKind {
    std::string_view type;
    std::string_view mask;
    int side;
};
constexpr FamilyKind familyKinds[] = {
    {"it32", "t8mk", 128}, {"ih32", "h8mk", 48}, {"il32", "l8mk", 32}, {"is32", "s8mk", 16}};

// Whether an entry's colour data fills a square of the side: three planes (red, green, blue) of
// side x side bytes each, run-length coded (a byte below 128 followed by one more than it of
// bytes, one above followed by a byte repeated that less 125 times), or four bytes a pixel stored
// as they are.
bool fillsSquare(const Files::BoundedFile& file, std::uint64_t offset, std::uint64_t length, int side) {
    const std::uint64_t pixels = std::uint64_t(side) * side;
    if (length == pixels * 4) return true;
    auto read = file.readRange(offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, 3 * pixels * 2)));
    if (!read) return false;
    const Bytes data(*read);
    std::size_t at = 0;
    for (int plane = 0; plane < 3; ++plane) {
        for (std::uint64_t filled = 0; filled < pixels;) {
            if (at >= data.size()) return false;
            const std::uint8_t code = data[at];
            const std::uint64_t run = code & 0x80 ? code - 125u : code + 1u;
            const std::size_t used = code & 0x80 ? 2 : 1 + run;
            if (at + used > data.size() || filled + run > pixels) return false;
            at += used;
            filled += run;
        }
    }
    return true;
}

// An Apple icon family's entry the thumbnailer draws: "icns" and the family's length (no more than
// the file's), then entries of a type and a length (their 8-byte headers included, each within the
// family; a family with one that is not is not drawn). Of each type the last entry counts. The PNG
// entry comes first, drawn where it is a whole PNG; then each kind with its mask, largest first,
// where the mask is exactly a byte a pixel and the colour data fills the square.
Told iconFamilySize(const Files::BoundedFile& file, Bytes head) {
    ByteCursor cursor(head, ByteOrder::big);
    const auto signature = cursor.bytes(4);
    const std::uint64_t length = cursor.u32();
    if (!cursor.ok() || std::string_view(reinterpret_cast<const char*>(signature.data()), 4) != "icns") return {};
    if (length > file.size() || length < 8) return drawsNothing;
    struct Found {
        std::uint64_t offset = 0, length = 0;
    };
    std::map<std::string, Found, std::less<>> last;
    std::uint64_t offset = 8;
    for (std::size_t entry = 0; offset + 8 <= length; ++entry) {
        if (entry == maxIconEntries) return drawsNothing;
        auto read = file.readRange(offset, 8);
        if (!read || read->size() < 8) return drawsNothing;
        const std::string type(reinterpret_cast<const char*>(read->data()), 4);
        const std::uint64_t entryLength = *unsignedAt(*read, 4, 4, ByteOrder::big);
        if (entryLength < 8 || entryLength > length - offset) return drawsNothing;
        last[type] = Found{offset + 8, entryLength - 8};
        offset += entryLength;
    }
    const Found* picture = nullptr;
    for (const char* type : {"ic08", "ic09"})
        if (auto found = last.find(type); found != last.end() && (!picture || found->second.offset > picture->offset))
            picture = &found->second;
    if (picture)
        if (auto size = wholePngSize(file, picture->offset, picture->length)) return drawn(size);
    for (const FamilyKind& kind : familyKinds) {
        const auto colour = last.find(kind.type), mask = last.find(kind.mask);
        if (colour == last.end() || mask == last.end()) continue;
        if (mask->second.length != std::uint64_t(kind.side) * kind.side) continue;
        Found data = colour->second;
        if (kind.type == "it32" && data.length >= 4) {
            auto prefix = file.readRange(data.offset, 4);
            if (prefix && prefix->size() == 4 && std::all_of(prefix->begin(), prefix->end(), [](std::uint8_t b) { return b == 0; }))
                data.offset += 4, data.length -= 4;
        }
        if (fillsSquare(file, data.offset, data.length, kind.side)) return drawn(Size{kind.side, kind.side});
    }
    return drawsNothing;
}

bool isTargaExtension(std::string_view extension) {
    return extension == "tga" || extension == "icb" || extension == "tpic" || extension == "vda" || extension == "vst";
}

// A Targa file has no signature: its 18-byte header is taken for one only where every field the
// picture is drawn by holds a value the format allows.
std::optional<Size> targaSize(Bytes head) {
    ByteCursor cursor(head, ByteOrder::little);
    cursor.u8();  // the length of its identifying text
    const std::uint8_t mapType = cursor.u8(), imageType = cursor.u8();
    cursor.skip(4);
    const std::uint8_t mapEntryBits = cursor.u8();
    cursor.skip(4);
    const std::uint16_t width = cursor.u16(), height = cursor.u16();
    const std::uint8_t bits = cursor.u8();
    if (!cursor.ok()) return std::nullopt;
    const bool mapped = imageType == 1 || imageType == 9;
    const bool known = mapped || imageType == 2 || imageType == 3 || imageType == 10 || imageType == 11;
    // Any colour map type but none stands for one, as the thumbnailer reads it.
    if (!known || (mapped && mapType == 0)) return std::nullopt;
    // The colour map's fields count only where the picture is drawn through it.
    if (mapped && mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 && mapEntryBits != 32)
        return std::nullopt;
    if (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
    return sized(width, height);
}

// A cursor over a text header: blanks, C comments, numbers and names.
class TextCursor {
public:
    explicit TextCursor(Bytes bytes) : text_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

    // Passes over blanks and comments; false at the end of the text or inside an unended comment.
    bool skipBlanks() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++at_;
            } else if (text_.substr(at_, 2) == "/*") {
                const auto end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) return false;
                at_ = end + 2;
            } else {
                return true;
            }
        }
        return false;
    }
    bool take(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    std::optional<std::int64_t> number() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + text_.size(), value);
        if (error != std::errc{} || end == text_.data() + at_) return std::nullopt;
        at_ = static_cast<std::size_t>(end - text_.data());
        return value;
    }
    std::string_view name() {
        const std::size_t start = at_;
        while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
        return text_.substr(start, at_ - start);
    }
    // A run of characters up to the next blank.
    std::string_view word() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] != ' ' && text_[at_] != '\t' && text_[at_] != '\r' && text_[at_] != '\n') ++at_;
        return text_.substr(start, at_ - start);
    }
    bool find(std::string_view word) {
        const auto found = text_.find(word, at_);
        if (found == std::string_view::npos) return false;
        at_ = found + word.size();
        return true;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// An X bitmap: C source with lines "#define NAME_width W" and "#define NAME_height H" (what follows
// the number on its line, and the name before the last underscore, do not count), then a line
// "static [unsigned] char NAME_bits[] = {".
std::optional<Size> xbmSize(Bytes head) {
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    std::optional<std::int64_t> width, height;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("#define")) {
            TextCursor cursor(head.subspan(static_cast<std::size_t>(line.data() - text.data()) + 7, line.size() - 7));
            if (!cursor.skipBlanks()) continue;
            const std::string_view name = cursor.word();
            const auto number = cursor.number();
            const auto underscore = name.rfind('_');
            const std::string_view kind = underscore == std::string_view::npos ? name : name.substr(underscore + 1);
            if (kind == "width" && number) width = *number;
            if (kind == "height" && number) height = *number;
        } else if (line.starts_with("static")) {
            if (line.find("char") == std::string_view::npos) continue;
            const auto bits = line.find("bits[]");
            if (bits == std::string_view::npos || (bits > 0 && line[bits - 1] != '_' && line[bits - 1] != ' ')) continue;
            if (!width || !height) return std::nullopt;
            return sized(*width, *height);
        }
    }
    return std::nullopt;
}

// An X pixmap: "/* XPM */" C source whose first string holds its width, height, colour count and
// characters a pixel; or the "! XPM2" form, whose second line holds them.
std::optional<Size> xpmSize(Bytes head) {
    const auto first = std::find_if(head.begin(), head.end(),
                                    [](std::uint8_t c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
    TextCursor marked(head.subspan(static_cast<std::size_t>(first - head.begin())));
    if (marked.take("! XPM2")) {
        if (!marked.find("\n")) return std::nullopt;
    } else {
        // As the thumbnailer reads one: the first "XPM", the first "{" after it, and the first string.
        if (!marked.find("XPM") || !marked.find("{") || !marked.find("\"")) return std::nullopt;
    }
    const auto width = marked.number(), height = marked.number(), colours = marked.number(), perPixel = marked.number();
    if (!width || !height || !colours || !perPixel || *colours < 1 || *perPixel < 1) return std::nullopt;
    return sized(*width, *height);
}

}  // namespace

namespace {

Told told(const std::filesystem::path& path) {
    auto file = Files::BoundedFile::open(path.string(), maxDeclaredHeadBytes);
    if (!file) return {};
    auto head = file->readHead(maxDeclaredHeadBytes);
    if (!head) return {};
    const Bytes bytes(*head);
    // A Targa header may begin as an icon's does: the name says which it is.
    if (isTargaExtension(ContentType::extensionOf(path))) {
        if (auto size = targaSize(bytes)) return drawn(size);
        return {};
    }
    if (auto size = bmpSize(bytes)) return drawn(size);
    if (Told icon = iconSize(*file, bytes); icon.recognised) return icon;
    if (Told family = iconFamilySize(*file, bytes); family.recognised) return family;
    if (auto size = xpmSize(bytes)) return drawn(size);
    if (auto size = xbmSize(bytes)) return drawn(size);
    return {};
}

}  // namespace

std::optional<Size> declaredSize(const std::filesystem::path& path) { return told(path).size; }

bool isDrawnAs(const Size& natural, const Size& thumbnail) {
    const bool wide = natural.width >= natural.height;
    const std::int64_t longSide = wide ? natural.width : natural.height, shortSide = wide ? natural.height : natural.width;
    const std::int64_t drawnLong = wide ? thumbnail.width : thumbnail.height, drawnShort = wide ? thumbnail.height : thumbnail.width;
    if (drawnLong < 1 || drawnShort < 1 || drawnLong > longSide || drawnShort > drawnLong) return false;
    // The short side the long one gives, in exact whole numbers: within a pixel of it.
    const std::int64_t scaled = shortSide * drawnLong;
    return std::abs(drawnShort * longSide - scaled) <= longSide;
}

void refuseInThisProcess() { refused = true; }

bool refusedInThisProcess() { return refused; }

namespace {

// A thumbnailer enlarges what it draws to the size it is asked, and a cached thumbnail may be larger
// than the picture: a picture whose header tells its size is asked and read at no more.
int withinNatural(int maxPixel, const std::optional<Size>& natural) {
    return natural ? std::min(maxPixel, std::max(natural->width, natural->height)) : maxPixel;
}

Result<PlatformImage::Picture, DecodeError> readBack(std::span<const std::uint8_t> png, int maxPixel) {
    auto source = PlatformImage::PictureSource::fromBytes(png, "public.png");
    if (!source) return fail(DecodeError::unreadable);
    // A thumbnail larger than asked is brought down; none is ever enlarged.
    auto picture = source->thumbnail(0, {.maxPixelSize = maxPixel});
    if (!picture) return fail(DecodeError::unreadable);
    if (!picture->hasAlpha() && !PictureInspection::inspect(picture.value()).drewAnything)
        return fail(DecodeError::drewNothing);
    return std::move(picture).value();
}

// Whether the thumbnailer may be asked for a file: not where its header tells that it draws nothing of
// it, nor where the picture it would draw passes its canvas (it holds the whole picture before it
// scales it), which is refused at once as too large.
Result<std::optional<Size>, DecodeError> askable(const std::filesystem::path& path) {
    const Told header = told(path);
    if (header.recognised && !header.size) return fail(DecodeError::unreadable);
    if (header.size && !fitsThumbnailer(*header.size)) return fail(DecodeError::tooLarge);
    return header.size;
}

}  // namespace

Result<PlatformImage::Picture, DecodeError> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                      Ceiling limit,
                                                      const ThumbnailGenerator::Options& options) {
    if (refused) return fail(DecodeError::unreadable);
    auto natural = askable(path);
    if (!natural) return fail(natural.error());
    maxPixel = withinNatural(maxPixel, natural.value());
    if (limit == Ceiling::capped && maxPixel > ceiling) {
        // Drawings lose nothing by size: an SVG file is drawn at the full size asked.
        if (ContentType::extensionOf(path) == "svg") {
            if (auto drawn = VectorRender::svg(path, maxPixel)) {
                if (!drawn->hasAlpha() && !PictureInspection::inspect(*drawn).drewAnything)
                    return fail(DecodeError::drewNothing);
                return std::move(*drawn);
            }
        }
        return thumbnail(path, ceiling, Ceiling::none, options);
    }

    auto png = ThumbnailGenerator::thumbnail(path, maxPixel, options);
    if (!png) return fail(DecodeError::unreadable);
    return readBack(png.value(), maxPixel);
}

std::optional<std::vector<std::uint8_t>> systemPng(const std::filesystem::path& path, int maxPixel) {
    if (refused) return std::nullopt;
    auto natural = askable(path);
    if (!natural) return std::nullopt;
    auto png = ThumbnailGenerator::thumbnail(path, withinNatural(maxPixel, natural.value()), {});
    if (!png) return std::nullopt;
    return std::move(png).value();
}

Result<PlatformImage::Picture, DecodeError> fromPng(std::span<const std::uint8_t> png, int maxPixel,
                                                    const std::filesystem::path& path) {
    return readBack(png, withinNatural(maxPixel, declaredSize(path)));
}

}  // namespace QuickLookFallback
