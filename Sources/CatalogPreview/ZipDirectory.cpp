/*
 * Reads a zip archive from an open descriptor. read() finds the end-of-central-directory record in
 * the file's last 64 KiB or so, follows the ZIP64 locator when a count or offset field is
 * saturated, and walks the central directory into a map of entries keyed by name. entry() and
 * entryEndingWith() look entries up in that map. contents() and lines() go through dataOffset(),
 * which reads the entry's local header again on every call. The directory keeps a pointer to the
 * descriptor, so the descriptor must outlive it.
 */
#include "CatalogPreview/ZipDirectory.hpp"

#include "CatalogPreview/CatalogBundle.hpp"
#include "Platform/Compression/Compression.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <span>

namespace {

constexpr std::uint32_t endSignature = 0x06054B50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064B50;
constexpr std::uint32_t zip64EndSignature = 0x06064B50;
constexpr std::uint32_t centralSignature = 0x02014B50;
constexpr std::uint32_t localSignature = 0x04034B50;
constexpr std::uint16_t zip64ExtraId = 0x0001;
constexpr std::uint32_t wide32 = 0xFFFFFFFF;

// 22 is the length of an end record with an empty comment. The tail window adds the longest
// comment the 16-bit length allows.
constexpr std::size_t smallestArchive = 22;
constexpr std::size_t tailWindow = 22 + 65'535;
constexpr std::size_t zip64EndLength = 56;
constexpr std::size_t centralHeaderLength = 46;
constexpr std::size_t localHeaderLength = 30;
// Decompressed bytes asked of the inflater per step when reading an entry's head lines.
constexpr std::size_t inflateStep = 65'536;

using Bytes = std::span<const std::uint8_t>;

// A little-endian number at `at`; 0 when any of its bytes lies outside.
std::uint64_t number(Bytes bytes, std::size_t at, std::size_t width) {
    // A field that runs past the bytes reads as 0, so a truncated header fails the signature or
    // size checks that follow instead of reading out of range.
    return unsignedAt(bytes, at, width, ByteOrder::little).value_or(0);
}
std::uint16_t u16(Bytes bytes, std::size_t at) { return static_cast<std::uint16_t>(number(bytes, at, 2)); }
std::uint32_t u32(Bytes bytes, std::size_t at) { return static_cast<std::uint32_t>(number(bytes, at, 4)); }
std::uint64_t u64(Bytes bytes, std::size_t at) { return number(bytes, at, 8); }

// The greatest offset at which a 32-bit signature stands.
std::optional<std::size_t> lastSignature(Bytes bytes, std::uint32_t signature) {
    if (bytes.size() < 4) return std::nullopt;
    // The scan runs backwards from the last offset where four bytes fit, and `at-- > 0` still
    // checks offset 0. The occurrence nearest the end wins.
    for (std::size_t at = bytes.size() - 4 + 1; at-- > 0;)
        if (u32(bytes, at) == signature) return at;
    return std::nullopt;
}

std::optional<std::string> utf8Name(Bytes bytes) {
    std::string name(bytes.begin(), bytes.end());
    // A name that is not valid UTF-8 gives nothing, and read() then skips the record.
    if (!CatalogFileAccess::isUTF8(name)) return std::nullopt;
    return name;
}

// Reads the ZIP64 sizes and offset that the 32-bit fields leave to the extra field.
void applyZip64Extra(ZipEntry& entry, Bytes extra, std::uint32_t compressed, std::uint32_t uncompressed, std::uint32_t offset) {
    std::size_t at = 0;
    // `at` never exceeds the size here, because the check after each block ends the walk once a
    // block's declared size runs past the end. So the subtraction cannot wrap.
    while (extra.size() - at >= 4) {
        std::uint16_t id = u16(extra, at);
        std::uint16_t size = u16(extra, at + 2);
        if (id == zip64ExtraId) {
            std::size_t field = at + 4;
            // Only a field whose 32-bit value is 0xFFFFFFFF takes 8 bytes, in the ZIP64 order:
            // uncompressed, compressed, offset. If too few bytes remain, the 32-bit value stays,
            // and so do all the later fields, because `field` does not move.
            auto take = [&](std::uint32_t narrow, std::uint64_t& wide) {
                if (narrow != wide32 || field > extra.size() || extra.size() - field < 8) return;
                wide = u64(extra, field);
                field += 8;
            };
            take(uncompressed, entry.uncompressedSize);
            take(compressed, entry.compressedSize);
            take(offset, entry.localHeaderOffset);
            // Only the first ZIP64 block is used.
            return;
        }
        at += 4 + std::size_t{size};
        if (at > extra.size()) return;
    }
}

}  // namespace

Result<ZipDirectory, CatalogPreviewError> ZipDirectory::read(const CatalogFileAccess::Descriptor& file) {
    const CatalogPreviewError damaged(CatalogPreviewError::Case::archiveDamaged);
    auto size = CatalogFileAccess::fileSize(file);
    if (!size || *size < smallestArchive) return fail(damaged);

    // A file smaller than the window is read whole.
    std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(*size, tailWindow));
    auto tail = CatalogFileAccess::readAt(file, *size - window, window);
    if (!tail || tail->size() < smallestArchive) return fail(damaged);
    auto end = lastSignature(*tail, endSignature);
    if (!end) return fail(damaged);

    // These are the total entry count at offset 10 and the directory offset at 16 of the end
    // record.
    std::uint64_t count = u16(*tail, *end + 10);
    std::uint64_t directoryOffset = u32(*tail, *end + 16);
    // The locator's offset 8 gives the position of the ZIP64 end record, whose offsets 32 and 48
    // give the 64-bit count and directory offset.
    if (count == 0xFFFF || directoryOffset == wide32) {
        auto locator = lastSignature(*tail, zip64LocatorSignature);
        if (!locator) return fail(damaged);
        auto record = CatalogFileAccess::readAt(file, u64(*tail, *locator + 8), zip64EndLength);
        if (!record || record->size() < zip64EndLength || u32(*record, 0) != zip64EndSignature) return fail(damaged);
        count = u64(*record, 32);
        directoryOffset = u64(*record, 48);
    }
    // A zero count, or a directory that starts at or past the end of the file, is damage.
    if (directoryOffset >= *size || count == 0) return fail(damaged);

    // At most directoryLimit bytes are read. Records past that cap are cut off by the walk's
    // length checks below.
    std::size_t directoryLength = static_cast<std::size_t>(std::min<std::uint64_t>(*size - directoryOffset, directoryLimit));
    auto directoryBytes = CatalogFileAccess::readAt(file, directoryOffset, directoryLength);
    if (!directoryBytes) return fail(damaged);
    Bytes directory = *directoryBytes;

    ZipDirectory zip(file);
    std::size_t at = 0;
    for (std::uint64_t record = 0; record < count; ++record) {
        // The count is only an upper bound. The walk ends at the first record that is short or has
        // the wrong signature, and keeps the entries read so far.
        if (directory.size() - at < centralHeaderLength || u32(directory, at) != centralSignature) break;
        std::size_t nameLength = u16(directory, at + 28);
        std::size_t extraLength = u16(directory, at + 30);
        std::size_t commentLength = u16(directory, at + 32);
        // The whole record, with its name, extra and comment, must fit in what remains, or the
        // walk ends.
        std::size_t recordLength = centralHeaderLength + nameLength + extraLength + commentLength;
        if (directory.size() - at < recordLength) break;

        ZipEntry entry;
        std::uint32_t compressed = u32(directory, at + 20);
        std::uint32_t uncompressed = u32(directory, at + 24);
        std::uint32_t offset = u32(directory, at + 42);
        entry.method = u16(directory, at + 10);
        entry.compressedSize = compressed;
        entry.uncompressedSize = uncompressed;
        entry.localHeaderOffset = offset;
        // The extra field is read only when one of the three 32-bit fields is saturated.
        if (compressed == wide32 || uncompressed == wide32 || offset == wide32)
            applyZip64Extra(entry, directory.subspan(at + centralHeaderLength + nameLength, extraLength), compressed, uncompressed, offset);
        // A record with an empty or non-UTF-8 name is skipped, but the walk goes on past it. A
        // name seen twice keeps its later record.
        if (auto name = utf8Name(directory.subspan(at + centralHeaderLength, nameLength)); name && !name->empty()) {
            entry.name = *name;
            zip.entries_[entry.name] = std::move(entry);
        }
        at += recordLength;
    }
    // An archive that yields no named entry is treated as damaged, like one with no directory.
    if (zip.entries_.empty()) return fail(damaged);
    return zip;
}

const ZipEntry* ZipDirectory::entry(const std::string& name) const {
    auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second;
}

const ZipEntry* ZipDirectory::entryEndingWith(const std::string& suffix) const {
    // The map is in byte order, so the first match is the one wanted.
    for (const auto& [name, entry] : entries_)
        if (name.ends_with(suffix)) return &entry;
    return nullptr;
}

std::optional<std::uint64_t> ZipDirectory::dataOffset(const ZipEntry& entry) const {
    auto header = CatalogFileAccess::readAt(*file_, entry.localHeaderOffset, localHeaderLength);
    if (!header || header->size() != localHeaderLength || u32(*header, 0) != localSignature) return std::nullopt;
    // Offsets 26 and 28 of the local header hold its own name and extra lengths. These can differ
    // from the central directory's, so the data offset uses the local ones.
    std::uint64_t skipped = localHeaderLength + std::uint64_t{u16(*header, 26)} + u16(*header, 28);
    // The header was read, so its offset is addressable; only the sum can still overflow.
    if (entry.localHeaderOffset > UINT64_MAX - skipped) return std::nullopt;
    return entry.localHeaderOffset + skipped;
}

std::optional<std::vector<std::uint8_t>> ZipDirectory::contents(const ZipEntry& entry) const {
    // Both sizes are checked before anything is read, which also makes the cast to size_t below
    // lossless.
    if (entry.compressedSize > entryLimit || entry.uncompressedSize > entryLimit) return std::nullopt;
    auto offset = dataOffset(entry);
    if (!offset) return std::nullopt;
    auto data = CatalogFileAccess::readAt(*file_, *offset, static_cast<std::size_t>(entry.compressedSize));
    if (!data) return std::nullopt;
    if (entry.method == 0) return data;
    // The declared uncompressed size is passed to the decoder as the length of the result.
    return PlatformCompression::inflateRaw(*data, static_cast<std::size_t>(entry.uncompressedSize));
}

std::vector<std::string> ZipDirectory::lines(const ZipEntry& entry, std::size_t limit) const {
    auto offset = dataOffset(entry);
    // An entry with no compressed bytes has no lines.
    if (!offset || entry.compressedSize == 0) return {};
    // Only the first headCompressedLimit compressed bytes are read. A longer entry's inflate stops
    // when that input runs out.
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(entry.compressedSize, headCompressedLimit));
    auto data = CatalogFileAccess::readAt(*file_, *offset, length);
    if (!data) return {};

    std::vector<std::uint8_t> head;
    if (entry.method == 0) {
        head = std::move(*data);
    } else {
        auto inflater = PlatformCompression::RawInflater::create(*data);
        if (!inflater) return {};
        std::size_t feeds = 0;
        // Each step grows the head by at most inflateStep and never past headLimit. `feeds` counts
        // the line feeds the step added. The loop ends when the stream stops asking for more, a
        // step adds nothing, or more than `limit` line feeds have been seen.
        while (head.size() < headLimit) {
            std::size_t before = head.size();
            auto state = inflater->step(head, std::min(inflateStep, headLimit - head.size()));
            feeds += static_cast<std::size_t>(std::count(head.begin() + static_cast<std::ptrdiff_t>(before), head.end(), '\n'));
            if (state != PlatformCompression::RawInflater::State::more || head.size() == before || feeds > limit) break;
        }
    }
    // Whatever follows the last line feed is unfinished or empty; it is never used.
    return CatalogBundle::headLines(head, CatalogBundle::HeadEnd::cut);
}
