// The few byte ranges of a picture file that hold its EXIF and IPTC metadata, found by walking the
// file's own structure with ranged reads, so that metadata is read without reading the whole file
// and without handing exiv2 anything else (no XMP packet, whose parser is quadratic, and no
// container it would parse as a movie). The same walks tell the picture loaders whether a file's
// segments and chunks hold together.
#pragma once
#include "Platform/Files/ByteSource.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace MetadataBlocks {

// The file's bytes, read at an offset: `read(offset, out, length)` answers how many it read.
using ReadAt = Files::ByteSource;

// A run of bytes of the file.
struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const Range&) const = default;
};

// A JPEG marker segment, a PNG chunk or an EXIF item larger than this is not read: EXIF blocks are
// a few tens of kilobytes, and their parser holds the whole block.
constexpr std::size_t maxBlockBytes = 1 << 20;
// At most this many JPEG segments or PNG and WebP chunks are walked before the metadata is given up.
constexpr std::size_t maxSegments = 65536;
// At most this much is gathered for exiv2 from one file.
constexpr std::size_t maxGatheredBytes = 4 << 20;

// The frame header of a JPEG (its SOF segment).
struct JpegFrame {
    std::uint8_t marker = 0;  // 0xC0 to 0xCF
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The 8 x 8 blocks of all components together, padded to whole blocks as the decoder stores them.
    std::uint64_t blocks = 0;

    bool isProgressive() const { return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE; }
    bool isArithmetic() const { return marker >= 0xC9; }
};

// What was found. `container` is a small file of the same format that holds only the metadata
// segments (a JPEG of SOI, its EXIF and Photoshop segments and EOI; a PNG of its header and its
// raw-profile and eXIf chunks), for exiv2's own reader of that format; `exifBlock` is a bare EXIF
// block (a TIFF header first) for formats that keep one.
struct Blocks {
    std::vector<std::uint8_t> container;
    std::vector<std::uint8_t> exifBlock;
    std::optional<JpegFrame> frame;
};

// Each walks the file of `length` bytes from its start; nothing when it is not of that format.
// A segment or chunk that runs past the end, or past its cap, ends the walk with what was found.
std::optional<Blocks> jpeg(const ReadAt& read, std::uint64_t length);
std::optional<Blocks> png(const ReadAt& read, std::uint64_t length);
std::optional<Blocks> webp(const ReadAt& read, std::uint64_t length);
// The EXIF item of a HEIF or AVIF file, from the extents its item location gives it.
std::optional<Blocks> heif(const ReadAt& read, std::uint64_t length, std::span<const Range> exifExtents);

}  // namespace MetadataBlocks

namespace MetadataBlocks {

// At most this many entries of a TIFF directory are looked at.
constexpr std::size_t maxTiffEntries = 4096;

// Where the first directory of a TIFF-structured file (TIFF, and the camera raws built on it)
// holds XMP entries (tag 700): the offsets of their tag numbers. exiv2 reads such a file (all but
// its pixel data) as one block, since its directories may point anywhere in it; the caller hides
// these entries from it, so that a packet of any size never reaches exiv2's XMP parser.
std::vector<std::size_t> tiffXmpEntries(std::span<const std::uint8_t> bytes);

// At most this many directories of a TIFF-structured file are walked (or waiting to be), and at
// most this many strips or tiles, directories and out-of-line values are noted, before the walk
// gives up.
constexpr std::size_t maxTiffDirectories = 256;
constexpr std::size_t maxTiffRanges = 1 << 20;
// At most this much is read for the offsets and byte counts of strips, tiles and sub-directories.
constexpr std::uint64_t maxTiffValueBytes = 16 << 20;

// The ranges of a TIFF-structured file (a classic TIFF header, whatever its magic number: TIFF and
// the camera raws built on it) that exiv2's reader may look at: the whole file but the strips and
// tiles of the images its directories and their sub-directories describe, and within those every
// directory and out-of-line value still. The pixel data is most of such a file and exiv2 never
// reads it for metadata. In file order, none overlapping; nothing when the file starts otherwise or
// the walk gives up (the file is then read whole).
std::optional<std::vector<Range>> tiffRanges(const ReadAt& read, std::uint64_t length);
// The same for a Photoshop file: its header, colour data and image resources, which exiv2 reads;
// the data of its XMP resources, and the layers and pixels after the resources, are left out.
// Nothing when it is not one.
std::optional<std::vector<Range>> photoshopRanges(const ReadAt& read, std::uint64_t length);

// Anonymous memory of a file's size holding the file's bytes in the given ranges at their own
// offsets, so that a parser that follows offsets finds them where the file has them. The bytes
// between read as zeros and take no memory. Nothing when the memory cannot be had.
class SparseCopy {
public:
    static std::optional<SparseCopy> make(const ReadAt& read, std::uint64_t length, std::span<const Range> ranges);
    SparseCopy(SparseCopy&& other) noexcept;
    SparseCopy& operator=(SparseCopy&&) = delete;
    ~SparseCopy();
    std::span<std::uint8_t> bytes() const { return {data_, size_}; }

private:
    SparseCopy(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Whether a JPEG, PNG, WebP or TIFF file holds together: every JPEG segment up to the scan, every
// PNG chunk up to IEND, every WebP chunk within the RIFF size and the file, every TIFF directory,
// out-of-line value, strip and tile within the file, each walk within the caps above. False for a
// file that does not, and for any other format. A library that trusts such lengths is handed only
// files that pass.
bool holdsTogether(const ReadAt& read, std::uint64_t length);

// Whether every chunk of a PNG before its first IDAT lies within the file (true for any other
// data, and for a file that ends between chunks). The PNG loader sets aside a chunk's declared
// length before it reads a byte of it, so a 151-byte file whose text chunk claims 2 GB would cost
// seconds and gigabytes only to fail at the file's end.
bool pngHeaderChunksFit(const ReadAt& read, std::uint64_t length);

}  // namespace MetadataBlocks
