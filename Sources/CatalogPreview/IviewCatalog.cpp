#include "CatalogPreview/IviewCatalog.hpp"

#include "CatalogPreview/CatalogPaths.hpp"
#include "CatalogPreview/ContactSheet.hpp"
#include "CatalogPreview/PICTDecoder.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>

namespace IviewCatalog {

namespace {

using Case = CatalogPreviewError::Case;
using Bytes = std::vector<std::uint8_t>;

// Where a thumbnail's picture length and the picture itself sit inside an item.
constexpr std::uint64_t pictureLengthAt = 1012;
constexpr std::uint64_t pictureAt = 1024;
// Where a picture keeps the length of an embedded JPEG, and the JPEG itself.
constexpr std::size_t jpegLengthAt = 172;
constexpr std::size_t jpegAt = 214;

// An unsigned big-endian number of `width` bytes at `at`; 0 when the bytes are not there.
std::uint64_t number(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    return unsignedAt(bytes, at, width, ByteOrder::big).value_or(0);
}

std::int32_t signed32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(number(bytes, at, 4)));
}

std::string latin1(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

// Up to `count` bytes at an offset; a count below 1 gives nothing.
Bytes bytesAt(const ReadAt& readAt, std::uint64_t offset, std::int64_t count) {
    if (count < 1) return {};
    return readAt.read(offset, static_cast<std::size_t>(count));
}

std::size_t offsetWidth(const std::string& tag) { return tag == "030i" ? 8 : 4; }

// The thumbnail of the item at an offset: its embedded JPEG, or its picture drawn as PNG by the
// deadline.
std::optional<Bytes> thumbnail(const ReadAt& readAt, std::uint64_t fileSize, std::uint64_t item,
                               ProcessorTime::Deadline deadline) {
    if (item < 8 || fileSize < pictureAt || item > fileSize - pictureAt) return std::nullopt;
    Bytes head = bytesAt(readAt, item + pictureLengthAt, 4);
    if (head.size() != 4) return std::nullopt;
    const std::int64_t length = signed32(head, 0);
    if (length < 1 || length > maxPictureBytes) return std::nullopt;
    if (static_cast<std::uint64_t>(length) > fileSize - item - pictureAt) return std::nullopt;
    Bytes picture = bytesAt(readAt, item + pictureAt, length);
    if (picture.size() < static_cast<std::size_t>(length)) return std::nullopt;
    if (auto jpeg = jpegInPict(picture)) return jpeg;
    return rendered(picture, deadline);
}

struct Thumbnails {
    std::vector<std::string> ids;
    std::vector<Bytes> pictures;
};

Result<Thumbnails, CatalogPreviewError> readThumbnails(const ReadAt& readAt, std::uint64_t fileSize,
                                                      const Container& container) {
    const std::size_t width = offsetWidth(container.tag);
    const std::uint64_t recordSize = width + 8;
    Thumbnails thumbnails;
    auto index = container.chunks.find("CELL");
    if (index == container.chunks.end()) {
        if (container.itemCount == 0) return thumbnails;
        return fail(Case::iviewIndexMissing);
    }
    // A 32-bit count times at most 16 cannot overflow 64 bits.
    if (index->second.size != container.itemCount * recordSize)
        return fail(CatalogPreviewError::iviewIndexSize(static_cast<std::int64_t>(index->second.size),
                                                        static_cast<std::int64_t>(container.itemCount)));
    const std::size_t count = std::min<std::size_t>(container.itemCount, CatalogPreview::maxThumbnails);
    if (count == 0) return thumbnails;
    const Bytes records = bytesAt(readAt, index->second.offset, static_cast<std::int64_t>(count * recordSize));
    if (records.size() < count * recordSize) return thumbnails;
    // The thumbnails share one budget of this thread's processor time: each may use an even share
    // of what is left, so a quick one leaves more to those after it and a slow one cannot starve them.
    const auto budget = ProcessorTime::Deadline::after(thumbnailsTime);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * recordSize;
        const std::uint64_t item = number(records, at, width);
        const auto id = static_cast<std::uint32_t>(number(records, at + width, 4));
        const auto share = budget.left() / static_cast<std::int64_t>(count - i);
        if (auto picture = thumbnail(readAt, fileSize, item, ProcessorTime::Deadline::after(share))) {
            thumbnails.ids.push_back(std::to_string(id));
            thumbnails.pictures.push_back(std::move(*picture));
        }
    }
    return thumbnails;
}

// Whether every pixel's red, green and blue equal the first pixel's.
bool isBlank(const PlatformImage::Picture& picture) {
    if (picture.width() <= 0 || picture.height() <= 0) return true;
    const Bytes rgba = PlatformImage::rgba8(picture, PlatformImage::Alpha::straight);
    if (rgba.size() < 4) return false;
    for (std::size_t at = 4; at + 4 <= rgba.size(); at += 4) {
        if (rgba[at] != rgba[0] || rgba[at + 1] != rgba[1] || rgba[at + 2] != rgba[2]) return false;
    }
    return true;
}

}  // namespace

std::optional<Bytes> jpegInPict(std::span<const std::uint8_t> picture) {
    if (picture.size() <= jpegAt) return std::nullopt;
    const std::int32_t length = signed32(picture, jpegLengthAt);
    if (length <= 0 || picture.size() - jpegAt < static_cast<std::size_t>(length)) return std::nullopt;
    if (picture[jpegAt] != 0xFF || picture[jpegAt + 1] != 0xD8) return std::nullopt;
    auto start = picture.begin() + static_cast<std::ptrdiff_t>(jpegAt);
    return Bytes(start, start + length);
}

std::optional<Bytes> rendered(std::span<const std::uint8_t> picture, std::optional<ProcessorTime::Deadline> deadline) {
    auto decoded = PICTDecoder::decodeResource(picture, pictureSide, deadline);
    // A picture not drawn to its end within its share is left out, as a damaged one is.
    if (!decoded || !decoded->drawnToEnd || isBlank(decoded->picture)) return std::nullopt;
    PlatformGraphics::Bitmap bitmap{decoded->picture.width(), decoded->picture.height(),
                                    PlatformImage::rgba8(decoded->picture, PlatformImage::Alpha::premultiplied)};
    return ContactSheet::png(bitmap);
}

Result<Container, CatalogPreviewError> readContainer(const ReadAt& readAt, std::uint64_t fileSize) {
    if (fileSize < 24) return fail(Case::iviewTooShort);
    const Bytes header = bytesAt(readAt, 0, 8);
    if (header.size() < 8) return fail(Case::iviewTooShort);
    Container container;
    container.tag = latin1(std::span(header).subspan(4, 4));
    if (container.tag != "025i" && container.tag != "030i") return fail(Case::notAnIviewCatalog);
    const std::size_t width = offsetWidth(container.tag);
    if (fileSize < width + 20) return fail(Case::iviewTooShort);

    // The trailer: the tag again, then where the chunk chain starts.
    const std::uint64_t trailerAt = fileSize - (width + 4);
    const Bytes trailer = bytesAt(readAt, trailerAt, static_cast<std::int64_t>(width + 4));
    if (trailer.size() < width + 4 || latin1(std::span(trailer).first(4)) != container.tag)
        return fail(Case::iviewTruncated);
    std::uint64_t chunkAt = number(trailer, 4, width);
    if (chunkAt < 8 || chunkAt > trailerAt) return fail(Case::iviewDirectoryOutside);

    // A broken chain ends the walk: the chunks met so far are used.
    for (std::size_t walked = 0; walked < maxChunks; ++walked) {
        if (chunkAt > fileSize - 8) break;
        const Bytes head = bytesAt(readAt, chunkAt, 8);
        if (head.size() < 8) break;
        std::string name = latin1(std::span(head).first(4));
        if (name == container.tag) break;
        const std::uint64_t size = number(head, 4, 4);
        if (size > fileSize - chunkAt - 8) break;
        container.chunks[std::move(name)] = Chunk{chunkAt + 8, size};
        chunkAt += 8 + size;
    }
    container.itemCount = static_cast<std::uint32_t>(number(header, 0, 4));
    return container;
}

Result<CatalogPreview, CatalogPreviewError> read(const ReadAt& readAt, std::uint64_t fileSize, const std::string& name) {
    auto container = readContainer(readAt, fileSize);
    if (!container) return fail(container.error());
    auto thumbnails = readThumbnails(readAt, fileSize, *container);
    if (!thumbnails) return fail(thumbnails.error());
    CatalogPreview preview;
    preview.name = name;
    preview.imageCount = container->itemCount;
    preview.sectionCount = 0;
    preview.thumbIds = std::move(thumbnails->ids);
    preview.thumbnails = std::move(thumbnails->pictures);
    return preview;
}

Result<CatalogPreview, CatalogPreviewError> read(std::span<const std::uint8_t> bytes, const std::string& name) {
    return read(Files::ByteSource(bytes), bytes.size(), name);
}

Result<CatalogPreview, CatalogPreviewError> read(const std::string& path) {
    // No single read is larger than the largest thumbnail picture: the walk asks for no more.
    auto file = Files::BoundedFile::open(path, static_cast<std::uint64_t>(maxPictureBytes));
    if (!file) return fail(Case::notAnIviewCatalog);
    return read(Files::ByteSource(*file), file->size(), CatalogPaths::withoutExtension(CatalogPaths::lastComponent(path)));
}

}  // namespace IviewCatalog
