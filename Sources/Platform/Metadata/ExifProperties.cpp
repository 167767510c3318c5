/*
 * Turns metadata that exiv2 reads into a property map of groups ("{Exif}", "{ExifAux}", "{TIFF}",
 * "{GPS}", "{IPTC}"), keeping only the tags named in the key tables below. fromBytes opens a whole
 * image file and fromExifBlock decodes a bare EXIF block; both hand exiv2's data to collect, which
 * looks each tag up by group and name. convert then shapes the value, first by the table's Shape
 * and then by the stored type. An exception thrown while reading one tag drops only that tag, and
 * one thrown while opening or decoding yields an empty Found.
 */
#include "Platform/Metadata/ExifProperties.hpp"

#include <exiv2/exiv2.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace ExifProperties {
namespace {

// How a value is written into the map, where the stored type alone would not say it.
enum class Shape {
    // convert hands this to numberOrList without forcing a list, so a count of one gives a bare
    // value.
    natural,  // one number or text; a list when the tag holds several
    list,     // always a list, even of one
    version,  // four version digits stored as bytes or characters: [2, 3, 2]
    bytes,    // a list of the stored bytes
    // The first stored byte as a number; nothing when the value holds no bytes.
    firstByte,
    comment,  // an EXIF comment with its character code
    degrees,  // degrees, minutes and seconds as one number
    gpsTime,  // hours, minutes and seconds as text
};

// One table row; a tag whose exiv2 name is in no table never reaches the map.
struct Key {
    std::string_view stored;  // exiv2's tag name
    std::string_view key;     // the property map's key
    Shape shape = Shape::natural;
};

// Tags of exiv2's "Photo" group; a few map keys are spelled differently from the stored name, such
// as SubSecTime stored as SubsecTime.
constexpr std::array exifKeys{
    Key{"ExposureTime", "ExposureTime"}, Key{"FNumber", "FNumber"}, Key{"ExposureProgram", "ExposureProgram"},
    Key{"SpectralSensitivity", "SpectralSensitivity"}, Key{"ISOSpeedRatings", "ISOSpeedRatings", Shape::list},
    Key{"SensitivityType", "SensitivityType"}, Key{"StandardOutputSensitivity", "StandardOutputSensitivity"},
    Key{"RecommendedExposureIndex", "RecommendedExposureIndex"}, Key{"ISOSpeed", "ISOSpeed"},
    Key{"ISOSpeedLatitudeyyy", "ISOSpeedLatitudeyyy"}, Key{"ISOSpeedLatitudezzz", "ISOSpeedLatitudezzz"},
    Key{"ExifVersion", "ExifVersion", Shape::version}, Key{"DateTimeOriginal", "DateTimeOriginal"},
    Key{"DateTimeDigitized", "DateTimeDigitized"}, Key{"OffsetTime", "OffsetTime"},
    Key{"OffsetTimeOriginal", "OffsetTimeOriginal"}, Key{"OffsetTimeDigitized", "OffsetTimeDigitized"},
    Key{"ComponentsConfiguration", "ComponentsConfiguration", Shape::bytes},
    Key{"CompressedBitsPerPixel", "CompressedBitsPerPixel"}, Key{"ShutterSpeedValue", "ShutterSpeedValue"},
    Key{"ApertureValue", "ApertureValue"}, Key{"BrightnessValue", "BrightnessValue"},
    Key{"ExposureBiasValue", "ExposureBiasValue"}, Key{"MaxApertureValue", "MaxApertureValue"},
    Key{"SubjectDistance", "SubjectDistance"}, Key{"MeteringMode", "MeteringMode"}, Key{"LightSource", "LightSource"},
    Key{"Flash", "Flash"}, Key{"FocalLength", "FocalLength"}, Key{"SubjectArea", "SubjectArea", Shape::list},
    Key{"UserComment", "UserComment", Shape::comment}, Key{"SubSecTime", "SubsecTime"},
    Key{"SubSecTimeOriginal", "SubsecTimeOriginal"}, Key{"SubSecTimeDigitized", "SubsecTimeDigitized"},
    Key{"FlashpixVersion", "FlashPixVersion", Shape::version}, Key{"ColorSpace", "ColorSpace"},
    Key{"PixelXDimension", "PixelXDimension"}, Key{"PixelYDimension", "PixelYDimension"},
    Key{"RelatedSoundFile", "RelatedSoundFile"}, Key{"FlashEnergy", "FlashEnergy"},
    Key{"FocalPlaneXResolution", "FocalPlaneXResolution"}, Key{"FocalPlaneYResolution", "FocalPlaneYResolution"},
    Key{"FocalPlaneResolutionUnit", "FocalPlaneResolutionUnit"}, Key{"SubjectLocation", "SubjectLocation", Shape::list},
    Key{"ExposureIndex", "ExposureIndex"}, Key{"SensingMethod", "SensingMethod"},
    Key{"FileSource", "FileSource", Shape::firstByte}, Key{"SceneType", "SceneType", Shape::firstByte},
    Key{"CustomRendered", "CustomRendered"}, Key{"ExposureMode", "ExposureMode"}, Key{"WhiteBalance", "WhiteBalance"},
    Key{"DigitalZoomRatio", "DigitalZoomRatio"}, Key{"FocalLengthIn35mmFilm", "FocalLenIn35mmFilm"},
    Key{"SceneCaptureType", "SceneCaptureType"}, Key{"GainControl", "GainControl"}, Key{"Contrast", "Contrast"},
    Key{"Saturation", "Saturation"}, Key{"Sharpness", "Sharpness"}, Key{"SubjectDistanceRange", "SubjectDistRange"},
    Key{"ImageUniqueID", "ImageUniqueID"}, Key{"CameraOwnerName", "CameraOwnerName"},
    Key{"BodySerialNumber", "BodySerialNumber"}, Key{"LensSpecification", "LensSpecification", Shape::list},
    Key{"LensMake", "LensMake"}, Key{"LensModel", "LensModel"}, Key{"LensSerialNumber", "LensSerialNumber"},
    Key{"Gamma", "Gamma"}, Key{"CompositeImage", "CompositeImage"},
};

// Tags of exiv2's "Image" group, the first directory.
constexpr std::array tiffKeys{
    Key{"Make", "Make"}, Key{"Model", "Model"}, Key{"Software", "Software"}, Key{"DateTime", "DateTime"},
    Key{"Orientation", "Orientation"}, Key{"XResolution", "XResolution"}, Key{"YResolution", "YResolution"},
    Key{"ResolutionUnit", "ResolutionUnit"}, Key{"Artist", "Artist"}, Key{"Copyright", "Copyright"},
    Key{"HostComputer", "HostComputer"}, Key{"ImageDescription", "ImageDescription"},
    Key{"DocumentName", "DocumentName"}, Key{"Compression", "Compression"},
    Key{"PhotometricInterpretation", "PhotometricInterpretation"}, Key{"TileWidth", "TileWidth"},
    Key{"TileLength", "TileLength"}, Key{"WhitePoint", "WhitePoint", Shape::list},
    Key{"PrimaryChromaticities", "PrimaryChromaticities", Shape::list},
};

// GPS map keys drop the "GPS" prefix, so GPSLatitude becomes "Latitude"; the hemisphere stays a
// separate "LatitudeRef" key.
constexpr std::array gpsKeys{
    Key{"GPSVersionID", "GPSVersion", Shape::bytes}, Key{"GPSLatitudeRef", "LatitudeRef"},
    Key{"GPSLatitude", "Latitude", Shape::degrees}, Key{"GPSLongitudeRef", "LongitudeRef"},
    Key{"GPSLongitude", "Longitude", Shape::degrees}, Key{"GPSAltitudeRef", "AltitudeRef"},
    Key{"GPSAltitude", "Altitude"}, Key{"GPSTimeStamp", "TimeStamp", Shape::gpsTime},
    Key{"GPSSatellites", "Satellites"}, Key{"GPSStatus", "Status"}, Key{"GPSMeasureMode", "MeasureMode"},
    Key{"GPSDOP", "DOP"}, Key{"GPSSpeedRef", "SpeedRef"}, Key{"GPSSpeed", "Speed"}, Key{"GPSTrackRef", "TrackRef"},
    Key{"GPSTrack", "Track"}, Key{"GPSImgDirectionRef", "ImgDirectionRef"}, Key{"GPSImgDirection", "ImgDirection"},
    Key{"GPSMapDatum", "MapDatum"}, Key{"GPSDestLatitudeRef", "DestLatitudeRef"},
    Key{"GPSDestLatitude", "DestLatitude", Shape::degrees}, Key{"GPSDestLongitudeRef", "DestLongitudeRef"},
    Key{"GPSDestLongitude", "DestLongitude", Shape::degrees}, Key{"GPSDestBearingRef", "DestBearingRef"},
    Key{"GPSDestBearing", "DestBearing"}, Key{"GPSDestDistanceRef", "DestDistanceRef"},
    Key{"GPSDestDistance", "DestDistance"}, Key{"GPSProcessingMethod", "ProcessingMethod", Shape::comment},
    Key{"GPSAreaInformation", "AreaInformation", Shape::comment}, Key{"GPSDateStamp", "DateStamp"},
    Key{"GPSDifferential", "Differential"}, Key{"GPSHPositioningError", "HPositioningError"},
};

// IPTC datasets; the repeatable ones the map holds as lists.
constexpr std::array iptcKeys{
    Key{"ObjectName", "ObjectName"}, Key{"EditStatus", "EditStatus"}, Key{"Urgency", "Urgency"},
    Key{"Subject", "SubjectReference", Shape::list}, Key{"Category", "Category"},
    Key{"SuppCategory", "SupplementalCategory", Shape::list}, Key{"FixtureId", "FixtureIdentifier"},
    Key{"Keywords", "Keywords", Shape::list}, Key{"LocationCode", "ContentLocationCode", Shape::list},
    Key{"LocationName", "ContentLocationName", Shape::list}, Key{"ReleaseDate", "ReleaseDate"},
    Key{"ReleaseTime", "ReleaseTime"}, Key{"ExpirationDate", "ExpirationDate"},
    Key{"ExpirationTime", "ExpirationTime"}, Key{"SpecialInstructions", "SpecialInstructions"},
    Key{"ActionAdvised", "ActionAdvised"}, Key{"ReferenceService", "ReferenceService"},
    Key{"ReferenceDate", "ReferenceDate"}, Key{"ReferenceNumber", "ReferenceNumber"},
    Key{"DateCreated", "DateCreated"}, Key{"TimeCreated", "TimeCreated"},
    Key{"DigitizationDate", "DigitalCreationDate"}, Key{"DigitizationTime", "DigitalCreationTime"},
    Key{"Program", "OriginatingProgram"}, Key{"ProgramVersion", "ProgramVersion"}, Key{"ObjectCycle", "ObjectCycle"},
    Key{"Byline", "Byline", Shape::list}, Key{"BylineTitle", "BylineTitle", Shape::list}, Key{"City", "City"},
    Key{"SubLocation", "SubLocation"}, Key{"ProvinceState", "Province/State"},
    Key{"CountryCode", "Country/PrimaryLocationCode"}, Key{"CountryName", "Country/PrimaryLocationName"},
    Key{"TransmissionReference", "OriginalTransmissionReference"}, Key{"Headline", "Headline"},
    Key{"Credit", "Credit"}, Key{"Source", "Source"}, Key{"Copyright", "CopyrightNotice"},
    Key{"Contact", "Contact", Shape::list}, Key{"Caption", "Caption/Abstract"}, Key{"Writer", "Writer/Editor"},
    Key{"ImageType", "ImageType"}, Key{"ImageOrientation", "ImageOrientation"}, Key{"Language", "LanguageIdentifier"},
};

// Linear search that returns the first row with this stored name, or nullptr so the caller skips
// the tag.
template <std::size_t N>
const Key* lookUp(const std::array<Key, N>& keys, std::string_view stored) {
    for (const auto& key : keys)
        if (key.stored == stored) return &key;
    return nullptr;
}

// NaN and the infinities become 0, so the map never holds a non-finite number.
double finite(double value) { return std::isfinite(value) ? value : 0.0; }

// Rationals as the exact quotient in double precision (exiv2's toFloat rounds to single).
double realAt(const Exiv2::Value& value, long i) {
    const Exiv2::TypeId type = value.typeId();
    if (type == Exiv2::unsignedRational || type == Exiv2::signedRational) {
        const Exiv2::Rational r = value.toRational(i);
        // A zero denominator gives 0 rather than an infinity; 1/3 gives 0.333… in full double
        // precision.
        if (r.second == 0) return 0.0;
        return finite(static_cast<double>(r.first) / static_cast<double>(r.second));
    }
    return finite(static_cast<double>(value.toFloat(i)));
}

// Anything of these types comes out as a double, never an integer.
bool isRational(Exiv2::TypeId type) {
    return type == Exiv2::unsignedRational || type == Exiv2::signedRational || type == Exiv2::tiffFloat ||
           type == Exiv2::tiffDouble;
}

// tiffIfd counts as an integer, so a directory offset is read with toLong.
bool isInteger(Exiv2::TypeId type) {
    switch (type) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::tiffIfd: return true;
    default: return false;
    }
}

// Texts end at their first NUL and lose trailing blanks, which cameras pad fixed fields with.
std::string cleanText(std::string text) {
    // "Canon\0junk  " becomes "Canon". Only spaces, line feeds and carriage returns are trimmed;
    // tabs stay.
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::optional<PropertyValue> numberOrList(const Exiv2::Value& value, bool alwaysList) {
    const long count = value.count();
    // Nothing for an empty value, so a tag with no entries adds no key.
    if (count < 1) return std::nullopt;
    const Exiv2::TypeId type = value.typeId();
    auto one = [&](long i) -> PropertyValue {
        if (isRational(type)) return realAt(value, i);
        return static_cast<std::int64_t>(value.toLong(i));
    };
    // A single value stays bare unless the key is list-shaped.
    if (count == 1 && !alwaysList) return one(0);
    PropertyArray list;
    // A tag cannot hold more values than bytes in its file, but a map of millions helps nobody.
    for (long i = 0; i < count && i < 4096; ++i) list.push_back(one(i));
    return PropertyValue(std::move(list));
}

std::vector<std::uint8_t> rawBytes(const Exiv2::Value& value) {
    // Copies value.size() bytes in little-endian order, so a multi-byte integer comes out low byte
    // first.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(value.size()));
    if (!bytes.empty()) value.copy(bytes.data(), Exiv2::littleEndian);
    return bytes;
}

std::optional<PropertyValue> convert(const Exiv2::Value& value, Shape shape) {
    const Exiv2::TypeId type = value.typeId();
    // The special shapes return here; list and natural fall through to the type-based conversion
    // after the switch.
    switch (shape) {
    case Shape::version: {
        // "0232" is version 2.3.2: the first digit pair is the major version.
        std::vector<std::uint8_t> bytes = rawBytes(value);
        // Exactly four bytes are needed, and every one must be an ASCII digit, or the tag is
        // dropped.
        if (bytes.size() != 4) return std::nullopt;
        PropertyArray list;
        for (auto byte : bytes)
            if (byte < '0' || byte > '9') return std::nullopt;
        list.push_back(static_cast<std::int64_t>((bytes[0] - '0') * 10 + (bytes[1] - '0')));
        list.push_back(static_cast<std::int64_t>(bytes[2] - '0'));
        list.push_back(static_cast<std::int64_t>(bytes[3] - '0'));
        return PropertyValue(std::move(list));
    }
    case Shape::bytes: {
        PropertyArray list;
        // Integer-typed data goes through numberOrList with a forced list, so even one value
        // becomes a list. Other types give one entry per raw byte.
        if (isInteger(type)) return numberOrList(value, true);
        for (auto byte : rawBytes(value)) list.push_back(static_cast<std::int64_t>(byte));
        if (list.empty()) return std::nullopt;
        return PropertyValue(std::move(list));
    }
    case Shape::firstByte: {
        auto bytes = rawBytes(value);
        if (bytes.empty()) return std::nullopt;
        return PropertyValue(static_cast<std::int64_t>(bytes[0]));
    }
    case Shape::comment: {
        // A CommentValue gives its text through exiv2's comment(), which is then cleaned.
        if (auto comment = dynamic_cast<const Exiv2::CommentValue*>(&value)) return PropertyValue(cleanText(comment->comment()));
        auto bytes = rawBytes(value);
        std::string text(bytes.begin(), bytes.end());
        // An undefined text field starts with an 8-byte character code ("ASCII\0\0\0").
        if (text.size() >= 8 && (text.rfind("ASCII", 0) == 0 || text.rfind("UNICODE", 0) == 0 ||
                                 text.compare(0, 8, std::string(8, '\0')) == 0))
            text.erase(0, 8);
        return PropertyValue(cleanText(text));
    }
    case Shape::degrees: {
        // [40, 26, 46.302] gives 40 + 26/60 + 46.302/3600 = 40.446195. A shorter list adds fewer
        // terms. No sign is applied; the Ref key carries it.
        if (value.count() < 1) return std::nullopt;
        double degrees = realAt(value, (0));
        if (value.count() > 1) degrees += realAt(value, (1)) / 60.0;
        if (value.count() > 2) degrees += realAt(value, (2)) / 3600.0;
        return PropertyValue(degrees);
    }
    case Shape::gpsTime: {
        // Hours, minutes and seconds must all be present; clockText formats them.
        if (value.count() < 3) return std::nullopt;
        return PropertyValue(clockText(realAt(value, 0), realAt(value, 1), realAt(value, 2)));
    }
    case Shape::list:
    case Shape::natural: break;
    }
    // Text types are cut at their first NUL and trimmed.
    if (type == Exiv2::asciiString || type == Exiv2::string || type == Exiv2::xmpText)
        return PropertyValue(cleanText(value.toString()));
    // A value of exiv2's comment type is handled like a comment-shaped key, even when its table
    // row says natural.
    if (type == Exiv2::comment) return convert(value, Shape::comment);
    // Numbers come out as a list only for list-shaped keys or for several values.
    if (isInteger(type) || isRational(type)) return numberOrList(value, shape == Shape::list);
    // Kept only when, after cleaning, it is non-empty and every byte is printable ASCII (32 to
    // 126).
    if (type == Exiv2::undefined) {
        // Undefined data that holds printable text (some cameras store their strings so).
        auto bytes = rawBytes(value);
        std::string text = cleanText(std::string(bytes.begin(), bytes.end()));
        for (unsigned char c : text)
            if (c < 32 || c > 126) return std::nullopt;
        if (text.empty()) return std::nullopt;
        return PropertyValue(text);
    }
    // Any other stored type adds no key.
    return std::nullopt;
}

// IPTC dates and times in the compact forms the map uses: "20240101" and "122000+0200".
std::optional<PropertyValue> iptcValue(const Exiv2::Iptcdatum& datum) {
    const Exiv2::Value& value = datum.value();
    // A date of 2024-01-01 gives "20240101".
    if (auto date = dynamic_cast<const Exiv2::DateValue*>(&value)) {
        const auto& d = date->getDate();
        char text[48];
        std::snprintf(text, sizeof text, "%04d%02d%02d", d.year, d.month, d.day);
        return PropertyValue(std::string(text));
    }
    if (auto time = dynamic_cast<const Exiv2::TimeValue*>(&value)) {
        const auto& t = time->getTime();
        // The zone counts as negative when either part is below zero, and both parts are printed
        // without sign. A time of 12:20:00 with tzHour -5 and tzMinute -30 gives "122000-0530".
        const bool negative = t.tzHour < 0 || t.tzMinute < 0;
        char text[64];
        std::snprintf(text, sizeof text, "%02d%02d%02d%c%02d%02d", t.hour, t.minute, t.second, negative ? '-' : '+',
                      std::abs(t.tzHour), std::abs(t.tzMinute));
        return PropertyValue(std::string(text));
    }
    // Numeric datasets give only their first value.
    if (value.typeId() == Exiv2::unsignedShort || value.typeId() == Exiv2::unsignedLong)
        return PropertyValue(static_cast<std::int64_t>(value.toLong(0)));
    // Anything else becomes its cleaned text form.
    return PropertyValue(cleanText(value.toString()));
}

// The name test matches the eight list-shaped IPTC keys, so repeated datasets of those names
// collect into one list in file order.
void put(PropertyMap& group, const Key& key, PropertyValue value) {
    if (key.shape == Shape::list && (key.stored == "Keywords" || key.stored == "Byline" || key.stored == "BylineTitle" ||
                                     key.stored == "SuppCategory" || key.stored == "Contact" || key.stored == "Subject" ||
                                     key.stored == "LocationCode" || key.stored == "LocationName")) {
        // Repeated IPTC datasets gather into one list.
        auto& slot = group[std::string(key.key)];
        // A fresh slot, or one not yet holding a list, becomes an empty list before the append.
        if (!slot.as<PropertyArray>()) slot = PropertyArray{};
        slot.as<PropertyArray>()->push_back(std::move(value));
        return;
    }
    // emplace leaves an existing key alone, so for a repeated non-list dataset the first one read
    // wins.
    group.emplace(std::string(key.key), std::move(value));
}

// Every group map is filled with emplace, so the first datum read for a key is the one kept. exiv2
// groups other than Photo, Image and GPSInfo are ignored.
Found collect(const Exiv2::ExifData& exif, const Exiv2::IptcData& iptc) {
    Found found;
    PropertyMap exifGroup, auxGroup, tiffGroup, gpsGroup, iptcGroup;
    for (const auto& datum : exif) {
        const std::string group = datum.groupName();
        const std::string name = datum.tagName();
        try {
            if (group == "Photo") {
                if (const Key* key = lookUp(exifKeys, name))
                    if (auto value = convert(datum.value(), key->shape)) exifGroup.emplace(std::string(key->key), *value);
            } else if (group == "Image") {
                if (const Key* key = lookUp(tiffKeys, name))
                    if (auto value = convert(datum.value(), key->shape)) {
                        // found.orientation is set only when the value came out as a single
                        // integer; a list or text leaves it unchanged.
                        if (name == "Orientation") {
                            if (auto number = value->as<std::int64_t>()) found.orientation = *number;
                        }
                        tiffGroup.emplace(std::string(key->key), *value);
                    }
                // Older cameras keep the lens in the first directory under its EXIF 2.3 tag numbers.
                if (name == "LensModel" || name == "LensInfo")
                    if (auto value = convert(datum.value(), Shape::natural))
                        auxGroup.emplace(name == "LensModel" ? "LensModel" : "LensInfo", *value);
            } else if (group == "GPSInfo") {
                if (const Key* key = lookUp(gpsKeys, name))
                    if (auto value = convert(datum.value(), key->shape)) gpsGroup.emplace(std::string(key->key), *value);
            }
        } catch (...) {
            // One unreadable tag costs only itself.
        }
    }
    for (const auto& datum : iptc) {
        // Only the application record is mapped; datasets of any other record are skipped.
        if (datum.recordName() != "Application2") continue;
        try {
            if (const Key* key = lookUp(iptcKeys, datum.tagName()))
                if (auto value = iptcValue(datum)) put(iptcGroup, *key, std::move(*value));
        } catch (...) {
        }
    }
    // Groups that gained no key are left out, so an image with no mapped tags gives a Found with
    // no groups.
    if (!exifGroup.empty()) found.groups.emplace("{Exif}", std::move(exifGroup));
    if (!auxGroup.empty()) found.groups.emplace("{ExifAux}", std::move(auxGroup));
    if (!tiffGroup.empty()) found.groups.emplace("{TIFF}", std::move(tiffGroup));
    if (!gpsGroup.empty()) found.groups.emplace("{GPS}", std::move(gpsGroup));
    if (!iptcGroup.empty()) found.groups.emplace("{IPTC}", std::move(iptcGroup));
    return found;
}

// A null image gives an empty Found. readMetadata may throw; fromBytes catches it.
Found readImage(Exiv2::Image::AutoPtr image) {
    if (!image.get()) return {};
    image->readMetadata();
    return collect(image->exifData(), image->iptcData());
}

}  // namespace

// Hours and minutes are truncated toward zero. Whole seconds print as "12:05:07", and 7.5 seconds
// prints as "12:05:07.50".
std::string clockText(double hours, double minutes, double seconds) {
    long hour = static_cast<long>(hours), minute = static_cast<long>(minutes);
    char text[64];
    if (seconds == std::floor(seconds)) {
        std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", hour, minute, static_cast<long>(seconds));
        return text;
    }
    // The hundredths as printf rounds them: whether they reach 60 is read from its own text.
    char shown[48];
    // Seconds of 59.996 round to "60.00". 12:05:59.996 then becomes "12:06:00.00", and
    // 12:59:59.996 becomes "13:00:00.00".
    std::snprintf(shown, sizeof shown, "%05.2f", seconds);
    // Seconds of 60 or more are printed as they are, since only a value that rounds up to 60 is
    // carried.
    if (seconds < 60 && std::strncmp(shown, "60.", 3) == 0) {
        if (minute < 59) {
            ++minute;
            std::strcpy(shown, "00.00");
        } else if (minute == 59 && hour < 23) {
            ++hour;
            minute = 0;
            std::strcpy(shown, "00.00");
        } else {
            // When no carry fits (23:59, or a minute beyond 59) the seconds are held at 59.99 so
            // the text never shows 60.
            std::strcpy(shown, "59.99");
        }
    }
    std::snprintf(text, sizeof text, "%02ld:%02ld:%s", hour, minute, shown);
    return text;
}

Found fromBytes(std::span<const std::uint8_t> bytes) {
    // Empty input gives an empty Found without calling exiv2.
    if (bytes.empty()) return {};
    try {
        // exiv2 detects the file type from the bytes. Any exception, including an unknown format
        // or a failed read, gives an empty Found.
        return readImage(Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size())));
    } catch (...) {
        return {};
    }
}

Found fromExifBlock(std::span<const std::uint8_t> block) {
    // An APP1 payload still carrying its "Exif\0\0" header is stripped to the TIFF data that
    // follows it.
    if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0) block = block.subspan(6);
    // Fewer than eight bytes cannot hold a TIFF header, so nothing is decoded.
    if (block.size() < 8) return {};
    try {
        Exiv2::ExifData exif;
        Exiv2::ExifParser::decode(exif, block.data(), static_cast<std::uint32_t>(block.size()));
        // A bare EXIF block has no IPTC data, so only the EXIF, auxiliary, TIFF and GPS groups can
        // appear.
        return collect(exif, Exiv2::IptcData{});
    } catch (...) {
        return {};
    }
}

}  // namespace ExifProperties
