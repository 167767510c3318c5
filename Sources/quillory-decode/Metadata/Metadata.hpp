// The summary of a decoded file and its capture moment, read from its property map.
#pragma once
#include "Protocol/DecodeRecords.hpp"
#include "Support/PropertyValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// A local date and time without a zone, as EXIF writes it ("2024:01:01 12:00:00").
struct ExifWallClock {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
    double utcSeconds = 0;  // seconds since 1970 of this clock read as UTC

    // The wall clock of a text, or nothing when the text is no valid date and time: spaces and
    // tabs around it are allowed, a "T" may stand for the middle space, nothing else may differ.
    static std::optional<ExifWallClock> parse(std::string_view text);
};

namespace Metadata {

// Minutes east of UTC of "+hh:mm", "+hhmm", "-hh:mm", "-hhmm" or "Z", at most 14 hours.
std::optional<int> exifOffsetMinutes(std::string_view text);

// The zone of an IPTC time ("hhmmss+hhmm") when it names the same moment as the clock.
std::optional<int> iptcZoneOffsetMinutes(const PropertyMap& iptc, const ExifWallClock& clock);

// The zone of a capture: the EXIF offset, else the IPTC zone, else 0.
int zoneOffsetMinutes(const PropertyMap& exif, const PropertyMap& iptc, const ExifWallClock& clock);

// Seconds since 1970 of the EXIF date of capture in its zone; nothing without a valid one.
std::optional<double> captureDate(const PropertyMap& exif, const PropertyMap& iptc);

// The pixel size of the map as displayed: swapped for the quarter-turn orientations 5 to 8.
std::optional<std::pair<std::int64_t, std::int64_t>> displaySize(const PropertyMap& properties, std::int64_t orientation);

// The summary of a decode answer; width and height are the decoded picture's, used when the map
// gives no size of its own. Never fails.
Summary summarize(const PropertyMap& properties, std::int64_t width, std::int64_t height, const std::string& format);

// The map for the answer's "exif": every key and value as it is.
PropertyMap encodable(const PropertyMap& properties);

}  // namespace Metadata
