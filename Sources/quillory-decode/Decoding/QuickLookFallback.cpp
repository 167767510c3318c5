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
#include <string_view>

namespace QuickLookFallback {
namespace {

std::atomic<bool> refused{false};

using Bytes = std::span<const std::uint8_t>;

std::optional<Size> sized(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX) return std::nullopt;
    return Size{static_cast<int>(width), static_cast<int>(height)};
}

// A device-independent bitmap's header (a BMP file's after its 14-byte file header, an icon
// entry's at its start): one of the header lengths its versions have, the core form's 16-bit
// sides, else 32-bit ones (a negative height telling rows stored top-down), and one plane.
std::optional<Size> bitmapInfoSize(Bytes info, int heightDivisor) {
    ByteCursor cursor(info, ByteOrder::little);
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
    const std::uint16_t planes = cursor.u16();
    if (!cursor.ok() || planes != 1) return std::nullopt;
    return sized(width, (height < 0 ? -height : height) / heightDivisor);
}

std::optional<Size> bmpSize(Bytes head) {
    if (head.size() < 14 || head[0] != 'B' || head[1] != 'M') return std::nullopt;
    return bitmapInfoSize(head.subspan(14), 1);
}

// The size a PNG's header chunk declares.
std::optional<Size> pngSize(Bytes head) {
    if (!startsWithPNGSignature(head) || head.size() < 24) return std::nullopt;
    const auto width = unsignedAt(head, 16, 4, ByteOrder::big), height = unsignedAt(head, 20, 4, ByteOrder::big);
    if (!width || !height) return std::nullopt;
    return sized(static_cast<std::int64_t>(*width), static_cast<std::int64_t>(*height));
}

// An icon's (or a cursor's) largest entry: each entry by its own picture's header, a PNG's or a
// bitmap's (whose height counts its mask too), else by the directory's bytes (0 meaning 256).
std::optional<Size> iconSize(const Files::BoundedFile& file, Bytes head) {
    ByteCursor cursor(head, ByteOrder::little);
    const std::uint16_t reserved = cursor.u16(), kind = cursor.u16(), count = cursor.u16();
    if (!cursor.ok() || reserved != 0 || (kind != 1 && kind != 2) || count == 0) return std::nullopt;
    std::optional<Size> largest;
    for (std::size_t entry = 0; entry < std::min<std::size_t>(count, maxIconEntries); ++entry) {
        const std::uint8_t width = cursor.u8(), height = cursor.u8();
        cursor.skip(6);
        cursor.u32();  // the entry's byte count
        const std::uint32_t offset = cursor.u32();
        if (!cursor.ok()) return std::nullopt;
        std::optional<Size> size;
        if (auto own = file.readRange(offset, 26)) {
            size = startsWithPNGSignature(*own) ? pngSize(*own) : bitmapInfoSize(*own, 2);
        }
        if (!size) size = Size{width == 0 ? 256 : width, height == 0 ? 256 : height};
        if (!largest || std::int64_t{size->width} * size->height > std::int64_t{largest->width} * largest->height)
            largest = size;
    }
    return largest;
}

// The side of the square picture an Apple icon family's entry of this type holds (its masks and
// records of other kinds hold none).
std::optional<int> iconFamilySide(std::string_view type) {
    struct Kind {
        std::string_view type;
        int side;
    };
    static constexpr Kind kinds[] = {
        {"ICON", 32}, {"ICN#", 32}, {"ics#", 16}, {"ics4", 16}, {"ics8", 16}, {"is32", 16}, {"icl4", 32},
        {"icl8", 32}, {"il32", 32}, {"ich#", 48}, {"ich4", 48}, {"ich8", 48}, {"ih32", 48}, {"it32", 128},
        {"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256}, {"ic09", 512}, {"ic10", 1024},
        {"ic11", 32}, {"ic12", 64}, {"ic13", 256}, {"ic14", 512}};
    for (const Kind& kind : kinds)
        if (kind.type == type) return kind.side;
    return std::nullopt;
}

// An Apple icon family's largest entry: "icns" and the family's length, then entries of a type and
// a length (their 8-byte headers included); a PNG entry by its own header, any other by its type.
std::optional<Size> iconFamilySize(const Files::BoundedFile& file, Bytes head) {
    ByteCursor cursor(head, ByteOrder::big);
    const auto signature = cursor.bytes(4);
    const std::uint64_t length = cursor.u32();
    if (!cursor.ok() || std::string_view(reinterpret_cast<const char*>(signature.data()), 4) != "icns") return std::nullopt;
    const std::uint64_t end = std::min<std::uint64_t>(length, file.size());
    std::optional<Size> largest;
    std::uint64_t offset = 8;
    for (std::size_t entry = 0; entry < maxIconEntries && offset + 8 <= end; ++entry) {
        auto read = file.readRange(offset, 8 + 24);
        if (!read || read->size() < 8) break;
        const Bytes bytes(*read);
        const std::string_view type(reinterpret_cast<const char*>(bytes.data()), 4);
        const auto entryLength = unsignedAt(bytes, 4, 4, ByteOrder::big);
        if (!entryLength || *entryLength < 8) break;
        std::optional<Size> size = pngSize(bytes.subspan(8));
        if (!size)
            if (auto side = iconFamilySide(type)) size = Size{*side, *side};
        if (size && (!largest || std::int64_t{size->width} * size->height > std::int64_t{largest->width} * largest->height))
            largest = size;
        offset += *entryLength;
    }
    return largest;
}

bool isTargaExtension(std::string_view extension) {
    return extension == "tga" || extension == "icb" || extension == "tpic" || extension == "vda" || extension == "vst";
}

// A Targa file has no signature: its 18-byte header is taken for one only where every field it
// has holds a value the format allows.
std::optional<Size> targaSize(Bytes head) {
    ByteCursor cursor(head, ByteOrder::little);
    cursor.u8();  // the length of its identifying text
    const std::uint8_t mapType = cursor.u8(), imageType = cursor.u8();
    cursor.skip(4);
    const std::uint8_t mapEntryBits = cursor.u8();
    cursor.skip(4);
    const std::uint16_t width = cursor.u16(), height = cursor.u16();
    const std::uint8_t bits = cursor.u8();
    if (!cursor.ok() || mapType > 1) return std::nullopt;
    const bool mapped = imageType == 1 || imageType == 9;
    const bool known = mapped || imageType == 2 || imageType == 3 || imageType == 10 || imageType == 11;
    if (!known || (mapped && mapType != 1)) return std::nullopt;
    if (mapType == 1 && mapEntryBits != 15 && mapEntryBits != 16 && mapEntryBits != 24 && mapEntryBits != 32)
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

// An X bitmap: C source whose first definitions are NAME_width and NAME_height, then NAME_bits.
std::optional<Size> xbmSize(Bytes head) {
    TextCursor text(head);
    std::optional<std::int64_t> width, height;
    std::string_view prefix;
    for (const std::string_view side : {std::string_view("_width"), std::string_view("_height")}) {
        if (!text.skipBlanks() || !text.take("#define")) return std::nullopt;
        if (!text.skipBlanks()) return std::nullopt;
        const std::string_view name = text.name();
        if (!name.ends_with(side)) return std::nullopt;
        const std::string_view own = name.substr(0, name.size() - side.size());
        if (side == "_height" && own != prefix) return std::nullopt;
        prefix = own;
        (side == "_width" ? width : height) = text.number();
    }
    if (!width || !height || !text.find(std::string(prefix) + "_bits[")) return std::nullopt;
    return sized(*width, *height);
}

// An X pixmap: "/* XPM */" C source whose first string holds its width, height, colour count and
// characters a pixel; or the "! XPM2" form, whose second line holds them.
std::optional<Size> xpmSize(Bytes head) {
    // Only blanks may come before the mark: "/* XPM */" is the first comment, not any comment.
    const auto first = std::find_if(head.begin(), head.end(),
                                    [](std::uint8_t c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
    TextCursor marked(head.subspan(static_cast<std::size_t>(first - head.begin())));
    if (marked.take("! XPM2")) {
        if (!marked.find("\n")) return std::nullopt;
    } else if (marked.take("/* XPM */")) {
        if (!marked.find("{") || !marked.skipBlanks() || !marked.take("\"")) return std::nullopt;
    } else {
        return std::nullopt;
    }
    const auto width = marked.number(), height = marked.number(), colours = marked.number(), perPixel = marked.number();
    if (!width || !height || !colours || !perPixel || *colours < 1 || *perPixel < 1) return std::nullopt;
    return sized(*width, *height);
}

}  // namespace

std::optional<Size> declaredSize(const std::filesystem::path& path) {
    auto file = Files::BoundedFile::open(path.string(), maxDeclaredHeadBytes);
    if (!file) return std::nullopt;
    auto head = file->readHead(maxDeclaredHeadBytes);
    if (!head) return std::nullopt;
    const Bytes bytes(*head);
    // A Targa header may begin as an icon's does: the name says which it is.
    if (isTargaExtension(ContentType::extensionOf(path))) return targaSize(bytes);
    if (auto size = bmpSize(bytes)) return size;
    if (auto size = iconSize(*file, bytes)) return size;
    if (auto size = iconFamilySize(*file, bytes)) return size;
    if (auto size = xpmSize(bytes)) return size;
    return xbmSize(bytes);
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

}  // namespace

Result<PlatformImage::Picture, DecodeError> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                      Ceiling limit,
                                                      const ThumbnailGenerator::Options& options) {
    if (refused) return fail(DecodeError::unreadable);
    maxPixel = withinNatural(maxPixel, declaredSize(path));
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
    auto png = ThumbnailGenerator::thumbnail(path, withinNatural(maxPixel, declaredSize(path)), {});
    if (!png) return std::nullopt;
    return std::move(png).value();
}

Result<PlatformImage::Picture, DecodeError> fromPng(std::span<const std::uint8_t> png, int maxPixel,
                                                    const std::filesystem::path& path) {
    return readBack(png, withinNatural(maxPixel, declaredSize(path)));
}

}  // namespace QuickLookFallback
