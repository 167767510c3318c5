// The metadata walk of picture files: JPEG segments, PNG and WebP chunks, a HEIF file's EXIF item,
// and the ranges of TIFF-structured and Photoshop files that metadata may be read from, all with
// ranged reads of the input.
#include "Platform/Image/HeifBoxes.hpp"
#include "Platform/Metadata/MetadataBlocks.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

using namespace PlatformImage;

namespace {

// What the exiv2 side relies on: blocks within their caps, and ranges in file order, inside the
// file, none overlapping.
void check(const std::optional<MetadataBlocks::Blocks>& blocks) {
    if (!blocks) return;
    if (blocks->container.size() > MetadataBlocks::maxGatheredBytes + (1 << 16) ||
        blocks->exifBlock.size() > MetadataBlocks::maxBlockBytes)
        std::abort();
}

void check(const std::optional<std::vector<MetadataBlocks::Range>>& ranges, std::uint64_t length,
           const MetadataBlocks::ReadAt& read) {
    if (!ranges) return;
    std::uint64_t end = 0;
    for (const auto& range : *ranges) {
        if (range.offset < end || range.offset > length || range.length > length - range.offset) std::abort();
        end = range.offset + range.length;
    }
    if (auto copy = MetadataBlocks::SparseCopy::make(read, length, *ranges)) {
        if (copy->bytes().size() != length) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MetadataBlocks::ReadAt read(std::span<const std::uint8_t>(data, size));
    check(MetadataBlocks::jpeg(read, size));
    check(MetadataBlocks::png(read, size));
    check(MetadataBlocks::webp(read, size));
    if (auto structure = HeifBoxes::read(read, size)) {
        std::vector<MetadataBlocks::Range> exif;
        for (const HeifBoxes::Extent& extent : structure->exif) exif.push_back({extent.offset, extent.length});
        check(MetadataBlocks::heif(read, size, exif));
    }
    const std::span<const std::uint8_t> bytes(data, size);
    for (std::size_t at : MetadataBlocks::tiffXmpEntries(bytes))
        if (at > size || size - at < 2) std::abort();
    check(MetadataBlocks::tiffRanges(read, size), size, read);
    check(MetadataBlocks::photoshopRanges(read, size), size, read);
    return 0;
}
