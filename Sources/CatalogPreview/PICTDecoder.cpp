// Recognising QuickDraw pictures. Files with the 512-byte header of the old file system are the
// usual form; picture resources copied out without it start at offset 0.
#include "CatalogPreview/PICTDecoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace PICTDecoder {

namespace {

constexpr std::string_view pictType = "com.apple.pict";
constexpr std::size_t fileHeaderBytes = 512;

std::int32_t bigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::int16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The picture header at offset p: a frame of 1 to 32767 pixels each way, then the version 1
// opcode (with a size word that fits the file) or the version 2 opcode and header opcode.
bool headerAt(std::span<const std::uint8_t> head, std::uint64_t totalLength, std::size_t p) {
    if (head.size() < p + 12) return false;
    std::int32_t top = bigEndian16(head, p + 2), left = bigEndian16(head, p + 4);
    std::int32_t bottom = bigEndian16(head, p + 6), right = bigEndian16(head, p + 8);
    std::int32_t height = bottom - top, width = right - left;
    if (height < 1 || height > 32767 || width < 1 || width > 32767) return false;
    if (head[p + 10] == 0x11 && head[p + 11] == 0x01) {
        std::uint32_t size = (std::uint32_t{head[p]} << 8) | head[p + 1];
        return size >= 12 && totalLength >= p && size <= totalLength - p;
    }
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
    // The system would read the path only up to a NUL: another file than the one named.
    if (path.native().find('\0') != std::string::npos) return false;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return false;
    std::uint8_t buffer[signatureBytes];
    std::size_t filled = 0;
    bool readFailed = false;
    while (filled < sizeof buffer) {
        ssize_t got = ::pread(descriptor, buffer + filled, sizeof buffer - filled, static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) readFailed = true;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bool measured = ::fstat(descriptor, &status) == 0;
    ::close(descriptor);
    if (readFailed || !measured) return false;

    std::span<const std::uint8_t> head(buffer, filled);
    if (!signature(head, static_cast<std::uint64_t>(status.st_size))) return false;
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
    // A file's content type comes from its extension, as macOS's file types name it.
    if (auto type = ContentType::forExtension(extension)) {
        if (type->conforms(pictType)) return true;
        if (isUntyped(*type)) return hasSignature(path);
        return false;
    }
    if (extension == "pict" || extension == "pct") return true;
    return extension.empty() && hasSignature(path);
}

Result<Decoded, DecodeError> decode(const std::filesystem::path&, int, Enlarge) { return fail(DecodeError::noImage); }

}  // namespace PICTDecoder
