// Where each image property the host names by its platform key ("{IPTC}" and "Keywords") is
// stored in a file: its EXIF tag, its IPTC dataset and its XMP property, as exiv2 names them, and
// how a value is written into each.
#pragma once
#include <optional>
#include <string_view>

namespace PropertyKeys {

// How a value is held in the file's EXIF block.
enum class ExifForm {
    none,
    text,            // ASCII
    unsignedRational,
    signedRational,
    unsignedShort,
    unsignedByte,
    degrees,         // three rationals: degrees, minutes, seconds
    clockTime,       // three rationals: hours, minutes, seconds; "12:30:45" in the property map
    comment,         // a character code and the text
};

// How a value is held in the IPTC block.
enum class IptcForm {
    none,
    text,
    repeated,  // one dataset per text of a list
    date,      // "20240102" in the property map
    time,      // "123000+0200" in the property map
};

// How a value is held in the XMP packet.
enum class XmpForm {
    none,
    text,
    number,      // a text holding a number; a number in the property map
    bag,         // an unordered array of texts
    sequence,    // an ordered array of texts
    languages,   // alternative texts; the "x-default" one is the property's
    dateTime,    // an ISO 8601 date and time; "2024:01:02 12:30:45" in the property map
    staleCopy,   // a copy in another form, removed whenever the property is set or removed
};

// What values a property takes beyond the form it is stored in: a value outside them is refused,
// so that no file is written with metadata its readers cannot use.
enum class Domain {
    any,           // whatever its forms hold
    dateTime,      // "YYYY:MM:DD hh:mm:ss", a day of the calendar and a time of day
    date,          // "YYYY:MM:DD"
    zone,          // "+hh:mm" or "-hh:mm", at most 14 hours
    digits,        // one or more of 0 to 9
    orientation,   // a whole number from 1 to 8
    latitude,      // from 0 to 90 degrees
    longitude,     // from 0 to 180 degrees
    direction,     // from 0 to less than 360 degrees
    rating,        // a whole number from 0 to 5 stars, or -1 for a rejected picture
    altitudeRef,   // 0 or 1
    northSouth,    // "N" or "S"
    eastWest,      // "E" or "W"
    speedUnit,     // "K", "M" or "N"
    north,         // "T" or "M"
    category,      // one to three letters
    countryCode,   // three letters
};

struct Property {
    std::string_view group;  // "{IPTC}"
    std::string_view name;   // "Keywords"
    std::string_view exifKey;
    ExifForm exif = ExifForm::none;
    std::string_view iptcKey;
    IptcForm iptc = IptcForm::none;
    std::string_view xmpKey;
    XmpForm xmp = XmpForm::none;
    Domain domain = Domain::any;
};

// The row of a group and property name; none for a property this table does not place.
const Property* find(std::string_view group, std::string_view name);

}  // namespace PropertyKeys
