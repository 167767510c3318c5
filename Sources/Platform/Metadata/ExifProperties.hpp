// The metadata groups of a file ("{Exif}", "{ExifAux}", "{TIFF}", "{GPS}", "{IPTC}") and its stored
// orientation, read with exiv2 and keyed as the picture layer's property map keys them. Callers
// hand it what MetadataBlocks gathered rather than a file as it came.
#pragma once
#include "Support/PropertyValue.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace ExifProperties {

struct Found {
    PropertyMap groups;                      // only the groups that hold something
    std::optional<std::int64_t> orientation;  // the first image's stored orientation
};

// Reads the metadata of a whole file held in memory. Never throws; unreadable metadata gives an
// empty result.
Found fromBytes(std::span<const std::uint8_t> bytes);
// Reads a bare EXIF block (a TIFF header first, an "Exif\0\0" prefix allowed), as some
// containers carry it.
Found fromExifBlock(std::span<const std::uint8_t> block);

}  // namespace ExifProperties
