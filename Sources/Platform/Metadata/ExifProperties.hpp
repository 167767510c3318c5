// The metadata groups of a file ("{Exif}", "{ExifAux}", "{TIFF}", "{GPS}", "{IPTC}") and its stored
// orientation, read with exiv2 and keyed as the picture layer's property map keys them. Callers
// hand it what MetadataBlocks gathered rather than a file as it came.
#pragma once
#include "Support/PropertyValue.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace ExifProperties {

struct Found {
    PropertyMap groups;                      // only the groups that hold something
    std::optional<std::int64_t> orientation;  // the first image's stored orientation
};

// A clock time as the property map shows it: "08:30:45", or "08:30:45.50" with the seconds in
// hundredths when they have a fraction. Seconds short of 60 that would show as 60.00 are carried
// into the minute ("08:30:59.999" shows "08:31:00.00"), and so on into the hour; at the end of the
// day, which the clock alone cannot pass, they show 59.99. Numbers are shown as they come
// otherwise (a leap second's 60.50 too).
std::string clockText(double hours, double minutes, double seconds);

// Reads the metadata of a whole file held in memory. Never throws; unreadable metadata gives an
// empty result.
Found fromBytes(std::span<const std::uint8_t> bytes);
// Reads a bare EXIF block (a TIFF header first, an "Exif\0\0" prefix allowed), as some
// containers carry it.
Found fromExifBlock(std::span<const std::uint8_t> block);

}  // namespace ExifProperties
