// XMP sidecars: the bounded read, the properties taken from the packet, and the merge over a
// picture's property map.
#include "Metadata/Sidecar.hpp"

#include "Metadata/Metadata.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Unicode/Graphemes.hpp"
#include "Platform/Metadata/XMPMetadata.hpp"


#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

namespace Sidecar {

// Only unreadable carries a system detail; the empty return after the switch covers a kind outside
// the listed enumerators.
std::string Error::description() const {
    switch (kind) {
    case ErrorKind::notAbsolute:
        return "the sidecar path is not absolute";
    case ErrorKind::unreadable:
        return "the sidecar could not be read: " + detail;
    case ErrorKind::notRegularFile:
        return "the sidecar is not a regular file";
    case ErrorKind::tooLarge:
        return "the sidecar is larger than 32 MB";
    case ErrorKind::notXMP:
        return "the sidecar is not readable XMP";
    }
    return {};
}

namespace {

// The namespaces read, by the URIs their schemas assign; the prefix a file uses is never looked at.
namespace ns {
constexpr std::string_view dc = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view photoshop = "http://ns.adobe.com/photoshop/1.0/";
constexpr std::string_view lightroom = "http://ns.adobe.com/lightroom/1.0/";
constexpr std::string_view rights = "http://ns.adobe.com/xap/1.0/rights/";
constexpr std::string_view iptcCore = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
constexpr std::string_view exif = "http://ns.adobe.com/exif/1.0/";
constexpr std::string_view tiff = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view xmp = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view darktable = "http://darktable.sf.net/";
}  // namespace ns

// ---- Texts ----

std::string_view trimSpacesAndTabs(std::string_view text) {
    // Gives an empty view when the text holds nothing but spaces and tabs; otherwise both ends are
    // cut.
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The next code point of valid UTF-8 (expat hands out nothing else), advancing `at`.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    // The length comes from the lead byte alone: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, else four.
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut short by the end of the text yields U+FFFD and moves `at` to the end, so the
    // caller's loop still stops.
    if (at + static_cast<std::size_t>(length) > text.size()) {
        at = text.size();
        return 0xFFFD;
    }
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // Each continuation byte adds its low six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (int i = 1; i < length; ++i) point = (point << 6) | (byte(at + i) & 0x3F);
    at += static_cast<std::size_t>(length);
    return point;
}

// White space and line breaks as Unicode counts them.
bool isWhiteSpace(char32_t point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 ||
           point == 0x202F || point == 0x205F || point == 0x3000;
}

// An empty text counts as blank. U+FFFD is not white space, so a truncated sequence makes the text
// non-blank.
bool isBlank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (!isWhiteSpace(nextCodePoint(text, at))) return false;
    return true;
}

// A text that is not blank, unchanged and untrimmed.
std::optional<std::string_view> nonBlank(std::string_view text) {
    if (isBlank(text)) return std::nullopt;
    return text;
}

using Value = XMPMetadata::Value;

std::optional<std::string> text(const Value* value) {
    if (!value) return std::nullopt;
    std::optional<std::string_view> found;
    if (value->kind == Value::Kind::text) {
        // A plain text counts when it is not blank, and it keeps its surrounding white space.
        found = nonBlank(value->text);
    } else if (value->kind == Value::Kind::array) {
        // The first language alternative of a title or caption wins.
        for (const auto& item : value->items) {
            // Non-text items are skipped, and blank ones do not stop the search.
            if (item.kind != Value::Kind::text) continue;
            if ((found = nonBlank(item.text))) break;
        }
    }
    if (!found) return std::nullopt;
    // Cut by Graphemes::prefix to at most maxTextCharacters grapheme clusters.
    return std::string(Graphemes::prefix(*found, maxTextCharacters));
}

std::optional<std::vector<std::string>> list(const Value* value, std::size_t limit) {
    if (!value) return std::nullopt;
    std::vector<std::string> entries;
    auto add = [&](std::string_view entry) {
        // Blank entries are dropped; kept ones are cut to maxEntryCharacters grapheme clusters.
        if (!isBlank(entry)) entries.emplace_back(Graphemes::prefix(entry, maxEntryCharacters));
    };
    if (value->kind == Value::Kind::text) {
        add(value->text);
    } else if (value->kind == Value::Kind::array) {
        for (const auto& item : value->items) {
            // The limit counts kept entries, so blank items do not use it up; a single text value
            // gives at most one entry.
            if (entries.size() >= limit) break;
            if (item.kind == Value::Kind::text) add(item.text);
        }
    }
    // No kept entry means absent, so a returned list is never empty.
    if (entries.empty()) return std::nullopt;
    return entries;
}

// The last non-empty piece of each "Places|Europe|Paris", once each.
std::optional<std::vector<std::string>> leaves(const std::vector<std::string>& entries) {
    std::vector<std::string> found;
    for (const auto& entry : entries) {
        // Stops once maxLeaves distinct leaves are found, even if entries remain.
        if (found.size() >= maxLeaves) break;
        std::string_view rest(entry);
        std::optional<std::string_view> last;
        while (true) {
            // Splits on each bar; "Places|Paris|" still gives "Paris", because an empty piece
            // never replaces the last one seen.
            auto bar = rest.find('|');
            auto piece = rest.substr(0, bar);
            if (!piece.empty()) last = piece;
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
        // An entry of bars only, or one whose last piece is blank, gives no leaf.
        if (!last || isBlank(*last)) continue;
        bool seen = false;
        // Duplicates are found by a linear scan over the leaves already kept, of which there are
        // at most maxLeaves.
        for (const auto& leaf : found) seen = seen || leaf == *last;
        if (!seen) found.emplace_back(*last);
    }
    if (found.empty()) return std::nullopt;
    return found;
}

// ---- Numbers ----

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::string_view digits = text;
    // One sign is allowed. "+-5" fails because the minus then counts as a non-digit, and "-" alone
    // leaves nothing.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (!isDigit(c)) return std::nullopt;
    // from_chars takes a minus sign but not a plus.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    // A value past the signed 64-bit range makes from_chars report an error, which gives nothing.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A C-locale floating-point text, whole: no white space around it.
std::optional<double> floatingNumber(std::string_view text) {
    // One leading plus is stripped because from_chars refuses it; "+-1" is refused so the stripped
    // plus cannot hide a second sign.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    // from_chars also accepts texts such as "inf", "nan" and "1e3"; callers that need finite
    // values test isfinite themselves.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> darktableLabel(const Value* value) {
    // The numbers 0 to 4 index these names.
    static constexpr const char* names[] = {"Red", "Yellow", "Green", "Blue", "Purple"};
    auto entries = list(value, maxColorLabels);
    if (!entries) return std::nullopt;
    // The first entry that is a whole number from 0 to 4 wins: the entries "7", "2" give "Green".
    for (const auto& entry : *entries) {
        auto number = wholeNumber(trimSpacesAndTabs(entry));
        if (number && *number >= 0 && *number <= 4) return std::string(names[*number]);
    }
    return std::nullopt;
}

// ---- Capture clocks ----

std::string offsetText(int minutes) {
    // Hours and minutes always get two digits each: -330 becomes "-05:30" and 0 becomes "+00:00".
    char sign = minutes < 0 ? '-' : '+';
    minutes = std::abs(minutes);
    std::string text(1, sign);
    text += static_cast<char>('0' + minutes / 60 / 10);
    text += static_cast<char>('0' + minutes / 60 % 10);
    text += ':';
    text += static_cast<char>('0' + minutes % 60 / 10);
    text += static_cast<char>('0' + minutes % 60 % 10);
    return text;
}

// ---- Reading ----

std::string systemText(int error) { return std::strerror(error); }

}  // namespace

std::optional<Capture> capture(std::string_view text) {
    text = trimSpacesAndTabs(text);
    // Positions 4 and 7 must hold the same separator, "-" or ":", so "2021-07:04" fails; a time is
    // required, so a bare date shorter than 16 characters fails.
    if (text.size() < 16 || (text[4] != '-' && text[4] != ':') || text[7] != text[4] ||
        (text[10] != 'T' && text[10] != ' ') || text[13] != ':')
        return std::nullopt;
    std::string seconds = "00";
    std::size_t restAt = 16;
    // Seconds are optional. When given, any fraction after a dot is skipped digit by digit and
    // then dropped.
    if (text.size() > 16 && text[16] == ':') {
        if (text.size() < 19) return std::nullopt;
        seconds = std::string(text.substr(17, 2));
        restAt = 19;
        if (text.size() > 19 && text[19] == '.') {
            restAt = 20;
            while (restAt < text.size() && isDigit(text[restAt])) ++restAt;
        }
    }
    // Rebuilds the EXIF form from fixed positions and lets ExifWallClock::parse check every digit
    // and the calendar: "2021-07-04T18:30" becomes "2021:07:04 18:30:00".
    std::string clock = std::string(text.substr(0, 4)) + ":" + std::string(text.substr(5, 2)) + ":" +
                        std::string(text.substr(8, 2)) + " " + std::string(text.substr(11, 5)) + ":" + seconds;
    if (!ExifWallClock::parse(clock)) return std::nullopt;
    Capture result{clock, std::nullopt};
    // Whatever follows must be a complete zone: "Z" becomes "+00:00", "+02:00" stays, and any
    // other leftover fails the whole capture.
    std::string_view rest = text.substr(restAt);
    if (!rest.empty()) {
        auto minutes = Metadata::exifOffsetMinutes(rest);
        if (!minutes) return std::nullopt;
        result.offset = offsetText(*minutes);
    }
    return result;
}

std::optional<Coordinate> coordinate(std::string_view text, double limit, std::string_view refs) {
    text = trimSpacesAndTabs(text);
    if (text.empty()) return std::nullopt;
    // The reference is the last character; only ASCII letters upper-case to an admitted one, and
    // the long s (U+017F), which upper-cases to "S".
    char ref = 0;
    std::string_view rest;
    if (text.size() >= 2 && text.substr(text.size() - 2) == "\xC5\xBF") {
        ref = 'S';
        rest = text.substr(0, text.size() - 2);
    } else {
        unsigned char last = static_cast<unsigned char>(text.back());
        if (last >= 0x80) return std::nullopt;
        // Only ASCII lower-case letters are raised, so "48,51.4n" is read with "N".
        ref = static_cast<char>(last >= 'a' && last <= 'z' ? last - 'a' + 'A' : last);
        rest = text.substr(0, text.size() - 1);
    }
    // refs holds the two letters for this axis, so an "E" on a latitude fails.
    if (refs.find(ref) == std::string_view::npos) return std::nullopt;

    double pieces[3] = {0, 0, 0};
    std::size_t count = 0;
    while (true) {
        auto comma = rest.find(',');
        // Checked before each piece is read, so three pieces are accepted and a fourth fails.
        if (count == 3) return std::nullopt;
        auto number = floatingNumber(trimSpacesAndTabs(rest.substr(0, comma)));
        // Pieces are degrees, minutes and seconds, and each must be finite and not negative; an
        // empty piece, as in "48,,10N" or a bare "N", fails.
        if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
        pieces[count++] = *number;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Minutes and seconds stay below 60, and degrees may equal `limit`: "48,51.4N" gives 48 + 51.4
    // / 60 = 48.8567, and so does "48,51,24N".
    if (pieces[1] >= 60 || pieces[2] >= 60) return std::nullopt;
    double degrees = pieces[0] + pieces[1] / 60 + pieces[2] / 3600;
    if (degrees > limit) return std::nullopt;
    return Coordinate{degrees, ref};
}

std::optional<std::int64_t> orientation(std::string_view text) {
    auto number = wholeNumber(trimSpacesAndTabs(text));
    if (!number || *number < 1 || *number > 8) return std::nullopt;
    return number;
}

std::optional<std::int64_t> integral(std::string_view text) {
    text = trimSpacesAndTabs(text);
    if (auto number = wholeNumber(text)) return number;
    auto number = floatingNumber(text);
    // Floating texts must be whole and below 1000 in magnitude: "5.0" gives 5, while "2.5" and
    // "1e3" give nothing; plain digit texts have no such bound.
    if (!number || !std::isfinite(*number) || std::fabs(*number) >= 1000 || std::trunc(*number) != *number)
        return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

std::optional<Parsed> parse(std::span<const std::uint8_t> bytes) {
    // Only the properties read are held, so a packet of many others costs no memory.
    static const std::pair<std::string_view, std::string_view> wanted[] = {
        {ns::dc, "description"},         {ns::dc, "title"},          {ns::dc, "creator"},
        {ns::dc, "rights"},              {ns::dc, "subject"},        {ns::photoshop, "Headline"},
        {ns::photoshop, "Credit"},       {ns::photoshop, "City"},    {ns::photoshop, "State"},
        {ns::photoshop, "Country"},      {ns::photoshop, "DateCreated"},
        {ns::lightroom, "hierarchicalSubject"},                      {ns::rights, "UsageTerms"},
        {ns::iptcCore, "Location"},      {ns::exif, "DateTimeOriginal"},
        {ns::exif, "GPSLatitude"},       {ns::exif, "GPSLongitude"}, {ns::tiff, "Orientation"},
        {ns::xmp, "Rating"},             {ns::xmp, "Label"},         {ns::darktable, "colorlabels"},
    };
    // A linear search of the wanted list for each property the XMP parser reports; only matching
    // properties are kept.
    auto keep = [](std::string_view nameSpace, std::string_view name) {
        for (const auto& [uri, property] : wanted)
            if (uri == nameSpace && property == name) return true;
        return false;
    };
    auto packet = XMPMetadata::parse(bytes, keep);
    // The only point where parsing fails; past it, each property only sets its own field or leaves
    // it absent.
    if (!packet) return std::nullopt;

    // A later property of the same name replaces an earlier one.
    std::map<std::string, Value, std::less<>> tags;
    // The key is the namespace URI followed by the local name, and each value is moved out of the
    // packet.
    for (auto& tag : packet.value()) tags[tag.nameSpace + tag.name] = std::move(tag.value);
    auto tag = [&](std::string_view nameSpace, std::string_view name) -> const Value* {
        auto found = tags.find(std::string(nameSpace) + std::string(name));
        return found == tags.end() ? nullptr : &found->second;
    };

    Parsed parsed;
    Fields& fields = parsed.fields;
    fields.caption = text(tag(ns::dc, "description"));
    fields.title = text(tag(ns::dc, "title"));
    fields.headline = text(tag(ns::photoshop, "Headline"));
    fields.creators = list(tag(ns::dc, "creator"), maxCreators);
    fields.credit = text(tag(ns::photoshop, "Credit"));
    fields.rights = text(tag(ns::dc, "rights"));
    fields.keywords = list(tag(ns::dc, "subject"), maxKeywords);
    // Hierarchical keywords are read only when dc:subject gives no usable entry, and then only
    // their leaves are kept.
    if (!fields.keywords)
        if (auto hierarchical = list(tag(ns::lightroom, "hierarchicalSubject"), maxHierarchicalKeywords))
            fields.keywords = leaves(*hierarchical);
    fields.city = text(tag(ns::photoshop, "City"));
    fields.state = text(tag(ns::photoshop, "State"));
    fields.country = text(tag(ns::photoshop, "Country"));
    fields.usageTerms = text(tag(ns::rights, "UsageTerms"));
    fields.sublocation = text(tag(ns::iptcCore, "Location"));

    auto captureOf = [&](std::string_view nameSpace, std::string_view name) -> std::optional<Capture> {
        auto written = text(tag(nameSpace, name));
        return written ? capture(*written) : std::nullopt;
    };
    // The photoshop date is tried first; when it is missing or does not parse, the EXIF date is
    // used.
    fields.capture = captureOf(ns::photoshop, "DateCreated");
    if (!fields.capture) fields.capture = captureOf(ns::exif, "DateTimeOriginal");

    auto latitudeText = text(tag(ns::exif, "GPSLatitude"));
    auto longitudeText = text(tag(ns::exif, "GPSLongitude"));
    auto latitude = latitudeText ? coordinate(*latitudeText, 90, "NS") : std::nullopt;
    auto longitude = longitudeText ? coordinate(*longitudeText, 180, "EW") : std::nullopt;
    // A location needs both coordinates; a single valid one is dropped.
    if (latitude && longitude)
        fields.location = Location{latitude->degrees, std::string(1, latitude->ref), longitude->degrees,
                                   std::string(1, longitude->ref)};

    if (auto written = text(tag(ns::tiff, "Orientation"))) fields.orientation = orientation(*written);

    if (auto written = text(tag(ns::xmp, "Rating"))) {
        auto rating = integral(*written);
        // -1 marks a reject, and 1 to 5 set the rating; 0, other numbers and non-integral texts
        // leave both unset. An empty optional never equals -1.
        if (rating == -1)
            parsed.marks.reject = true;
        else if (rating && *rating >= 1 && *rating <= 5)
            parsed.marks.rating = rating;
    }
    parsed.marks.label = text(tag(ns::xmp, "Label"));
    // The xmp Label wins; the numeric color labels are read only when it is absent.
    if (!parsed.marks.label) parsed.marks.label = darktableLabel(tag(ns::darktable, "colorlabels"));
    return parsed;
}

namespace {

Result<Parsed, Error> readFile(const std::string& path) {
    // A path is refused unless it starts with a slash, before any file access.
    if (path.empty() || path.front() != '/') return fail(Error{ErrorKind::notAbsolute, {}});
    auto bytes = Files::readWholeFile(path, maxSidecarBytes);
    if (!bytes) {
        const Files::Error& error = bytes.error();
        switch (error.kind) {
        // The system would read the path only up to a NUL: another file than the one named.
        case Files::ErrorKind::nulInPath: return fail(Error{ErrorKind::unreadable, systemText(EINVAL)});
        case Files::ErrorKind::openFailed:
        case Files::ErrorKind::readFailed: return fail(Error{ErrorKind::unreadable, systemText(error.systemError)});
        case Files::ErrorKind::notRegularFile: return fail(Error{ErrorKind::notRegularFile, {}});
        case Files::ErrorKind::tooLarge: return fail(Error{ErrorKind::tooLarge, {}});
        }
    }

    // Bytes that are not an XMP packet give notXMP.
    auto parsed = parse(*bytes);
    if (!parsed) return fail(Error{ErrorKind::notXMP, {}});
    return std::move(*parsed);
}

}  // namespace

// Uses the path's native string, so the slash check sees the path as spelled.
Result<Parsed, Error> read(const std::filesystem::path& path) { return readFile(path.native()); }

// ---- Merging ----

namespace {

using Pair = std::pair<const char*, std::optional<PropertyValue>>;

std::optional<PropertyValue> textValue(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return PropertyValue(*text);
}

// Each string becomes one element, in the same order.
std::optional<PropertyValue> listValue(const std::optional<std::vector<std::string>>& list) {
    if (!list) return std::nullopt;
    PropertyArray array;
    for (const auto& entry : *list) array.emplace_back(entry);
    return PropertyValue(std::move(array));
}

// Returns a copy of the group. A missing key, or a value that is not a map, gives an empty map,
// which replaces that value once written back.
PropertyMap groupOf(const PropertyMap& properties, const std::string& key) {
    auto found = properties.find(key);
    if (found != properties.end())
        if (auto group = found->second.as<PropertyMap>()) return *group;
    return {};
}

// Sets the present values in one group, keeping its other keys; creates no empty group.
void update(const std::string& groupKey, const std::vector<Pair>& pairs, PropertyMap& properties) {
    // Tests first whether any value is present, so fields that are all absent add no empty group.
    bool any = false;
    for (const auto& pair : pairs) any = any || pair.second.has_value();
    if (!any) return;
    PropertyMap group = groupOf(properties, groupKey);
    for (const auto& [key, value] : pairs)
        if (value) group[key] = *value;
    // The group is written back whole, so keys of the file that the sidecar does not give survive.
    properties[groupKey] = std::move(group);
}

}  // namespace

PropertyMap merge(const Fields& fields, PropertyMap properties, Orientation orientation) {
    update("{IPTC}",
           {
               {"Caption/Abstract", textValue(fields.caption)},
               {"ObjectName", textValue(fields.title)},
               {"Headline", textValue(fields.headline)},
               {"Byline", listValue(fields.creators)},
               {"Credit", textValue(fields.credit)},
               {"CopyrightNotice", textValue(fields.rights)},
               {"Keywords", listValue(fields.keywords)},
               {"City", textValue(fields.city)},
               {"Province/State", textValue(fields.state)},
               {"Country/PrimaryLocationName", textValue(fields.country)},
               {"RightsUsageTerms", textValue(fields.usageTerms)},
               {"SubLocation", textValue(fields.sublocation)},
           },
           properties);

    if (fields.capture) {
        PropertyMap exif = groupOf(properties, "{Exif}");
        if (fields.capture->offset) {
            exif["OffsetTimeOriginal"] = *fields.capture->offset;
        } else {
            // A zone never outlives the clock it belonged to.
            auto clock = exif.find("DateTimeOriginal");
            auto fileClock = clock == exif.end() ? nullptr : clock->second.as<std::string>();
            // The file's offset survives only when the file's DateTimeOriginal is exactly the same
            // text as the sidecar clock; otherwise it is erased before the clock is replaced.
            if (!fileClock || *fileClock != fields.capture->clock) exif.erase("OffsetTimeOriginal");
        }
        exif["DateTimeOriginal"] = fields.capture->clock;
        properties["{Exif}"] = std::move(exif);
    }

    // All four GPS values are always present here, so the group is always written.
    if (fields.location) {
        const Location& location = *fields.location;
        update("{GPS}",
               {
                   {"Latitude", PropertyValue(location.latitude)},
                   {"LatitudeRef", PropertyValue(location.latitudeRef)},
                   {"Longitude", PropertyValue(location.longitude)},
                   {"LongitudeRef", PropertyValue(location.longitudeRef)},
               },
               properties);
    }

    // The orientation goes both to the top-level key and into {TIFF}, and only when the caller
    // asks for it and the sidecar gave one from 1 to 8.
    if (orientation == Orientation::write && fields.orientation) {
        properties["Orientation"] = PropertyValue(*fields.orientation);
        update("{TIFF}", {{"Orientation", PropertyValue(*fields.orientation)}}, properties);
    }
    return properties;
}

}  // namespace Sidecar
