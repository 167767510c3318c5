// Our own bounded reader of the box structure of HEIF and AVIF files: which image items a HEIF
// reader lists as the file's top-level images (in libheif's order, the page numbers of the
// loader), the primary item, the nclx colour of items, and the entity groups (stereo pairs).
// libheif 1.15 reports neither entity groups nor, to its users, the transfer curve it ignores.
//
// The file is read with pread (never mapped): box headers one at a time, then the `meta` box
// whole up to maxMetaBytes. Sizes that overflow or run past their parent end the reading; no
// box, however malformed, is read outside the bytes at hand.
#pragma once
#include "Platform/Files/ByteSource.hpp"
#include "Support/FourCharCode.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace PlatformImage::HeifBoxes {

// A `meta` box larger than this is not read: real ones hold a few kilobytes, a grid of many tiles
// some hundreds.
constexpr std::uint64_t maxMetaBytes = 16u << 20;
// At most this many boxes are walked at the top level of a file and in any one container.
constexpr std::size_t maxBoxes = 4096;

constexpr std::uint32_t fourcc(const char (&text)[5]) { return fourCharCode(text); }

// The colour of an nclx `colr` box, with the code points of ITU-T H.273.
struct Colour {
    std::uint16_t primaries = 2;  // 1 BT.709, 9 BT.2020, 12 P3 (D65); 2 unspecified
    std::uint16_t transfer = 2;   // 1/13 standard range, 16 PQ (SMPTE ST 2084), 18 HLG (ARIB STD-B67)
    std::uint16_t matrix = 2;
    bool fullRange = false;
    bool operator==(const Colour&) const = default;
};

// An entity group of the `grpl` box: its type ('ster' for a stereo pair, whose first entity is
// the left view and second the right), its id and its entity (item) ids in order.
struct Group {
    std::uint32_t type = 0;
    std::uint32_t id = 0;
    std::vector<std::uint32_t> entities;
};

// How an item's coded picture is sampled, from its own item type's decoder configuration (`hvcC`
// for `hvc1`, `av1C` for `av01`; any other is ignored, as libheif ignores it): what its decoder's
// planes hold. Where the configuration and the parameter sets it carries (an HEVC sequence
// parameter set, an AV1 sequence header) disagree, the costlier of the two: the decoder follows
// the stream, not the box's fields.
struct Sampling {
    enum class Chroma { monochrome, quarter, half, full };  // 4:0:0, 4:2:0, 4:2:2, 4:4:4
    Chroma chroma = Chroma::quarter;
    int depth = 8;  // bits of its deepest samples (luma's but in odd files)
    // Whether the figures are sure to be what the decoder holds: read from the item type's own
    // configuration, and agreed by the parameter sets it carries.
    bool certain = true;
    bool operator==(const Sampling&) const = default;
};

// A run of bytes of the file that an item's data is made of (`iloc`).
struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// An item's data may be cut into at most this many extents; real ones use one.
constexpr std::size_t maxExtents = 64;

struct Structure {
    std::optional<std::uint32_t> primary;     // the `pitm` item
    std::vector<std::uint32_t> topLevel;      // top-level image items, ascending ids (libheif's order)
    std::map<std::uint32_t, Colour> colours;  // the first nclx colour associated with an item
    // Each `hvc1` and `av01` item's sampling. One whose own configuration is missing or cut short
    // has the costliest its other configurations allow (chroma in full, the deepest samples they
    // state, at least 8 bits), not certain; so has an `hvcC` that carries no sequence parameter
    // set (the item's data then decides). An `av1C` without configuration OBUs is taken at its word.
    std::map<std::uint32_t, Sampling> samplings;
    std::map<std::uint32_t, std::uint32_t> derivedFrom;  // a derived image (dimg) to its first input
    std::vector<Group> groups;                // entity groups, in file order; a malformed grpl gives none
    // Where the file keeps the data of its first `Exif` item, in file offsets (empty when it has
    // none, or keeps it other than in plain extents of the file).
    std::vector<Extent> exif;

    // Where the primary item stands among the top-level images.
    std::optional<std::size_t> primaryPosition() const;
    // Where an item stands among the top-level images.
    std::optional<std::size_t> position(std::uint32_t item) const;
    // The nclx colour of an item, else that of the first input of a derived image (a grid's tile).
    std::optional<Colour> colour(std::uint32_t item) const;
    // The sampling of an item, else that of the first input of a derived image (a grid's tile).
    std::optional<Sampling> sampling(std::uint32_t item) const;
};

// Reads up to `length` bytes at `offset` into `out` (`read(offset, out, length)`); answers how many it read.
using ReadAt = Files::ByteSource;

// The structure of a file of `length` bytes, or nothing when it does not start with `ftyp`, has
// no readable `meta` box, or its `meta` box is malformed.
std::optional<Structure> read(const ReadAt& reader, std::uint64_t length);
std::optional<Structure> read(std::span<const std::uint8_t> bytes);
std::optional<Structure> readFile(const std::filesystem::path& path);

// The structure held in the payload of a `meta` box (after its box header), for tests.
std::optional<Structure> parseMeta(std::span<const std::uint8_t> payload);

}  // namespace PlatformImage::HeifBoxes
