// XMP sidecars: read into the fields a picture gains from them and the marks (rating, reject,
// label) the host shows, and merged over a decoded picture's property map.
#pragma once
#include "Protocol/DecodeRecords.hpp"
#include "Support/PropertyValue.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Sidecar {

// Files are refused above this size before anything is read: it bounds the memory of a request.
constexpr std::uint64_t maxSidecarBytes = 32u * 1024 * 1024;
// Texts are cut to this many characters (grapheme clusters), list entries to the second number.
constexpr std::size_t maxTextCharacters = 32768;
constexpr std::size_t maxEntryCharacters = 1024;
// The most entries read from each list; hierarchical keywords are read up to the first number and
// give at most the second number of leaves.
constexpr std::size_t maxCreators = 100;
constexpr std::size_t maxKeywords = 1000;
constexpr std::size_t maxHierarchicalKeywords = 10000;
constexpr std::size_t maxLeaves = 1000;
constexpr std::size_t maxColorLabels = 16;

// A capture time: an EXIF wall clock "YYYY:MM:DD hh:mm:ss" and, when the sidecar gave one, its
// zone as "+hh:mm" or "-hh:mm".
struct Capture {
    std::string clock;
    std::optional<std::string> offset;
    bool operator==(const Capture&) const = default;
};

// Degrees are never negative: the hemisphere is in the reference letter.
struct Location {
    double latitude = 0;
    std::string latitudeRef;  // "N" or "S"
    double longitude = 0;
    std::string longitudeRef;  // "E" or "W"
};

// What a sidecar says about its picture; a field is absent when the sidecar does not give it in a
// usable form, and lists are never empty.
struct Fields {
    std::optional<std::string> caption;
    std::optional<std::string> title;
    std::optional<std::string> headline;
    std::optional<std::vector<std::string>> creators;
    std::optional<std::string> credit;
    std::optional<std::string> rights;
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::string> city;
    std::optional<std::string> state;
    std::optional<std::string> country;
    std::optional<std::string> usageTerms;
    std::optional<std::string> sublocation;
    std::optional<Capture> capture;
    std::optional<Location> location;
    std::optional<std::int64_t> orientation;  // 1 to 8
};

struct Parsed {
    Fields fields;
    SidecarMarks marks;
};

enum class ErrorKind {
    notAbsolute,
    unreadable,  // detail: the system's text for the failure
    notRegularFile,
    tooLarge,
    notXMP,
};

struct Error {
    ErrorKind kind;
    std::string detail;
    // The text the host receives in "sidecar" "error".
    std::string description() const;
};

// A read sidecar, or the message (an Error's description) saying why it could not be read.
using Outcome = std::variant<Parsed, std::string>;

// Reads the sidecar at an absolute path, following symbolic links, holding it open only for the
// read. A failure never fails the decode: its message is reported beside the picture. Never throws.
Outcome read(const std::filesystem::path& path);

// The fields and marks of a sidecar's bytes, or nothing when they are not an XMP packet. Inside a
// packet nothing fails: a property that is missing, malformed or out of range leaves its field
// absent and spoils no other.
std::optional<Parsed> parse(std::span<const std::uint8_t> bytes);

// The property map with the fields written over it: captions, credits and keywords into "{IPTC}",
// the capture time into "{Exif}", the location into "{GPS}", and, when writeOrientation is true,
// the orientation at the top level and into "{TIFF}" (for still pictures, photo spheres and
// 360-degree frames; not for legacy pictures, movies and panoramas). A group that is not a map is
// replaced; a field the sidecar does not give never removes a value of the file, except that a
// zone offset is dropped with the clock it belonged to. No group is created for nothing.
PropertyMap merge(const Fields& fields, PropertyMap properties, bool writeOrientation);

// The pure steps of parsing, for texts as XMP holds them.

// An XMP date ("2021-07-04T18:30:15.250+02:00", "2021-07-04T18:30") or an EXIF date
// ("2021:07:04 18:30:15") as a capture; nothing for a date without a time, an invalid calendar
// date, or a malformed zone.
std::optional<Capture> capture(std::string_view text);

struct Coordinate {
    double degrees = 0;
    char ref = 0;  // upper case
};
// An XMP GPS coordinate ("48,51.4N", "48,51,24S"); `refs` holds the two admitted letters in upper
// case and `limit` the largest degrees.
std::optional<Coordinate> coordinate(std::string_view text, double limit, std::string_view refs);

// A whole number from 1 to 8.
std::optional<std::int64_t> orientation(std::string_view text);

// A whole decimal number, or a floating-point text that is whole and below 1000 in magnitude.
std::optional<std::int64_t> integral(std::string_view text);

}  // namespace Sidecar
