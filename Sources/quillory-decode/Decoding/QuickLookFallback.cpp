// The system thumbnail fallback: the system's thumbnail (from Platform/Thumbnails) as PNG bytes,
// read back as a picture and judged before it stands in for the file; and the small readers of the
// headers of the kinds only it reads, whose natural size it is never asked beyond.
#include "Decoding/QuickLookFallback.hpp"

#include "Decoding/VectorRender.hpp"

#include "CatalogPreview/PictureInspection.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/TargaHeader.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Support/ByteReader.hpp"
#include "Support/PNGSignature.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace QuickLookFallback {
namespace {

std::atomic<bool> refused{false};

using Bytes = std::span<const std::uint8_t>;

std::optional<Size> sized(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return std::nullopt;
    return Size{static_cast<int>(width), static_cast<int>(height)};
}

// The picture the thumbnailer draws of a file: its size, and what it holds of each pixel while it
// draws it (three bytes without alpha, four with).
struct Drawn {
    Size size;
    int bytesPerPixel = 4;
    // Bytes the thumbnailer's loader holds of the file beside the picture (a loader that reads the
    // file whole before it draws).
    std::uint64_t fileBytes = 0;
};

// The bytes a picture of this size takes in the thumbnailer: rows of whole pixels, each rounded up
// to four bytes.
std::uint64_t canvasBytes(const Size& size, int bytesPerPixel) {
    return (std::uint64_t(size.width) * std::uint64_t(bytesPerPixel) + 3) / 4 * 4 * std::uint64_t(size.height);
}

// A picture that the thumbnailer could hold at its natural size with what its loader keeps of the file.
bool fitsThumbnailer(const Drawn& drawn) {
    return canvasBytes(drawn.size, drawn.bytesPerPixel) + drawn.fileBytes <= maxDrawnCanvasBytes;
}

// What a header tells of the picture the thumbnailer draws: nothing (not a kind read here), the
// picture it draws, or that it draws none (a kind read here, but no entry of it that the
// thumbnailer reads).
struct Told {
    bool recognised = false;
    std::optional<Drawn> drawn;
    // A picture no reader may hold, which the thumbnailer cannot draw either: refused as too large.
    bool tooLarge = false;
};

Told drawnAs(std::optional<Drawn> drawn) { return {true, drawn}; }
const Told drawsNothing{true, std::nullopt};
// A header that tells nothing the thumbnailer is known to draw: it is asked as it would be of any
// file, and its own answer stands.
const Told unknown{};

// A BMP file's header: its information header's sides (the thumbnailer does not look at its
// planes), and its depth and coding, by which the thumbnailer holds a picture of 32 bits or of
// run-length codes (where pixels can be left undrawn) with alpha, any other without.
Told bmpTold(const Files::BoundedFile&, Bytes head) {
    if (head.size() < 14 || head[0] != 'B' || head[1] != 'M') return unknown;
    ByteCursor cursor(head.subspan(14), ByteOrder::little);
    const std::uint32_t headerSize = cursor.u32();
    std::int64_t width = 0, height = 0;
    std::uint16_t depth = 0;
    std::uint32_t coding = 0;
    if (headerSize == 12) {
        width = cursor.u16();
        height = cursor.u16();
        cursor.skip(2);
        depth = cursor.u16();
    } else if (headerSize == 16 || headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 64 ||
               headerSize == 108 || headerSize == 124) {
        width = cursor.i32();
        height = cursor.i32();
        cursor.skip(2);
        depth = cursor.u16();
        if (headerSize > 16) coding = cursor.u32();
    } else {
        return unknown;
    }
    if (!cursor.ok()) return unknown;
    auto size = sized(width, height < 0 ? -height : height);
    if (!size) return unknown;
    const bool alpha = depth == 32 || coding == 1 || coding == 2;
    return drawnAs(Drawn{*size, alpha ? 4 : 3});
}

// An icon's directory of the most entries its 16-bit count can tell: the thumbnailer reads one of
// any count.
constexpr std::size_t maxIconDirectoryBytes = 6 + std::size_t{0xFFFF} * 16;

// An icon's (or a cursor's) entry the thumbnailer draws: the directory's entries (up to one whose
// offset is negative as a signed number) are taken largest first by their area (0 meaning 256)
// times the depth their colour count stands for, the later of two of one score first; an entry
// whose bitmap header is compressed (a PNG entry's data reads as one) is passed over, and the
// first other one is drawn, or none, when its header is cut short, names an unread depth or another
// size than the directory's (then the thumbnailer refuses the file). Its size is the directory's.
// A directory of no entries draws nothing.
Told iconTold(const Files::BoundedFile& file, Bytes head) {
    ByteCursor top(head, ByteOrder::little);
    const std::uint16_t reserved = top.u16(), kind = top.u16(), count = top.u16();
    if (!top.ok() || reserved != 0 || (kind != 1 && kind != 2)) return unknown;
    if (count == 0 || file.size() < 6 + std::uint64_t{count} * 16) return drawsNothing;
    auto directory = file.readRange(6, std::size_t{count} * 16);
    if (!directory || directory->size() < std::size_t{count} * 16) return drawsNothing;
    ByteCursor cursor(*directory, ByteOrder::little);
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
    // Entries that share their data (one bitmap under many directory entries) are read once.
    std::optional<std::uint32_t> passedOver;
    for (const Entry& entry : entries) {
        if (passedOver == entry.offset) continue;
        auto read = file.readRange(entry.offset, 40);
        if (!read || read->size() < 40) return drawsNothing;
        ByteCursor info(*read, ByteOrder::little);
        info.skip(4);
        const std::int64_t width = info.i32(), height = info.i32() / 2;
        info.skip(2);
        const std::uint16_t depth = info.u16();
        const std::uint32_t compression = info.u32();
        if (compression != 0) {
            passedOver = entry.offset;
            continue;
        }
        const std::int64_t drawnWidth = width == 0 ? 256 : std::abs(width), drawnHeight = height == 0 ? 256 : std::abs(height);
        if (drawnWidth != entry.width || drawnHeight != entry.height) return drawsNothing;
        if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return drawsNothing;
        return drawnAs(Drawn{Size{entry.width, entry.height}, 4});
    }
    return drawsNothing;
}

// The size of a PNG file lying at [offset, offset + length) of the file, as far as the thumbnailer
// draws one: its header chunk first with colour type and depth that go together, then chunks that
// lie within it up to the start of its picture data (the thumbnailer draws a picture whose data is
// cut short or damaged, from the size its header tells). Nothing for anything else.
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
    if (!paired || !size || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return std::nullopt;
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
// The largest side a run-length entry holds, and the most of its data a walk to the end of its
// three planes reads: two bytes a pixel (runs of one byte each, written as they are), after the four
// bytes of 0 a 128-pixel entry may begin with.
constexpr int largestRunLengthSide = 128;
constexpr std::size_t maxRunLengthBytes = 4 + 3 * std::size_t{largestRunLengthSide} * largestRunLengthSide * 2;

// Whether an entry's colour data fills a square of the side as the thumbnailer reads it: four bytes
// a pixel stored as they are, or three planes (red, green, blue) of side x side bytes each,
// run-length coded (a byte below 128 followed by one more than it of bytes, one above followed by a
// byte repeated that less 125 times). A run that passes its plane, or a plane not filled when the
// data ends before a run's code, leaves the entry undrawn; a run begun within the data is taken
// whole, however far its bytes reach.
bool fillsSquare(const Files::BoundedFile& file, std::uint64_t offset, std::uint64_t length, int side) {
    const std::uint64_t pixels = std::uint64_t(side) * side;
    if (length == pixels * 4) return true;
    auto read = file.readRange(offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, 3 * pixels * 2)));
    if (!read) return false;
    const Bytes data(*read);
    std::uint64_t at = 0;
    for (int plane = 0; plane < 3; ++plane) {
        for (std::uint64_t filled = 0; filled < pixels;) {
            if (at >= length || at >= data.size()) return false;
            const std::uint8_t code = data[at];
            const std::uint64_t run = code & 0x80 ? code - 125u : code + 1u;
            if (filled + run > pixels) return false;
            at += code & 0x80 ? 2 : 1 + run;
            filled += run;
        }
    }
    return true;
}

// An Apple icon family's entry the thumbnailer draws: "icns" and the family's length (no more than
// the file's), then entries of a type and a length (their 8-byte headers included, each within the
// family; a family with one that is not is not drawn). Of each type the last entry counts. The PNG
// entry comes first, drawn where it is a whole PNG; then each kind with its mask, largest first,
// where the mask is exactly a byte a pixel and the colour data fills the square. The thumbnailer
// reads the whole family before it draws, and holds it beside the picture.
Told iconFamilyTold(const Files::BoundedFile& file, Bytes head) {
    ByteCursor cursor(head, ByteOrder::big);
    const auto signature = cursor.bytes(4);
    const std::uint64_t length = cursor.u32();
    if (!cursor.ok() || std::string_view(reinterpret_cast<const char*>(signature.data()), 4) != "icns") return unknown;
    if (length > file.size() || length < 8) return drawsNothing;
    // The last entry of each type a picture is drawn from; the rest are passed over.
    constexpr std::string_view drawnTypes[] = {"ic08", "ic09", "it32", "t8mk", "ih32", "h8mk", "il32", "l8mk", "is32", "s8mk"};
    struct Found {
        std::uint64_t offset = 0, length = 0;
        bool present = false;
    };
    Found last[std::size(drawnTypes)];
    const auto found = [&](std::string_view type) -> const Found* {
        for (std::size_t at = 0; at < std::size(drawnTypes); ++at)
            if (drawnTypes[at] == type) return last[at].present ? &last[at] : nullptr;
        return nullptr;
    };
    // The entries' headers are read a block at a time: a family may hold a great many.
    constexpr std::size_t blockBytes = 64 * 1024;
    std::vector<std::uint8_t> block;
    std::uint64_t blockStart = 0;
    for (std::uint64_t offset = 8; offset + 8 <= length;) {
        if (offset < blockStart || offset + 8 > blockStart + block.size()) {
            auto read = file.readRange(offset, static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes, length - offset)));
            if (!read || read->size() < 8) return drawsNothing;
            block = std::move(*read);
            blockStart = offset;
        }
        const Bytes header = Bytes(block).subspan(static_cast<std::size_t>(offset - blockStart), 8);
        const std::string_view type(reinterpret_cast<const char*>(header.data()), 4);
        const std::uint64_t entryLength = *unsignedAt(header, 4, 4, ByteOrder::big);
        if (entryLength < 8 || entryLength > length - offset) return drawsNothing;
        for (std::size_t at = 0; at < std::size(drawnTypes); ++at)
            if (drawnTypes[at] == type) last[at] = Found{offset + 8, entryLength - 8, true};
        offset += entryLength;
    }
    const auto held = [&](const Size& size) { return drawnAs(Drawn{size, 4, length}); };
    const Found* picture = nullptr;
    for (const std::string_view type : {"ic08", "ic09"})
        if (const Found* entry = found(type); entry && (!picture || entry->offset > picture->offset)) picture = entry;
    // A PNG entry whose picture the thumbnailer could not hold beside the family leaves it to the
    // next entry, as its allocation fails.
    if (picture)
        if (auto size = wholePngSize(file, picture->offset, picture->length); size && fitsThumbnailer(Drawn{*size, 4, length}))
            return held(*size);
    for (const FamilyKind& kind : familyKinds) {
        const Found *colour = found(kind.type), *mask = found(kind.mask);
        if (!colour || !mask) continue;
        if (mask->length != std::uint64_t(kind.side) * kind.side) continue;
        Found data = *colour;
        if (kind.type == "it32" && data.length >= 4) {
            auto prefix = file.readRange(data.offset, 4);
            if (prefix && prefix->size() == 4 && std::all_of(prefix->begin(), prefix->end(), [](std::uint8_t b) { return b == 0; }))
                data.offset += 4, data.length -= 4;
        }
        if (fillsSquare(file, data.offset, data.length, kind.side)) return held(Size{kind.side, kind.side});
    }
    return drawsNothing;
}

// A Targa of 15-bit pixels, which the thumbnailer cannot draw, comes to the fallback only where the
// catch-all loader would hold more than a whole decode may for it: it is too large, as its header
// tells. Its first bytes may look like a cursor's to the thumbnailer's loaders; its name tells it.
bool fifteenBitTargaTooLarge(const std::filesystem::path& path, std::string_view type, Bytes head) {
    if (type != "image/x-tga" && ContentType::extensionOf(path) != "tga") return false;
    const auto header = TargaHeader::read(head);
    return header && TargaHeader::fifteenBitTrueColour(*header) &&
           TargaHeader::catchAllBytes(*header) > PlatformImage::maxWholeDecodeBytes;
}

// A Targa header of a kind and depth the thumbnailer draws (TargaHeader::drawnBySystemLoaders).
Told targaTold(const Files::BoundedFile&, Bytes head) {
    const auto header = TargaHeader::read(head);
    if (!header || !TargaHeader::drawnBySystemLoaders(*header)) return unknown;
    auto size = sized(header->width, header->height);
    if (!size) return unknown;
    return drawnAs(Drawn{*size, TargaHeader::drawnWithAlpha(*header) ? 4 : 3});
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
    // Where the cursor stands in the text.
    std::size_t offset() const { return at_; }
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
// "static [unsigned] char NAME_bits[] = {". The thumbnailer holds it without alpha, beside its bits.
Told xbmTold(const Files::BoundedFile&, Bytes head) {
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
            if (!width || !height) return unknown;
            auto size = sized(*width, *height);
            if (!size) return unknown;
            return drawnAs(Drawn{*size, 3, (std::uint64_t(size->width) + 7) / 8 * std::uint64_t(size->height)});
        }
    }
    return unknown;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Whether an X pixmap's colour (its characters, then keys each followed by a colour) is drawn
// opaque: its colour key "c" names a colour, and not none or transparent (a colour without that
// key is taken from another, which may name none).
bool opaqueColour(std::string_view definition, std::size_t perPixel) {
    if (definition.size() < perPixel) return false;
    definition.remove_prefix(perPixel);
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < definition.size();) {
        const std::size_t start = definition.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(definition.find_first_of(" \t", start), definition.size());
        words.push_back(definition.substr(start, end - start));
        at = end;
    }
    const auto isKey = [](std::string_view word) { return word == "c" || word == "m" || word == "g" || word == "g4" || word == "s"; };
    for (std::size_t at = 0; at < words.size(); ++at) {
        if (words[at] != "c") continue;
        std::size_t end = at + 1;
        while (end < words.size() && !isKey(words[end])) ++end;
        if (end == at + 1) return false;
        const std::string_view colour(words[at + 1].data(), static_cast<std::size_t>(words[end - 1].data() + words[end - 1].size() - words[at + 1].data()));
        return !equalsIgnoringCase(colour, "none") && !equalsIgnoringCase(colour, "transparent");
    }
    return false;
}

// An X pixmap: "/* XPM */" C source whose first string holds its width, height, colour count and
// characters a pixel, and whose next strings its colours; or the "! XPM2" form, whose second line
// holds them and the lines after it its colours. The thumbnailer holds it without alpha where each
// of its colours is opaque, all of them read within the head.
Told xpmTold(const Files::BoundedFile&, Bytes head) {
    const auto first = std::find_if(head.begin(), head.end(),
                                    [](std::uint8_t c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
    const Bytes text = head.subspan(static_cast<std::size_t>(first - head.begin()));
    TextCursor marked(text);
    const bool lines = marked.take("! XPM2");
    if (lines) {
        if (!marked.find("\n")) return unknown;
    } else {
        // As the thumbnailer reads one: the first "XPM", the first "{" after it, and the first string.
        if (!marked.find("XPM") || !marked.find("{") || !marked.find("\"")) return unknown;
    }
    const auto width = marked.number(), height = marked.number(), colours = marked.number(), perPixel = marked.number();
    if (!width || !height || !colours || !perPixel || *colours < 1 || *perPixel < 1) return unknown;
    auto size = sized(*width, *height);
    if (!size) return unknown;
    const std::string_view rest = std::string_view(reinterpret_cast<const char*>(text.data()), text.size()).substr(marked.offset());
    // Past the end of the values' line or string, each colour in its own.
    std::size_t at = rest.find(lines ? '\n' : '"');
    bool opaque = at != std::string_view::npos;
    for (std::int64_t colour = 0; opaque && colour < *colours; ++colour) {
        const std::size_t start = lines ? at + 1 : rest.find('"', at + 1);
        const std::size_t end = start == std::string_view::npos ? start : rest.find(lines ? '\n' : '"', start + (lines ? 0 : 1));
        if (end == std::string_view::npos) {
            opaque = false;
            break;
        }
        const std::size_t from = lines ? start : start + 1;
        opaque = opaqueColour(rest.substr(from, end - from), static_cast<std::size_t>(*perPixel));
        at = end;
    }
    return drawnAs(Drawn{*size, opaque ? 3 : 4});
}

}  // namespace

namespace {

// The kinds read here, by the MIME type the thumbnailer's loaders take a file for: the type its
// first bytes show (a Targa's header, an icon's, a bitmap's, a family's signature), or its name
// where they show none for certain.
struct Kind {
    std::string_view mimeType;
    Told (*read)(const Files::BoundedFile& file, Bytes head);
};
constexpr Kind kinds[] = {
    {"image/bmp", bmpTold},
    {"image/vnd.microsoft.icon", iconTold},
    {"image/x-win-bitmap", iconTold},  // a cursor
    {"image/x-icns", iconFamilyTold},
    {"image/x-tga", targaTold},
    {"image/x-xpixmap", xpmTold},
    {"image/x-xbitmap", xbmTold},
};

Told told(const std::filesystem::path& path) {
    // The head, and the longest stretch of the file one reader reads at once: an icon's directory,
    // a run-length entry's colour.
    constexpr std::size_t maxRead = std::max({maxDeclaredHeadBytes, maxIconDirectoryBytes, maxRunLengthBytes});
    auto file = Files::BoundedFile::open(path.string(), maxRead);
    if (!file) return unknown;
    auto head = file->readHead(maxDeclaredHeadBytes);
    if (!head) return unknown;
    const std::string type = ThumbnailGenerator::loaderTypeOf(path, *head);
    if (fifteenBitTargaTooLarge(path, type, *head)) return Told{true, std::nullopt, true};
    for (const Kind& kind : kinds)
        if (kind.mimeType == type) return kind.read(*file, *head);
    return unknown;
}

}  // namespace

std::optional<Size> declaredSize(const std::filesystem::path& path) {
    const Told header = told(path);
    if (!header.drawn) return std::nullopt;
    return header.drawn->size;
}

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

// The bytes of the PNG a thumbnailer writes of a picture of this size, at most: its rows with their
// filter bytes, stored as they are where deflate cannot shrink them (photo-like grain), with what
// its blocks and chunks add.
std::uint64_t pngBytes(const Size& size, int bytesPerPixel) {
    const std::uint64_t rows = std::uint64_t(size.height) * (1 + std::uint64_t(size.width) * std::uint64_t(bytesPerPixel));
    return rows + rows / 128 + (std::uint64_t{64} << 10);
}

// What having the thumbnailer draw a picture at `asked` on its longer side holds: in the
// thumbnailer, its canvas at the natural size (three bytes a pixel without alpha, four with), what
// its loader keeps of the file beside it and, where the size asked is smaller, the copy brought to
// it; then in the process that asked, once the thumbnailer has ended, the PNG it handed back and the
// picture read from it (four bytes a pixel).
struct Held {
    std::uint64_t thumbnailer = 0;
    std::uint64_t png = 0;
    std::uint64_t readBack = 0;
};
Held heldAt(const Drawn& drawn, int asked) {
    const int longSide = std::max(drawn.size.width, drawn.size.height);
    Size scaled = drawn.size;
    if (asked < longSide) {
        const auto side = [&](int natural) {
            return static_cast<int>((std::int64_t{natural} * asked + longSide - 1) / longSide);
        };
        scaled = Size{side(drawn.size.width), side(drawn.size.height)};
    }
    Held held;
    held.thumbnailer = canvasBytes(drawn.size, drawn.bytesPerPixel) + drawn.fileBytes;
    if (asked < longSide) held.thumbnailer += canvasBytes(scaled, drawn.bytesPerPixel);
    held.png = pngBytes(scaled, drawn.bytesPerPixel);
    held.readBack = held.png + canvasBytes(scaled, 4);
    return held;
}

// The size the thumbnailer is asked at, the picture's natural size where its header tells it (no
// larger than that picture), and the largest PNG read back. Refused where its header tells that the
// thumbnailer draws nothing of the file (unreadable), or that what it holds would pass what it can
// hold, or what is read back the memory of a whole decode (too large, at once).
struct Asked {
    int maxPixel;
    std::optional<Size> natural;
    std::uintmax_t pngBytes = ThumbnailGenerator::maxThumbnailBytes;
};
Result<Asked, DecodeError> askable(const Told& header, int maxPixel) {
    if (header.tooLarge) return fail(DecodeError::tooLarge);
    if (header.recognised && !header.drawn) return fail(DecodeError::unreadable);
    if (!header.drawn) return Asked{maxPixel, std::nullopt};
    const Drawn& drawn = *header.drawn;
    const int asked = std::min(maxPixel, std::max(drawn.size.width, drawn.size.height));
    const Held held = heldAt(drawn, asked);
    if (held.thumbnailer > maxDrawnCanvasBytes || held.readBack > PlatformImage::maxWholeDecodeBytes)
        return fail(DecodeError::tooLarge);
    return Asked{asked, drawn.size, std::max<std::uintmax_t>(ThumbnailGenerator::maxThumbnailBytes, held.png)};
}

// The system's PNG of a file as asked, its failures as the fallback answers them.
Result<std::vector<std::uint8_t>, DecodeError> systemThumbnail(const std::filesystem::path& path, const Asked& asked,
                                                              ThumbnailGenerator::Options options) {
    options.maxBytes = std::max(options.maxBytes, asked.pngBytes);
    auto png = ThumbnailGenerator::thumbnail(path, asked.maxPixel, options);
    if (png) return std::move(png).value();
    if (png.error().kind == ThumbnailGenerator::ErrorKind::temporaryUnwritable) return fail(DecodeError::temporaryUnwritable);
    // Stopped at its time limit, the thumbnailer says nothing of the file: the picture was too
    // large for it to draw in that time, as the answer says.
    static_assert(ThumbnailGenerator::defaultLimit == std::chrono::seconds(20), "the answer names the thumbnailer's 20 seconds");
    if (png.error().kind == ThumbnailGenerator::ErrorKind::timedOut) return fail(DecodeError::thumbnailerTimedOut);
    return fail(DecodeError::unreadable);
}

}  // namespace

std::optional<std::uint64_t> drawnBytes(const std::filesystem::path& path) {
    const Told header = told(path);
    if (!header.drawn) return std::nullopt;
    const Held held = heldAt(*header.drawn, std::max(header.drawn->size.width, header.drawn->size.height));
    return std::max(held.thumbnailer, held.readBack);
}

Result<PlatformImage::Picture, DecodeError> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                      Ceiling limit,
                                                      const ThumbnailGenerator::Options& options) {
    if (refused) return fail(DecodeError::unreadable);
    const Told header = told(path);
    if (header.drawn) maxPixel = withinNatural(maxPixel, header.drawn->size);
    if (limit == Ceiling::capped && maxPixel > ceiling) {
        // Drawings lose nothing by size: an SVG file is drawn at the full size asked.
        if (ContentType::extensionOf(path) == "svg") {
            if (auto drawn = VectorRender::svg(path, maxPixel)) {
                if (!drawn->hasAlpha() && !PictureInspection::inspect(*drawn).drewAnything)
                    return fail(DecodeError::drewNothing);
                return std::move(*drawn);
            }
        }
        maxPixel = ceiling;
    }
    auto asked = askable(header, maxPixel);
    if (!asked) return fail(asked.error());
    auto png = systemThumbnail(path, *asked, options);
    if (!png) return fail(png.error());
    return readBack(png.value(), asked->maxPixel);
}

Result<std::vector<std::uint8_t>, DecodeError> systemPng(const std::filesystem::path& path, int maxPixel) {
    if (refused) return fail(DecodeError::unreadable);
    auto asked = askable(told(path), maxPixel);
    if (!asked) return fail(asked.error());
    return systemThumbnail(path, *asked, {});
}

Result<PlatformImage::Picture, DecodeError> fromPng(std::span<const std::uint8_t> png, int maxPixel,
                                                    const std::filesystem::path& path) {
    return readBack(png, withinNatural(maxPixel, declaredSize(path)));
}

}  // namespace QuickLookFallback
