// A small read-only zip reader: the central directory (ZIP64 included), local headers, and entries
// stored or compressed with raw DEFLATE. It trusts no size in the file: every read is bounded.
#pragma once
#include "CatalogPreview/CatalogFileAccess.hpp"
#include "CatalogPreview/CatalogPreview.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ZipEntry {
    std::string name;
    std::uint16_t method = 0;  // 0 stored; anything else is read as raw DEFLATE
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
};

class ZipDirectory {
public:
    // The largest entry read whole, compressed and decompressed alike: it bounds memory.
    static constexpr std::size_t entryLimit = 8'388'608;
    // The most compressed bytes of an entry read for its head lines.
    static constexpr std::size_t headCompressedLimit = 2'097'152;
    // The most decompressed bytes of an entry's head: a stream of few line feeds (or a deflate
    // bomb) stops here instead of filling memory.
    static constexpr std::size_t headLimit = 8'388'608;
    // The most bytes of central directory read: the walk keeps the records within it.
    static constexpr std::size_t directoryLimit = 33'554'432;

    // Reads the central directory of an open archive; archiveDamaged when it has none usable.
    static Result<ZipDirectory, CatalogPreviewError> read(const CatalogFileAccess::Descriptor& file);

    const std::map<std::string, ZipEntry>& entries() const { return entries_; }
    const ZipEntry* entry(const std::string& name) const;
    // Among the entries whose name ends with `suffix`, the one first in byte order.
    const ZipEntry* entryEndingWith(const std::string& suffix) const;

    // The whole entry: nothing when either size is over the limit, the local header is missing,
    // the data cannot be read, or a compressed entry does not decode. A stream that decodes to more
    // than its declared size is cut to it.
    std::optional<std::vector<std::uint8_t>> contents(const ZipEntry& entry) const;

    // The complete lines at the head of an entry, at least `limit` of them when the entry has as
    // many within the caps. The unfinished last piece is always dropped.
    std::vector<std::string> lines(const ZipEntry& entry, std::size_t limit) const;

private:
    explicit ZipDirectory(const CatalogFileAccess::Descriptor& file) : file_(&file) {}
    std::optional<std::uint64_t> dataOffset(const ZipEntry& entry) const;

    const CatalogFileAccess::Descriptor* file_;
    std::map<std::string, ZipEntry> entries_;
};
