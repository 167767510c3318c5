// Recognising QuickDraw pictures. Files with the 512-byte header of the old file system are the
// usual form; picture resources copied out without it start at offset 0.
#include "CatalogPreview/PICTDecoder.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <vector>

namespace PICTDecoder {

namespace {

constexpr std::string_view pictType = "com.apple.pict";
constexpr std::size_t fileHeaderBytes = 512;

// The picture header at offset p: a frame of 1 to 32767 pixels each way, then the version 1
// opcode (with a size word that fits the file) or the version 2 opcode and header opcode.
bool headerAt(std::span<const std::uint8_t> head, std::uint64_t totalLength, std::size_t p) {
    if (head.size() < p + 12) return false;
    ByteCursor cursor(head.subspan(p));
    const std::uint32_t size = cursor.u16();
    const std::int32_t top = cursor.i16(), left = cursor.i16();
    const std::int32_t bottom = cursor.i16(), right = cursor.i16();
    std::int32_t height = bottom - top, width = right - left;
    if (height < 1 || height > 32767 || width < 1 || width > 32767) return false;
    if (head[p + 10] == 0x11 && head[p + 11] == 0x01) return size >= 12 && totalLength >= p && size <= totalLength - p;
    if (head.size() < p + 18) return false;
    static constexpr std::uint8_t version2[] = {0x00, 0x11, 0x02, 0xFF, 0x0C, 0x00, 0xFF};
    return std::equal(std::begin(version2), std::end(version2), head.begin() + static_cast<std::ptrdiff_t>(p + 10)) &&
           (head[p + 17] == 0xFE || head[p + 17] == 0xFF);
}

}  // namespace

bool signature(std::span<const std::uint8_t> head, std::uint64_t totalLength) {
    return headerAt(head, totalLength, fileHeaderBytes) || headerAt(head, totalLength, 0);
}

bool isUntyped(const ContentType::Type& type) {
    return type.dynamic || type.identifier == "public.data" || type.identifier == "public.unix-executable";
}

bool hasSignature(const std::filesystem::path& path) {
    // A NUL in the path is refused: the system would read the path only up to it, another file
    // than the one named.
    auto file = Files::BoundedFile::open(path.string(), signatureBytes);
    if (!file) return false;
    auto read = file->readHead(signatureBytes);
    if (!read) return false;
    const std::vector<std::uint8_t>& bytes = *read;
    const std::uint64_t totalLength = file->size();

    std::span<const std::uint8_t> head(bytes);
    if (!signature(head, totalLength)) return false;
    // Bytes that another picture format claims are that format, whatever their header says; bytes
    // no format claims count in favour of the picture.
    auto sniffed = ContentType::sniff(head.first(std::min(head.size(), ContentType::sniffLength)),
                                      ContentType::extensionOf(path));
    return !sniffed || *sniffed == pictType;
}

bool handles(const std::filesystem::path& path) {
    std::string extension = ContentType::extensionOf(path);
    if (std::find(contentCheckedExtensions.begin(), contentCheckedExtensions.end(), extension) !=
        contentCheckedExtensions.end())
        return hasSignature(path);
    // A file's content type comes from its extension, as the platform's file types name it.
    if (auto type = ContentType::forExtension(extension)) {
        if (type->conforms(pictType)) return true;
        if (isUntyped(*type)) return hasSignature(path);
        return false;
    }
    if (extension == "pict" || extension == "pct") return true;
    return extension.empty() && hasSignature(path);
}

Result<Decoded, DecodeError> decode(const std::filesystem::path&, int, bool) { return fail(DecodeError::noImage); }

}  // namespace PICTDecoder
