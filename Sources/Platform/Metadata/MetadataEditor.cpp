/*
 * Edits the EXIF, IPTC and XMP metadata of a JPEG, PNG, TIFF or WebP file held in memory, through
 * exiv2, and returns the rewritten bytes. `Editor::open` checks the format and the size of any
 * plain-text XMP packet, then keeps the bytes and the exiv2 image over them in one heap-held
 * `State`. Named properties are looked up in `PropertyKeys`, which gives each one up to three
 * places (an EXIF key, an IPTC key, an XMP key) with a form for each. The helpers in the anonymous
 * namespace turn a host value into exiv2 values for those forms, and turn stored values back.
 * Single XMP properties can also be addressed directly by a "prefix:Name" path, and `write` must
 * come last to get the file back.
 */
#include "Platform/Metadata/MetadataEditor.hpp"

#include "Platform/Metadata/ExifProperties.hpp"
#include "Platform/Metadata/PropertyKeys.hpp"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace MetadataEditor {
namespace {

using PropertyKeys::Domain;
using PropertyKeys::ExifForm;
using PropertyKeys::IptcForm;
using PropertyKeys::XmpForm;

// The namespaces of the XMP prefixes the host writes paths with; exiv2 knows some of them under
// prefixes of its own ("Iptc4xmpCore" is its "iptc").
struct NameSpace {
    std::string_view prefix;
    std::string_view uri;
};
// `xmpKey` looks a prefix up here first and swaps in the prefix exiv2 has registered for its URI.
// A prefix not in this table is taken only if exiv2 knows a namespace by that very name.
constexpr std::array nameSpaces{
    NameSpace{"xmp", "http://ns.adobe.com/xap/1.0/"},
    NameSpace{"xmpRights", "http://ns.adobe.com/xap/1.0/rights/"},
    NameSpace{"xmpMM", "http://ns.adobe.com/xap/1.0/mm/"},
    NameSpace{"dc", "http://purl.org/dc/elements/1.1/"},
    NameSpace{"photoshop", "http://ns.adobe.com/photoshop/1.0/"},
    NameSpace{"exif", "http://ns.adobe.com/exif/1.0/"},
    NameSpace{"exifEX", "http://cipa.jp/exif/1.0/"},
    NameSpace{"aux", "http://ns.adobe.com/exif/1.0/aux/"},
    NameSpace{"tiff", "http://ns.adobe.com/tiff/1.0/"},
    NameSpace{"Iptc4xmpCore", "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"},
    NameSpace{"Iptc4xmpExt", "http://iptc.org/std/Iptc4xmpExt/2008-02-29/"},
    NameSpace{"lr", "http://ns.adobe.com/lightroom/1.0/"},
    NameSpace{"GPano", "http://ns.google.com/photos/1.0/panorama/"},
};

// Anything else, including '/', '[' or a second ':', makes `xmpKey` refuse the path, which is how
// nested paths are kept out.
bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "prefix:Name" to exiv2's key "Xmp.itsprefix.Name"; nested paths are not taken.
std::optional<std::string> xmpKey(std::string_view path) {
    // The first colon splits prefix from name, so "dc:title" gives "dc" and "title".
    const std::size_t colon = path.find(':');
    // An empty prefix or name is refused, e.g. ":title" or "dc:".
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == path.size()) return std::nullopt;
    const std::string_view prefix = path.substr(0, colon), name = path.substr(colon + 1);
    for (char c : prefix)
        if (!isNameCharacter(c)) return std::nullopt;
    for (char c : name)
        if (!isNameCharacter(c)) return std::nullopt;
    try {
        std::string ownPrefix;
        for (const auto& entry : nameSpaces)
            if (entry.prefix == prefix) ownPrefix = Exiv2::XmpProperties::prefix(std::string(entry.uri));
        if (ownPrefix.empty() && !Exiv2::XmpProperties::ns(std::string(prefix)).empty()) ownPrefix = prefix;
        if (ownPrefix.empty()) return std::nullopt;
        std::string key = "Xmp." + ownPrefix + "." + std::string(name);
        // The key is built only as a check: exiv2 throws for a key it will not take, and the catch
        // below turns that into nothing.
        Exiv2::XmpKey check(key);
        return key;
    } catch (...) {
        return std::nullopt;
    }
}

// Numbers written as text: whole numbers without a fraction, others in their shortest form.
std::string numberText(double number) {
    char text[32];
    // Without a format, `to_chars` gives the shortest text that reads back to the same double,
    // e.g. 2.5 gives "2.5" and 3.0 gives "3". A failure gives an empty text.
    auto [end, error] = std::to_chars(text, text + sizeof text, number);
    return error == std::errc() ? std::string(text, end) : std::string();
}

// A text is returned as it is. A list counts only with exactly one item, so an empty list or one
// of two items gives nothing. A NaN or infinite number also gives nothing.
std::optional<std::string> asText(const Value& value) {
    if (auto text = std::get_if<std::string>(&value)) return *text;
    if (auto list = std::get_if<std::vector<std::string>>(&value)) {
        if (list->size() == 1) return list->front();
        return std::nullopt;
    }
    const double number = std::get<double>(value);
    if (!std::isfinite(number)) return std::nullopt;
    return numberText(number);
}

// A single text or a finite number becomes a one-item list; a non-finite number gives an empty
// list.
std::vector<std::string> asList(const Value& value) {
    if (auto list = std::get_if<std::vector<std::string>>(&value)) return *list;
    if (auto text = asText(value)) return {*text};
    return {};
}

std::optional<double> asNumber(const Value& value) {
    double number = 0;
    if (auto held = std::get_if<double>(&value)) {
        number = *held;
    } else if (auto text = asText(value)) {
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
        if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// A number as a fraction with the largest power-of-ten denominator that keeps it in 32 bits.
template <class Integer>
std::pair<Integer, Integer> fraction(double number) {
    // The denominator is multiplied by ten while it is under a million and the scaled value would
    // stay below the limit. For 5000 in 32 unsigned bits it stops at 100000 (5000 × 100000 × 10
    // exceeds the limit), giving 500000000/100000. For 2.5 it reaches 1000000, giving
    // 2500000/1000000.
    const double limit = static_cast<double>(std::numeric_limits<Integer>::max());
    Integer denominator = 1;
    while (denominator < 1000000 && std::fabs(number) * denominator * 10 < limit) denominator *= 10;
    return {static_cast<Integer>(std::llround(number * denominator)), denominator};
}

std::optional<Exiv2::URational> unsignedFraction(double number) {
    // Negative values, and values at or above the 32-bit maximum, are refused: their numerator
    // would not fit even with a denominator of 1.
    if (number < 0 || number >= 4294967295.0) return std::nullopt;
    return fraction<std::uint32_t>(number);
}

// An index past the end fails the check instead of being read, so short texts are refused safely.
bool isDigits(std::string_view text, std::initializer_list<std::size_t> at) {
    for (std::size_t i : at)
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return true;
}

// The number of two digits at `at`.
int twoDigits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// Whether the year, month and day name a day of the calendar.
bool isCalendarDay(int year, int month, int day) {
    // February is given 29 days here; the leap test below then refuses the 29th outside leap
    // years.
    static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
    // The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month != 2 || day < 29 || leap;
}

// "YYYY" "MM" "DD" with the separator `separator` between them (none when it is 0), from `at`.
bool isDate(std::string_view text, char separator) {
    // With a separator, "2024:01:02" has its month at 5 and its day at 8. Without one, "20240102"
    // has them at 4 and 6.
    const std::size_t month = separator ? 5 : 4, day = separator ? 8 : 6;
    if (text.size() != (separator ? 10u : 8u) || !isDigits(text, {0, 1, 2, 3, month, month + 1, day, day + 1}))
        return false;
    if (separator && (text[4] != separator || text[7] != separator)) return false;
    // The year comes from two pairs of digits: "2024" gives 20 × 100 + 24.
    const int year = twoDigits(text, 0) * 100 + twoDigits(text, 2);
    return isCalendarDay(year, twoDigits(text, month), twoDigits(text, day));
}

// "12:30:45" or "12:30:45.5" to its three parts.
std::optional<std::array<double, 3>> clockParts(const std::string& text) {
    // The text must start with the shape "HH:MM:SS".
    if (text.size() < 8 || text[2] != ':' || text[5] != ':' || !isDigits(text, {0, 1, 3, 4, 6, 7})) return std::nullopt;
    if (text.size() > 8) {
        // A fraction needs at least one digit after the point: "12:30:45." is refused,
        // "12:30:45.5" is taken.
        if (text[8] != '.' || text.size() == 9) return std::nullopt;
        for (std::size_t i = 9; i < text.size(); ++i)
            if (!isDigits(text, {i})) return std::nullopt;
    }
    const int hours = twoDigits(text, 0), minutes = twoDigits(text, 3);
    // The digits were checked above, so `strtod` reads the whole of "45.5" from offset 6.
    const double seconds = std::strtod(text.c_str() + 6, nullptr);
    // Seconds up to just under 61 are allowed, which leaves room for a leap second of 60.
    if (hours > 23 || minutes > 59 || seconds >= 61) return std::nullopt;
    return std::array<double, 3>{double(hours), double(minutes), seconds};
}

// Whether the value is one the property takes. A value of the other case than its domain's (a
// text for a number, a number for a text) is left to its form, and to the check that it reads
// back, which it never passes.
bool withinDomain(Domain domain, const Value& value) {
    const double* number = std::get_if<double>(&value);
    const std::optional<std::string> text = number ? std::nullopt : asText(value);
    // A non-whole number fails the whole-number domains: a rating of 3 passes, 2.5 does not.
    const bool whole = number && *number == std::floor(*number);
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto textIs = [&](auto&& check) { return number || (text && check(std::string_view(*text))); };
    auto oneOf = [&](std::initializer_list<std::string_view> letters) {
        return textIs([&](std::string_view t) { return std::find(letters.begin(), letters.end(), t) != letters.end(); });
    };
    switch (domain) {
    case Domain::any: return true;
    // For the numeric domains a text passes here (`!number`), and is left to its form.
    case Domain::orientation: return !number || (whole && *number >= 1 && *number <= 8);
    case Domain::latitude: return !number || (*number >= 0 && *number <= 90);
    case Domain::longitude: return !number || (*number >= 0 && *number <= 180);
    case Domain::direction: return !number || (*number >= 0 && *number < 360);
    case Domain::rating: return !number || (whole && *number >= -1 && *number <= 5);
    case Domain::altitudeRef: return !number || *number == 0 || *number == 1;
    case Domain::dateTime:
        return textIs([](std::string_view t) {
            // Only "YYYY:MM:DD HH:MM:SS" at exactly 19 characters is taken, so the clock has no
            // fraction. The extra check on the seconds caps them at 59, which refuses the 60 that
            // `clockParts` alone would allow.
            return t.size() == 19 && t[10] == ' ' && isDate(t.substr(0, 10), ':') &&
                   clockParts(std::string(t.substr(11))) && twoDigits(t, 17) <= 59;
        });
    case Domain::date: return textIs([](std::string_view t) { return isDate(t, ':'); });
    case Domain::zone:
        return textIs([](std::string_view t) {
            // A zone is "+HH:MM" or "-HH:MM" with hours up to 14, e.g. "+02:00" or "-05:30".
            return t.size() == 6 && (t[0] == '+' || t[0] == '-') && t[3] == ':' && isDigits(t, {1, 2, 4, 5}) &&
                   twoDigits(t, 1) <= 14 && twoDigits(t, 4) <= 59;
        });
    case Domain::digits:
        return textIs([](std::string_view t) {
            return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        });
    case Domain::northSouth: return oneOf({"N", "S"});
    case Domain::eastWest: return oneOf({"E", "W"});
    case Domain::speedUnit: return oneOf({"K", "M", "N"});
    case Domain::north: return oneOf({"T", "M"});
    case Domain::category:
        // One to three letters; digits or an empty text fail.
        return textIs([&](std::string_view t) { return !t.empty() && t.size() <= 3 && std::all_of(t.begin(), t.end(), isLetter); });
    case Domain::countryCode:
        return textIs([&](std::string_view t) { return t.size() == 3 && std::all_of(t.begin(), t.end(), isLetter); });
    }
    // Reached only for a domain value outside the cases listed above.
    return false;
}

// An empty pointer means the value cannot take this form, and `setProperty` then refuses the whole
// change.
std::unique_ptr<Exiv2::Value> exifValue(ExifForm form, const Value& value) {
    switch (form) {
    case ExifForm::none: return {};
    case ExifForm::text: {
        auto text = asText(value);
        if (!text) return {};
        // Its read, unlike its constructor, closes the value with the NUL that TIFF's ASCII type
        // counts; readers that check the count warn about a value without it.
        auto ascii = std::make_unique<Exiv2::AsciiValue>();
        ascii->read(*text);
        return ascii;
    }
    case ExifForm::comment: {
        auto text = asText(value);
        if (!text) return {};
        // All bytes below 0x80 give the Ascii charset; any other byte gives Unicode.
        // `CommentValue::read` takes the "charset=" prefix as the comment's encoding.
        bool ascii = true;
        for (unsigned char c : *text) ascii = ascii && c < 0x80;
        auto comment = std::make_unique<Exiv2::CommentValue>();
        comment->read((ascii ? "charset=Ascii " : "charset=Unicode ") + *text);
        return comment;
    }
    case ExifForm::unsignedRational: {
        auto number = asNumber(value);
        auto parts = number ? unsignedFraction(*number) : std::nullopt;
        if (!parts) return {};
        auto rational = std::make_unique<Exiv2::URationalValue>();
        // A single rational, e.g. 2.8 is stored as 2800000/1000000.
        rational->value_.push_back(*parts);
        return rational;
    }
    case ExifForm::signedRational: {
        auto number = asNumber(value);
        // This bound keeps the numerator within 32 signed bits, even with a denominator of 1.
        if (!number || std::fabs(*number) >= 2147483647.0) return {};
        auto rational = std::make_unique<Exiv2::RationalValue>();
        rational->value_.push_back(fraction<std::int32_t>(*number));
        return rational;
    }
    case ExifForm::unsignedShort:
    case ExifForm::unsignedByte: {
        auto number = asNumber(value);
        const double limit = form == ExifForm::unsignedShort ? 65535 : 255;
        // The number must be whole and in range: 300 is refused for a byte, and 3.5 is refused for
        // either form.
        if (!number || *number < 0 || *number > limit || *number != std::floor(*number)) return {};
        std::unique_ptr<Exiv2::Value> integer(
            Exiv2::Value::create(form == ExifForm::unsignedShort ? Exiv2::unsignedShort : Exiv2::unsignedByte).release());
        // The value is read from its text; a nonzero answer means exiv2 could not parse it.
        if (integer->read(numberText(*number)) != 0) return {};
        return integer;
    }
    case ExifForm::degrees: {
        auto number = asNumber(value);
        // Up to 360 is allowed here; the tighter limits for latitude and longitude come from the
        // domain check.
        if (!number || *number < 0 || *number > 360) return {};
        // Whole degrees and minutes; seconds to a ten-thousandth (well below a metre).
        double degrees = std::floor(*number);
        // 51.5 gives 51 degrees, 30 minutes and 0 seconds.
        double minutes = std::floor((*number - degrees) * 60);
        double seconds = std::round(((*number - degrees) * 60 - minutes) * 60 * 10000) / 10000;
        // Rounding can reach 60 seconds: 10.99999999 rounds to 10° 59' 60", which carries to 11°
        // 0' 0".
        if (seconds >= 60) seconds -= 60, minutes += 1;
        if (minutes >= 60) minutes -= 60, degrees += 1;
        auto rational = std::make_unique<Exiv2::URationalValue>();
        rational->value_.push_back({static_cast<std::uint32_t>(degrees), 1});
        rational->value_.push_back({static_cast<std::uint32_t>(minutes), 1});
        // The seconds are kept as ten-thousandths: 12.3456 s is stored as 123456/10000.
        rational->value_.push_back({static_cast<std::uint32_t>(std::llround(seconds * 10000)), 10000});
        return rational;
    }
    case ExifForm::clockTime: {
        auto text = asText(value);
        auto parts = text ? clockParts(*text) : std::nullopt;
        if (!parts) return {};
        auto rational = std::make_unique<Exiv2::URationalValue>();
        // `clockParts` only gives parts from 0 to below 61, so `unsignedFraction` always has an
        // answer and the dereference holds. Hours of 12 are stored as 12000000/1000000.
        for (double part : *parts) rational->value_.push_back(*unsignedFraction(part));
        return rational;
    }
    }
    return {};
}

// "20240102", "2024-01-02" or "2024:01:02", a day of the calendar.
std::optional<Exiv2::DateValue> iptcDate(const std::string& text) {
    // Each shape is checked in turn. A text of 8 characters has no separators, which sets the
    // offsets on the next line.
    if (!isDate(text, 0) && !isDate(text, '-') && !isDate(text, ':')) return std::nullopt;
    const std::size_t month = text.size() == 8 ? 4 : 5, day = text.size() == 8 ? 6 : 8;
    return Exiv2::DateValue(twoDigits(text, 0) * 100 + twoDigits(text, 2), twoDigits(text, month), twoDigits(text, day));
}

// "123045", "123045+0200", "12:30:45" or "12:30:45+02:00".
std::optional<Exiv2::TimeValue> iptcTime(std::string text) {
    // Colons are dropped wherever they stand, so "12:30:45+02:00" becomes "123045+0200" (11
    // characters) and "12:30:45" becomes "123045".
    std::string compact;
    for (char c : text)
        if (c != ':') compact.push_back(c);
    if (compact.size() != 6 && compact.size() != 11) return std::nullopt;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        // In the 11-character form, position 6 must hold the zone's sign.
        if (i == 6) {
            if (compact[i] != '+' && compact[i] != '-') return std::nullopt;
        } else if (compact[i] < '0' || compact[i] > '9') {
            return std::nullopt;
        }
    }
    auto two = [&](std::size_t at) { return (compact[at] - '0') * 10 + (compact[at + 1] - '0'); };
    const int hour = two(0), minute = two(2), second = two(4);
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    int zoneHours = 0, zoneMinutes = 0;
    if (compact.size() == 11) {
        // The sign applies to both zone parts: "-0530" gives -5 hours and -30 minutes.
        const int sign = compact[6] == '-' ? -1 : 1;
        zoneHours = sign * two(7);
        zoneMinutes = sign * two(9);
        // The limits are checked on the unsigned digits, so a zone of "-1400" passes and "+1500"
        // does not.
        if (two(7) > 14 || two(9) > 59) return std::nullopt;
    }
    return Exiv2::TimeValue(hour, minute, second, zoneHours, zoneMinutes);
}

// "2024:01:02 12:30:45" and "2024-01-02T12:30:45" (with anything after the seconds), each to the other.
std::optional<std::string> isoFromExif(const std::string& text) {
    // Only exactly 19 characters in EXIF's shape are turned into ISO form; anything else gives
    // nothing.
    if (text.size() != 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' || text[16] != ':' ||
        !isDigits(text, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}))
        return std::nullopt;
    std::string iso = text;
    iso[4] = iso[7] = '-';
    iso[10] = 'T';
    return iso;
}
std::string exifFromIso(const std::string& text) {
    // Any text of at least 19 characters in ISO shape is cut to 19, so "2024-01-02T12:30:45+02:00"
    // gives "2024:01:02 12:30:45" and the zone is dropped. Any other text comes back unchanged.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return text;
    std::string exif = text.substr(0, 19);
    exif[4] = exif[7] = ':';
    exif[10] = ' ';
    return exif;
}

std::unique_ptr<Exiv2::Value> xmpValue(XmpForm form, const Value& value) {
    switch (form) {
    // A stale copy is never written; `setProperty` only erases it.
    case XmpForm::none:
    case XmpForm::staleCopy: return {};
    case XmpForm::text: {
        auto text = asText(value);
        if (!text) return {};
        return std::make_unique<Exiv2::XmpTextValue>(*text);
    }
    case XmpForm::number: {
        auto number = asNumber(value);
        if (!number) return {};
        // A number is stored as its shortest text, e.g. 4 as "4".
        return std::make_unique<Exiv2::XmpTextValue>(numberText(*number));
    }
    case XmpForm::dateTime: {
        auto text = asText(value);
        auto iso = text ? isoFromExif(*text) : std::nullopt;
        if (!iso) return {};
        return std::make_unique<Exiv2::XmpTextValue>(*iso);
    }
    case XmpForm::languages: {
        auto text = asText(value);
        if (!text) return {};
        auto languages = std::make_unique<Exiv2::LangAltValue>();
        // The text is stored as the single default-language entry.
        languages->value_["x-default"] = *text;
        return languages;
    }
    case XmpForm::bag:
    case XmpForm::sequence: {
        auto array = std::make_unique<Exiv2::XmpArrayValue>(form == XmpForm::bag ? Exiv2::xmpBag : Exiv2::xmpSeq);
        // Each item is read into the array in order; an empty list leaves the array empty.
        for (const auto& item : asList(value)) array->read(item);
        return array;
    }
    }
    return {};
}

// Texts end at their first NUL and lose the blanks fixed-size fields are padded with.
std::string cleanText(std::string text) {
    // For example, "Canon\0\0\0" gives "Canon" and "Title  \r\n" gives "Title". Leading blanks are
    // kept.
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A clock as a property map shows it: "08:30:00", or with two decimals of a second when it has a
// fraction ("08:30:00.50").
std::string clockText(const std::array<double, 3>& parts) {
    return ExifProperties::clockText(parts[0], parts[1], parts[2]);
}

double rationalAt(const Exiv2::Value& value, long i) {
    const Exiv2::Rational r = value.toRational(i);
    // A zero denominator reads as 0 instead of being divided by.
    return r.second == 0 ? 0.0 : static_cast<double>(r.first) / static_cast<double>(r.second);
}

std::optional<PropertyValue> exifProperty(const Exiv2::Exifdatum& datum, ExifForm form) {
    const Exiv2::Value& value = datum.value();
    // An empty value gives nothing, so `property` goes on to IPTC and then XMP.
    if (value.count() < 1) return std::nullopt;
    switch (form) {
    case ExifForm::none: return std::nullopt;
    case ExifForm::text: return PropertyValue(cleanText(value.toString()));
    case ExifForm::comment:
        if (auto comment = dynamic_cast<const Exiv2::CommentValue*>(&value)) return PropertyValue(cleanText(comment->comment()));
        return PropertyValue(cleanText(value.toString()));
    case ExifForm::unsignedRational:
    case ExifForm::signedRational: return PropertyValue(rationalAt(value, 0));
    case ExifForm::unsignedShort:
    case ExifForm::unsignedByte: return PropertyValue(static_cast<std::int64_t>(value.toLong(0)));
    case ExifForm::degrees: {
        double degrees = rationalAt(value, 0);
        // This mirrors `exifValue`: 51/1, 30/1 and 0/10000 read back as 51.5.
        if (value.count() > 1) degrees += rationalAt(value, 1) / 60;
        if (value.count() > 2) degrees += rationalAt(value, 2) / 3600;
        return PropertyValue(degrees);
    }
    case ExifForm::clockTime:
        // Fewer than three parts give nothing instead of a partial clock.
        if (value.count() < 3) return std::nullopt;
        return PropertyValue(clockText({rationalAt(value, 0), rationalAt(value, 1), rationalAt(value, 2)}));
    }
    return std::nullopt;
}

std::optional<PropertyValue> iptcProperty(const Exiv2::IptcData& iptc, const std::string& key, IptcForm form) {
    PropertyArray items;
    // Every dataset with the key is visited. Only the repeated form goes past the first match;
    // each other form returns with it.
    for (const auto& datum : iptc) {
        if (datum.key() != key) continue;
        const Exiv2::Value& value = datum.value();
        char text[48];
        if (auto date = dynamic_cast<const Exiv2::DateValue*>(&value); date && form == IptcForm::date) {
            const auto& d = date->getDate();
            // A date reads back compact, e.g. "20240102", the first shape `iptcDate` takes.
            std::snprintf(text, sizeof text, "%04d%02d%02d", d.year, d.month, d.day);
            return PropertyValue(std::string(text));
        }
        if (auto time = dynamic_cast<const Exiv2::TimeValue*>(&value); time && form == IptcForm::time) {
            const auto& t = time->getTime();
            // Either zone part being negative makes the sign '-', so a zone of 0 hours and -30
            // minutes gives "-0030". A time reads back as e.g. "123045+0200".
            const bool negative = t.tzHour < 0 || t.tzMinute < 0;
            std::snprintf(text, sizeof text, "%02d%02d%02d%c%02d%02d", t.hour, t.minute, t.second, negative ? '-' : '+',
                          std::abs(t.tzHour), std::abs(t.tzMinute));
            return PropertyValue(std::string(text));
        }
        // A dataset whose value is not a date or time object, even for a date or time form, is
        // given as its cleaned text.
        if (form != IptcForm::repeated) return PropertyValue(cleanText(value.toString()));
        items.push_back(PropertyValue(cleanText(value.toString())));
    }
    // A repeated key with no datasets gives nothing, not an empty array.
    if (items.empty()) return std::nullopt;
    return PropertyValue(std::move(items));
}

std::optional<PlainValue> plainValue(const Exiv2::Xmpdatum& datum) {
    const Exiv2::Value& value = datum.value();
    // Only text, unordered and ordered arrays, and alternative texts are read; structures and
    // every other type give nothing.
    switch (value.typeId()) {
    case Exiv2::xmpText: return PlainValue(value.toString());
    case Exiv2::xmpBag:
    case Exiv2::xmpSeq: {
        std::vector<std::string> items;
        for (long i = 0; i < value.count(); ++i) items.push_back(value.toString(i));
        return PlainValue(std::move(items));
    }
    case Exiv2::langAlt: {
        auto languages = dynamic_cast<const Exiv2::LangAltValue*>(&value);
        if (!languages || languages->value_.empty()) return std::nullopt;
        auto chosen = languages->value_.find("x-default");
        // Without a default-language entry, the first entry in the map's order is taken.
        if (chosen == languages->value_.end()) chosen = languages->value_.begin();
        return PlainValue(chosen->second);
    }
    default: return std::nullopt;
    }
}

template <class Data, class Key>
void eraseKey(Data& data, const Key& key) {
    // Every datum with the key is removed, since IPTC and EXIF can hold the same key more than
    // once; `erase` returns the next position, so the walk continues.
    for (auto it = data.begin(); it != data.end();) {
        if (it->key() == key.key()) it = data.erase(it);
        else ++it;
    }
}

// An XMP property with its array items and structure fields, which exiv2 keeps as keys of their own.
void eraseXmp(Exiv2::XmpData& xmp, const std::string& key) {
    for (auto it = xmp.begin(); it != xmp.end();) {
        const std::string& own = it->key();
        // "Xmp.dc.subject" also removes "Xmp.dc.subject[1]" and any "Xmp.dc.subject/..." field. It
        // does not remove "Xmp.dc.subjectX", whose next character is neither '[' nor '/'.
        const bool inside = own.size() > key.size() && own.compare(0, key.size(), key) == 0 &&
                            (own[key.size()] == '[' || own[key.size()] == '/');
        if (own == key || inside) it = xmp.erase(it);
        else ++it;
    }
}

// exiv2 writes EXIF and XMP into all four formats and IPTC into all but WebP (its WebP image
// claims no metadata at all, so its own answer cannot be asked).
bool keepsIptc(const Exiv2::Image& image) { return image.imageType() != Exiv2::ImageType::webp; }

// `write` sets this packet for a WebP file that has no XMP properties left.
constexpr const char* emptyXmpPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// The longest stretch from an XMP packet's opening element to its closing one (or the end of the
// file), over every packet stored as plain text.
std::size_t largestXmpPacket(std::span<const std::uint8_t> bytes) {
    // This is a plain scan over the raw bytes, so it finds only packets stored as plain text.
    static constexpr std::string_view opening = "<x:xmpmeta", closing = "</x:xmpmeta>";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t largest = 0;
    // Each search resumes one byte past the last opening, so every opening element is measured,
    // even one nested inside an earlier packet.
    for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
        const std::size_t end = text.find(closing, at);
        // An unclosed packet counts to the end of the bytes. An opening at 100 with its closing
        // tag ending at 5100 measures 5000.
        largest = std::max(largest, (end == std::string_view::npos ? text.size() : end + closing.size()) - at);
    }
    return largest;
}

bool isAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

bool isWritable(std::span<const std::uint8_t> bytes) {
    // Empty bytes are refused before exiv2 sees them.
    if (bytes.empty()) return false;
    // Some of exiv2's format checks throw on bytes of no format at all.
    try {
        // The type is judged from the bytes' content; only the four formats exiv2 writes here
        // pass.
        const int type = Exiv2::ImageFactory::getType(bytes.data(), static_cast<long>(bytes.size()));
        return type == Exiv2::ImageType::jpeg || type == Exiv2::ImageType::png || type == Exiv2::ImageType::tiff ||
               type == Exiv2::ImageType::webp;
    } catch (...) {
        return false;
    }
}

// `bytes` is declared before `image`, so the image is destroyed first and never outlives the
// memory it reads.
struct Editor::State {
    std::vector<std::uint8_t> bytes;  // what the image reads until its first write
    std::unique_ptr<Exiv2::Image> image;
};

// The only way to build an Editor is through `open`.
Editor::Editor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from Editor holds no state, and every method dereferences `state_`, so only the Editor
// it was moved into may be used.
Editor::Editor(Editor&&) noexcept = default;
Editor& Editor::operator=(Editor&&) noexcept = default;
// This is defaulted here, where `State` is a complete type, as `unique_ptr` needs for its deleter.
Editor::~Editor() = default;

Result<Editor, Error> Editor::open(std::vector<std::uint8_t> bytes) {
    // The type is checked first: exiv2 would otherwise open any container it knows, HEIF among them.
    if (!isWritable(bytes)) return fail(Error{ErrorKind::notWritable});
    // The packet size is checked on the raw bytes before any exiv2 parsing, and the error carries
    // the size found.
    if (const std::size_t xmp = largestXmpPacket(bytes); xmp > maxXmpPacketBytes)
        return fail(Error{ErrorKind::largeXmp, {}, xmp});
    try {
        auto state = std::make_unique<State>();
        // The bytes move into heap-held `State` before exiv2 is handed their pointer, so moving
        // the Editor later never moves the memory the image reads.
        state->bytes = std::move(bytes);
        state->image.reset(
            Exiv2::ImageFactory::open(state->bytes.data(), static_cast<long>(state->bytes.size())).release());
        // A null image means exiv2 recognised no image in the bytes.
        if (!state->image) return fail(Error{ErrorKind::unreadable});
        // A throw while reading the metadata is caught below as unreadable, with exiv2's message
        // attached.
        state->image->readMetadata();
        return Editor(std::move(state));
    } catch (const std::exception& error) {
        return fail(Error{ErrorKind::unreadable, error.what()});
    } catch (...) {
        return fail(Error{ErrorKind::unreadable});
    }
}

bool Editor::setProperty(std::string_view group, std::string_view name, const Value& value) {
    // An unknown property, or a value outside its domain, gives false before anything is touched.
    const PropertyKeys::Property* property = PropertyKeys::find(group, name);
    if (!property || !withinDomain(property->domain, value)) return false;
    Exiv2::Image& image = *state_->image;
    try {
        // Every form is made before any is stored, so a value that fits one place but not another
        // changes nothing.
        std::unique_ptr<Exiv2::Value> exif, xmp;
        std::vector<std::unique_ptr<Exiv2::Value>> iptc;
        if (property->exif != ExifForm::none) {
            exif = exifValue(property->exif, value);
            if (!exif.get()) return false;
        }
        // On WebP the IPTC form is skipped silently, not refused, and the other places are still
        // written.
        const bool iptcStored = property->iptc != IptcForm::none && keepsIptc(image);
        if (iptcStored) {
            switch (property->iptc) {
            case IptcForm::none: break;
            case IptcForm::text: {
                auto text = asText(value);
                if (!text) return false;
                iptc.push_back(std::make_unique<Exiv2::StringValue>(*text));
                break;
            }
            case IptcForm::repeated:
                for (const auto& item : asList(value)) iptc.push_back(std::make_unique<Exiv2::StringValue>(item));
                // An empty list is allowed and clears the key. A value that gave no items and is
                // not a list (a non-finite number) is refused.
                if (iptc.empty() && !std::holds_alternative<std::vector<std::string>>(value)) return false;
                break;
            case IptcForm::date: {
                auto text = asText(value);
                auto date = text ? iptcDate(*text) : std::nullopt;
                if (!date) return false;
                iptc.push_back(std::make_unique<Exiv2::DateValue>(*date));
                break;
            }
            case IptcForm::time: {
                auto text = asText(value);
                auto time = text ? iptcTime(*text) : std::nullopt;
                if (!time) return false;
                iptc.push_back(std::make_unique<Exiv2::TimeValue>(*time));
                break;
            }
            }
        }
        if (property->xmp != XmpForm::none && property->xmp != XmpForm::staleCopy) {
            xmp = xmpValue(property->xmp, value);
            // A date is in EXIF's shape by its domain; a number in its place goes into EXIF alone (and
            // does not read back), its stale mirror going.
            if (!xmp.get() && property->xmp != XmpForm::dateTime) return false;
        }
        // A value that found no place at all is refused, e.g. a non-date on a date property with
        // neither EXIF nor IPTC.
        if (!exif.get() && !iptcStored && !xmp.get()) return false;

        if (exif.get()) {
            const Exiv2::ExifKey key{std::string(property->exifKey)};
            // All old entries for the key are erased first, so the new value replaces them instead
            // of sitting beside them.
            eraseKey(image.exifData(), key);
            image.exifData().add(key, exif.get());
            // A GPS block names its version; readers may ignore one without it.
            if (property->exifKey.starts_with("Exif.GPSInfo.")) {
                const Exiv2::ExifKey version("Exif.GPSInfo.GPSVersionID");
                // An existing version is kept as it is; four unsigned bytes are added only when
                // there is none.
                if (image.exifData().findKey(version) == image.exifData().end()) {
                    Exiv2::Value::AutoPtr bytes = Exiv2::Value::create(Exiv2::unsignedByte);
                    bytes->read("2 3 0 0");
                    image.exifData().add(version, bytes.get());
                }
            }
        }
        if (iptcStored) {
            const Exiv2::IptcKey key{std::string(property->iptcKey)};
            eraseKey(image.iptcData(), key);
            for (const auto& item : iptc)
                if (image.iptcData().add(key, item.get()) != 0) return false;
        }
        // This also runs for a stale copy, or a date that could not be built, so the old XMP
        // mirror goes even when nothing replaces it.
        if (property->xmp != XmpForm::none) {
            eraseXmp(image.xmpData(), std::string(property->xmpKey));
            if (xmp.get()) image.xmpData().add(Exiv2::XmpKey(std::string(property->xmpKey)), xmp.get());
        }
        return true;
    } catch (...) {
        return false;
    }
}

void Editor::removeProperty(std::string_view group, std::string_view name) {
    const PropertyKeys::Property* property = PropertyKeys::find(group, name);
    // An unknown property is ignored.
    if (!property) return;
    Exiv2::Image& image = *state_->image;
    try {
        // Every place the property has is cleared, stale XMP copies included. A throw ends the
        // removal quietly; places already erased stay erased.
        if (property->exif != ExifForm::none) eraseKey(image.exifData(), Exiv2::ExifKey(std::string(property->exifKey)));
        if (property->iptc != IptcForm::none) eraseKey(image.iptcData(), Exiv2::IptcKey(std::string(property->iptcKey)));
        if (property->xmp != XmpForm::none) eraseXmp(image.xmpData(), std::string(property->xmpKey));
    } catch (...) {
    }
}

bool Editor::setPath(std::string_view path, const std::string& text) {
    auto key = xmpKey(path);
    if (!key) return false;
    try {
        Exiv2::XmpKey xmpKey(*key);
        Exiv2::XmpData& xmp = state_->image->xmpData();
        // The path, with all its array items and structure fields, is erased first, so an array
        // there is replaced by the single text.
        eraseXmp(xmp, *key);
        // Alternative texts stay alternative texts, so their readers keep finding them; anything
        // else takes the text as it is given.
        if (Exiv2::XmpProperties::propertyType(xmpKey) == Exiv2::langAlt) {
            Exiv2::LangAltValue languages;
            languages.value_["x-default"] = text;
            // exiv2's `add` answers 0 on success.
            return xmp.add(xmpKey, &languages) == 0;
        }
        Exiv2::XmpTextValue value(text);
        return xmp.add(xmpKey, &value) == 0;
    } catch (...) {
        return false;
    }
}

void Editor::removePath(std::string_view path) {
    // A path `xmpKey` refuses is ignored.
    if (auto key = xmpKey(path)) eraseXmp(state_->image->xmpData(), *key);
}

Result<std::vector<std::uint8_t>, Error> Editor::write() {
    Exiv2::Image& image = *state_->image;
    try {
        // IPTC texts are UTF-8; the envelope says so, or readers take them for Latin-1.
        bool unicode = false;
        // Any IPTC string dataset with a byte of 0x80 or more marks the data as needing the
        // character set.
        for (const auto& datum : image.iptcData())
            if (datum.typeId() == Exiv2::string && !isAscii(datum.toString())) unicode = true;
        const Exiv2::IptcKey characterSet("Iptc.Envelope.CharacterSet");
        // An existing character-set dataset is left as it is, and IPTC that is all ASCII gets
        // none.
        if (unicode && image.iptcData().findKey(characterSet) == image.iptcData().end())
            image.iptcData()["Iptc.Envelope.CharacterSet"] = "\x1b%G";
        // exiv2 keeps a WebP file's old XMP chunk when no XMP property is left: an empty packet
        // takes its place instead.
        if (image.imageType() == Exiv2::ImageType::webp && image.xmpData().empty()) {
            image.setXmpPacket(emptyXmpPacket);
            // With this set, exiv2 writes the packet just set instead of encoding one from the XMP
            // properties.
            image.writeXmpFromPacket(true);
        }
        // A packet past the cap would be refused by this very reader on the way back; it is
        // refused before anything is written.
        if (!image.xmpData().empty()) {
            std::string packet;
            // When encoding fails the check is skipped, and `writeMetadata` does its own encoding.
            if (Exiv2::XmpParser::encode(packet, image.xmpData(), Exiv2::XmpParser::useCompactFormat) == 0 &&
                packet.size() > maxXmpPacketBytes)
                return fail(Error{ErrorKind::largeXmp, {}, packet.size()});
        }
        image.writeMetadata();
        // This is switched back off so that a later write encodes from the XMP properties again,
        // not from the empty packet.
        image.writeXmpFromPacket(false);
        Exiv2::BasicIo& io = image.io();
        // The image's I/O now holds the rewritten file; it is opened and read whole.
        if (io.open() != 0) return fail(Error{ErrorKind::writeFailed});
        const long size = io.size();
        Exiv2::DataBuf buffer = io.read(size);
        io.close();
        // A short read is a failure rather than a truncated file.
        if (buffer.size_ != size) return fail(Error{ErrorKind::writeFailed});
        return std::vector<std::uint8_t>(buffer.pData_, buffer.pData_ + buffer.size_);
    } catch (const std::exception& error) {
        return fail(Error{ErrorKind::writeFailed, error.what()});
    } catch (...) {
        return fail(Error{ErrorKind::writeFailed});
    }
}

std::string shownAs(std::string_view group, std::string_view name, const std::string& text) {
    const PropertyKeys::Property* property = PropertyKeys::find(group, name);
    // Only properties kept as an EXIF clock are reshaped; other texts, and clocks that do not
    // parse, come back unchanged.
    if (!property || property->exif != ExifForm::clockTime) return text;
    auto parts = clockParts(text);
    return parts ? clockText(*parts) : text;
}

std::optional<PropertyValue> Editor::property(std::string_view group, std::string_view name) const {
    const PropertyKeys::Property* property = PropertyKeys::find(group, name);
    if (!property) return std::nullopt;
    Exiv2::Image& image = *state_->image;
    try {
        // Places are tried in order, EXIF, then IPTC, then XMP, and the first that gives a value
        // wins.
        if (property->exif != ExifForm::none) {
            auto datum = image.exifData().findKey(Exiv2::ExifKey(std::string(property->exifKey)));
            // A datum that is present but empty falls through to the next place.
            if (datum != image.exifData().end())
                if (auto value = exifProperty(*datum, property->exif)) return value;
        }
        if (property->iptc != IptcForm::none)
            if (auto value = iptcProperty(image.iptcData(), std::string(property->iptcKey), property->iptc)) return value;
        // A stale XMP copy is never read back.
        if (property->xmp == XmpForm::none || property->xmp == XmpForm::staleCopy) return std::nullopt;
        auto datum = image.xmpData().findKey(Exiv2::XmpKey(std::string(property->xmpKey)));
        if (datum == image.xmpData().end()) return std::nullopt;
        auto plain = plainValue(*datum);
        if (!plain) return std::nullopt;
        if (auto list = std::get_if<std::vector<std::string>>(&*plain)) {
            PropertyArray items(list->begin(), list->end());
            return PropertyValue(std::move(items));
        }
        const std::string& text = std::get<std::string>(*plain);
        if (property->xmp == XmpForm::number) {
            double number = 0;
            // A number form must parse whole; text that does not is returned as text below.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            if (error == std::errc() && end == text.data() + text.size()) return PropertyValue(number);
        }
        // A date read from XMP comes back in EXIF's shape, with any zone cut off.
        if (property->xmp == XmpForm::dateTime) return PropertyValue(exifFromIso(text));
        return PropertyValue(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<PlainValue> Editor::matchingTag(std::string_view group, std::string_view name) const {
    const PropertyKeys::Property* property = PropertyKeys::find(group, name);
    // Only the XMP place is read, and its value is returned as stored, with no number or date
    // conversion.
    if (!property || property->xmp == XmpForm::none || property->xmp == XmpForm::staleCopy) return std::nullopt;
    try {
        const Exiv2::XmpData& xmp = state_->image->xmpData();
        auto datum = xmp.findKey(Exiv2::XmpKey(std::string(property->xmpKey)));
        if (datum == xmp.end()) return std::nullopt;
        return plainValue(*datum);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> Editor::textAtPath(std::string_view path) const {
    auto key = xmpKey(path);
    if (!key) return std::nullopt;
    try {
        const Exiv2::XmpData& xmp = state_->image->xmpData();
        auto datum = xmp.findKey(Exiv2::XmpKey(*key));
        if (datum == xmp.end()) return std::nullopt;
        const Exiv2::TypeId type = datum->typeId();
        // Arrays and every other type give nothing; an alternative text gives its default-language
        // entry, or else its first.
        if (type != Exiv2::xmpText && type != Exiv2::langAlt) return std::nullopt;
        auto plain = plainValue(*datum);
        if (!plain) return std::nullopt;
        // Both types kept above give a text from `plainValue`, so this `get` holds.
        return std::get<std::string>(*plain);
    } catch (...) {
        return std::nullopt;
    }
}

bool Editor::hasPath(std::string_view path) const {
    auto key = xmpKey(path);
    if (!key) return false;
    // The same prefix rule as `eraseXmp` is used: a path counts as present when only its array
    // items or structure fields are stored.
    for (const auto& datum : state_->image->xmpData()) {
        const std::string& own = datum.key();
        if (own == *key || (own.size() > key->size() && own.compare(0, key->size(), *key) == 0 &&
                            (own[key->size()] == '[' || own[key->size()] == '/')))
            return true;
    }
    return false;
}

}  // namespace MetadataEditor
