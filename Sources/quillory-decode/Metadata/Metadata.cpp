/*
 * Turns a decoded picture's property map into its Summary: orientation, displayed size, format,
 * capture moment, camera and lens. The capture moment comes from the EXIF DateTimeOriginal text,
 * which ExifWallClock::parse turns into seconds since 1970 read as UTC. That value is then shifted
 * by the zone from zoneOffsetMinutes, which tries the EXIF offset text first and then an IPTC time
 * that must name the same wall clock. Groups such as "{Exif}" and "{TIFF}" are looked up through
 * group, which hands back a shared empty map when a group is missing or not a map, so later
 * lookups simply find nothing.
 */
#include "Metadata/Metadata.hpp"

#include <cctype>
#include <cmath>

namespace {

// Only spaces and tabs are stripped; other white space, such as a line break, stays and makes the
// fixed-length checks below fail.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// True only when all `count` characters from `from` are ASCII digits; a range that runs past the
// end counts as false.
bool digits(std::string_view text, std::size_t from, std::size_t count) {
    if (from + count > text.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Callers check the same range with digits first, and at most four digits are read at a time, so
// the value stays small.
int number(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

bool isLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(std::int64_t year, std::int64_t month) {
    // Indexed by month - 1, so month must already lie within 1 to 12; parse checks that before
    // calling.
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years are counted from March so the leap day falls last. For 1970-01-01, year becomes 1969,
    // era 4, yearOfEra 369 and dayOfYear (153 * 10 + 2) / 5 = 306. dayOfEra is then 369 * 365 + 92
    // - 3 + 306 = 135080, and 4 * 146097 + 135080 is 719468, which the last line subtracts to give
    // 0.
    year -= month <= 2;
    // Rounds toward minus infinity for negative years, so each era covers 400 whole years of
    // 146097 days.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Returns a reference either into `properties` or to a function-local static empty map, so the
// result is never null and lives as long as `properties`.
const PropertyMap& group(const PropertyMap& properties, const char* key) {
    static const PropertyMap empty;
    auto found = properties.find(key);
    if (found == properties.end()) return empty;
    if (auto map = found->second.as<PropertyMap>()) return *map;
    return empty;
}

// Null when the key is missing or its value is not a string.
const std::string* text(const PropertyMap& map, const char* key) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : found->second.as<std::string>();
}

// A number of the map read as a whole number; nothing for other kinds or non-finite values.
std::optional<std::int64_t> whole(const PropertyMap& map, const char* key) {
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    // Integers pass through unchanged. A finite double below 9e18 in magnitude is cut toward zero,
    // so 640.9 gives 640; larger ones give nothing instead of an out-of-range conversion.
    if (auto integer = found->second.as<std::int64_t>()) return *integer;
    if (auto real = found->second.as<double>(); real && std::isfinite(*real) && std::fabs(*real) < 9e18)
        return static_cast<std::int64_t>(*real);
    return std::nullopt;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// compare clamps the count to the text's length, so a text shorter than the prefix compares
// unequal and gives false.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::optional<ExifWallClock> ExifWallClock::parse(std::string_view raw) {
    std::string_view text = trimmed(raw);
    // Exactly 19 characters after trimming, as in "2024:01:01 12:00:00"; a fraction of a second or
    // a zone makes the text invalid.
    if (text.size() != 19) return std::nullopt;
    if (text[4] != ':' || text[7] != ':' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (!digits(text, 0, 4) || !digits(text, 5, 2) || !digits(text, 8, 2) || !digits(text, 11, 2) ||
        !digits(text, 14, 2) || !digits(text, 17, 2))
        return std::nullopt;
    ExifWallClock clock;
    clock.year = number(text, 0, 4), clock.month = number(text, 5, 2), clock.day = number(text, 8, 2);
    clock.hour = number(text, 11, 2), clock.minute = number(text, 14, 2), clock.second = number(text, 17, 2);
    // Years 0000 to 0099 are refused. Hour, minute and second need no lower bound because digit
    // texts cannot be negative.
    if (clock.year < 100 || clock.month < 1 || clock.month > 12 || clock.day < 1 || clock.hour > 23 ||
        clock.minute > 59 || clock.second > 59)
        return std::nullopt;
    // The 30th of February and its kin are no dates.
    if (clock.day > daysInMonth(clock.year, clock.month)) return std::nullopt;
    const std::int64_t days = daysFromCivil(clock.year, clock.month, clock.day);
    // The sum is computed in 64 bits before the conversion to double; for 2024:01:01 12:00:00,
    // days is 19723 and the result 1704110400.
    clock.utcSeconds = static_cast<double>(days * 86400 + clock.hour * 3600 + clock.minute * 60 + clock.second);
    return clock;
}

namespace Metadata {

std::optional<int> exifOffsetMinutes(std::string_view raw) {
    std::string_view text = trimmed(raw);
    if (text == "Z") return 0;
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    std::size_t minutesAt = 0;
    // "+0530" has its minutes at index 3 and "+05:30" at index 4; any other length, or a missing
    // colon, is refused.
    if (text.size() == 5) minutesAt = 3;
    else if (text.size() == 6 && text[3] == ':') minutesAt = 4;
    else return std::nullopt;
    if (!digits(text, 1, 2) || !digits(text, minutesAt, 2)) return std::nullopt;
    const int hours = number(text, 1, 2), minutes = number(text, minutesAt, 2);
    // Caps the offset at 14 hours: "+14:00" (840) passes and "+14:30" does not; "-05:30" returns
    // -330.
    if (hours > 14 || minutes > 59 || hours * 60 + minutes > 840) return std::nullopt;
    return text[0] == '-' ? -(hours * 60 + minutes) : hours * 60 + minutes;
}

std::optional<int> iptcZoneOffsetMinutes(const PropertyMap& iptc, const ExifWallClock& clock) {
    const std::string* time = text(iptc, "TimeCreated");
    if (!time) return std::nullopt;
    std::string_view t = trimmed(*time);
    // Only the form "hhmmss+hhmm" of exactly 11 characters is read.
    if (t.size() != 11 || !digits(t, 0, 6) || (t[6] != '+' && t[6] != '-') || !digits(t, 7, 4)) return std::nullopt;
    // The time must repeat the EXIF clock's hour, minute and second; otherwise its zone is not
    // used.
    if (number(t, 0, 2) != clock.hour || number(t, 2, 2) != clock.minute || number(t, 4, 2) != clock.second)
        return std::nullopt;
    // DateCreated is optional. When present, it must be an 8-digit string "YYYYMMDD" equal to the
    // clock's date, and any other value drops the zone.
    if (auto found = iptc.find("DateCreated"); found != iptc.end()) {
        const std::string* date = found->second.as<std::string>();
        if (!date) return std::nullopt;
        std::string_view d = trimmed(*date);
        if (d.size() != 8 || !digits(d, 0, 8)) return std::nullopt;
        if (number(d, 0, 4) != clock.year || number(d, 4, 2) != clock.month || number(d, 6, 2) != clock.day)
            return std::nullopt;
    }
    const int hours = number(t, 7, 2), minutes = number(t, 9, 2);
    if (hours > 14 || minutes > 59 || hours * 60 + minutes > 840) return std::nullopt;
    return t[6] == '-' ? -(hours * 60 + minutes) : hours * 60 + minutes;
}

// An EXIF offset that is present but malformed falls through to IPTC rather than ending the
// search.
int zoneOffsetMinutes(const PropertyMap& exif, const PropertyMap& iptc, const ExifWallClock& clock) {
    if (const std::string* offset = text(exif, "OffsetTimeOriginal"))
        if (auto minutes = exifOffsetMinutes(*offset)) return *minutes;
    if (auto minutes = iptcZoneOffsetMinutes(iptc, clock)) return *minutes;
    return 0;
}

std::optional<double> captureDate(const PropertyMap& exif, const PropertyMap& iptc) {
    const std::string* original = text(exif, "DateTimeOriginal");
    if (!original) return std::nullopt;
    auto clock = ExifWallClock::parse(*original);
    if (!clock) return std::nullopt;
    // Local time minus offset gives UTC: 12:00 at +02:00 lies 7200 seconds before 12:00 read as
    // UTC.
    return clock->utcSeconds - zoneOffsetMinutes(exif, iptc, *clock) * 60.0;
}

std::optional<std::pair<std::int64_t, std::int64_t>> displaySize(const PropertyMap& properties, std::int64_t orientation) {
    auto width = whole(properties, "PixelWidth");
    auto height = whole(properties, "PixelHeight");
    if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    // Orientations 5 to 8 swap the sides, so 4000 by 3000 with orientation 6 gives (3000, 4000).
    if (orientation >= 5 && orientation <= 8) return std::pair{*height, *width};
    return std::pair{*width, *height};
}

Summary summarize(const PropertyMap& properties, std::int64_t width, std::int64_t height, const std::string& format) {
    Summary summary;
    if (auto found = properties.find("Orientation"); found != properties.end()) {
        // Orientation is kept only as an integer or a finite whole double; 6.5 or a string leaves
        // it absent, and displaySize then treats it as 1.
        if (auto integer = found->second.as<std::int64_t>()) summary.orientation = *integer;
        else if (auto real = found->second.as<double>(); real && std::isfinite(*real) && *real == std::floor(*real) &&
                                                         std::fabs(*real) < 9e18)
            summary.orientation = static_cast<std::int64_t>(*real);
    }
    // Without a positive PixelWidth and PixelHeight, the decoded picture's own size is used
    // unswapped.
    if (auto size = displaySize(properties, summary.orientation.value_or(1))) {
        summary.width = size->first, summary.height = size->second;
    } else {
        summary.width = width, summary.height = height;
    }
    summary.format = format;
    const PropertyMap& exif = group(properties, "{Exif}");
    summary.captureDate = captureDate(exif, group(properties, "{IPTC}"));

    const PropertyMap& tiff = group(properties, "{TIFF}");
    const std::string* make = text(tiff, "Make");
    const std::string* model = text(tiff, "Model");
    std::string camera;
    // A model that already names the make, ignoring case, stands alone: Make "Canon" with Model
    // "Canon EOS R5" gives "Canon EOS R5".
    if (make && model && startsWith(lowered(*model), lowered(*make))) {
        camera = *model;
    } else {
        std::string firstWord;
        if (make) {
            // The first word of the make after leading spaces; when find returns npos, substr
            // takes the rest of the make.
            std::size_t start = make->find_first_not_of(' ');
            if (start != std::string::npos) firstWord = make->substr(start, make->find(' ', start) - start);
        }
        // Make "NIKON CORPORATION" with Model "NIKON D850" matches on the first word and gives the
        // model alone; Make "Apple" with Model "iPhone 12" gives "Apple iPhone 12".
        if (make && model && !firstWord.empty() && startsWith(lowered(*model), lowered(firstWord)))
            camera = *model;
        else if (make && model)
            camera = *make + " " + *model;
        else if (make)
            camera = *make;
        else if (model)
            camera = *model;
    }
    // Empty make and model strings leave camera empty, and the field stays absent.
    if (!camera.empty()) summary.camera = camera;

    // The lens in {Exif} wins over the one in {ExifAux}.
    if (const std::string* lens = text(exif, "LensModel")) summary.lens = *lens;
    else if (const std::string* auxLens = text(group(properties, "{ExifAux}"), "LensModel")) summary.lens = *auxLens;
    return summary;
}

// Returns a copy of the whole map, unchanged.
PropertyMap encodable(const PropertyMap& properties) { return properties; }

}  // namespace Metadata
