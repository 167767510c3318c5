/*
 * Holds one table that places each host property key, such as group "{GPS}" and name "Latitude",
 * in a file. Each row gives the exiv2 EXIF key and form, the IPTC key and form, the XMP key and
 * form, and the domain its values must fall in. A row leaves the keys it lacks empty and their
 * forms none through the defaults of Property, so EXIF-only rows such as "LensMake" end after the
 * EXIF form. Lookups go through find alone. The table is a constant with static storage, so the
 * pointers find returns stay valid for the whole run.
 */
#include "Platform/Metadata/PropertyKeys.hpp"

#include <array>

namespace PropertyKeys {
namespace {

using E = ExifForm;
using I = IptcForm;
using X = XmpForm;
using D = Domain;

// The rows pair each property with the XMP property that mirrors it, so that a file whose EXIF or
// IPTC block a reader ignores (a WebP file carries no IPTC) still says the same thing in XMP.
constexpr std::array properties{
    // Capture time, lens and owner.
    Property{"{Exif}", "DateTimeOriginal", "Exif.Photo.DateTimeOriginal", E::text, {}, I::none,
             "Xmp.exif.DateTimeOriginal", X::dateTime, D::dateTime},
    Property{"{Exif}", "DateTimeDigitized", "Exif.Photo.DateTimeDigitized", E::text, {}, I::none,
             "Xmp.exif.DateTimeDigitized", X::dateTime, D::dateTime},
    Property{"{Exif}", "OffsetTime", "Exif.Photo.OffsetTime", E::text, {}, I::none, {}, X::none, D::zone},
    Property{"{Exif}", "OffsetTimeOriginal", "Exif.Photo.OffsetTimeOriginal", E::text, {}, I::none, {}, X::none, D::zone},
    Property{"{Exif}", "OffsetTimeDigitized", "Exif.Photo.OffsetTimeDigitized", E::text, {}, I::none, {}, X::none, D::zone},
    Property{"{Exif}", "SubsecTimeOriginal", "Exif.Photo.SubSecTimeOriginal", E::text, {}, I::none, {}, X::none,
             D::digits},
    Property{"{Exif}", "SubsecTimeDigitized", "Exif.Photo.SubSecTimeDigitized", E::text, {}, I::none, {}, X::none,
             D::digits},
    Property{"{Exif}", "UserComment", "Exif.Photo.UserComment", E::comment, {}, I::none, "Xmp.exif.UserComment",
             X::languages},
    Property{"{Exif}", "LensMake", "Exif.Photo.LensMake", E::text},
    Property{"{Exif}", "LensModel", "Exif.Photo.LensModel", E::text},
    Property{"{Exif}", "CameraOwnerName", "Exif.Photo.CameraOwnerName", E::text},
    Property{"{Exif}", "BodySerialNumber", "Exif.Photo.BodySerialNumber", E::text},
    Property{"{Exif}", "ImageUniqueID", "Exif.Photo.ImageUniqueID", E::text},
    // The first image directory.
    Property{"{TIFF}", "Make", "Exif.Image.Make", E::text, {}, I::none, "Xmp.tiff.Make", X::text},
    Property{"{TIFF}", "Model", "Exif.Image.Model", E::text, {}, I::none, "Xmp.tiff.Model", X::text},
    Property{"{TIFF}", "Software", "Exif.Image.Software", E::text, {}, I::none, "Xmp.xmp.CreatorTool", X::text},
    Property{"{TIFF}", "DateTime", "Exif.Image.DateTime", E::text, {}, I::none, "Xmp.xmp.ModifyDate", X::dateTime,
             D::dateTime},
    Property{"{TIFF}", "Artist", "Exif.Image.Artist", E::text},
    Property{"{TIFF}", "Copyright", "Exif.Image.Copyright", E::text},
    Property{"{TIFF}", "ImageDescription", "Exif.Image.ImageDescription", E::text},
    Property{"{TIFF}", "Orientation", "Exif.Image.Orientation", E::unsignedShort, {}, I::none, "Xmp.tiff.Orientation",
             X::number, D::orientation},
    // Location.
    Property{"{GPS}", "Latitude", "Exif.GPSInfo.GPSLatitude", E::degrees, {}, I::none, "Xmp.exif.GPSLatitude",
             X::staleCopy, D::latitude},
    Property{"{GPS}", "LatitudeRef", "Exif.GPSInfo.GPSLatitudeRef", E::text, {}, I::none, {}, X::none, D::northSouth},
    Property{"{GPS}", "Longitude", "Exif.GPSInfo.GPSLongitude", E::degrees, {}, I::none, "Xmp.exif.GPSLongitude",
             X::staleCopy, D::longitude},
    Property{"{GPS}", "LongitudeRef", "Exif.GPSInfo.GPSLongitudeRef", E::text, {}, I::none, {}, X::none, D::eastWest},
    Property{"{GPS}", "Altitude", "Exif.GPSInfo.GPSAltitude", E::unsignedRational, {}, I::none,
             "Xmp.exif.GPSAltitude", X::staleCopy},
    Property{"{GPS}", "AltitudeRef", "Exif.GPSInfo.GPSAltitudeRef", E::unsignedByte, {}, I::none,
             "Xmp.exif.GPSAltitudeRef", X::staleCopy, D::altitudeRef},
    Property{"{GPS}", "TimeStamp", "Exif.GPSInfo.GPSTimeStamp", E::clockTime, {}, I::none, "Xmp.exif.GPSTimeStamp",
             X::staleCopy},
    Property{"{GPS}", "DateStamp", "Exif.GPSInfo.GPSDateStamp", E::text, {}, I::none, {}, X::none, D::date},
    Property{"{GPS}", "Speed", "Exif.GPSInfo.GPSSpeed", E::unsignedRational},
    Property{"{GPS}", "SpeedRef", "Exif.GPSInfo.GPSSpeedRef", E::text, {}, I::none, {}, X::none, D::speedUnit},
    Property{"{GPS}", "Track", "Exif.GPSInfo.GPSTrack", E::unsignedRational, {}, I::none, {}, X::none, D::direction},
    Property{"{GPS}", "TrackRef", "Exif.GPSInfo.GPSTrackRef", E::text, {}, I::none, {}, X::none, D::north},
    Property{"{GPS}", "ImgDirection", "Exif.GPSInfo.GPSImgDirection", E::unsignedRational, {}, I::none, {}, X::none,
             D::direction},
    Property{"{GPS}", "ImgDirectionRef", "Exif.GPSInfo.GPSImgDirectionRef", E::text, {}, I::none, {}, X::none, D::north},
    Property{"{GPS}", "HPositioningError", "Exif.GPSInfo.GPSHPositioningError", E::unsignedRational},
    Property{"{GPS}", "MapDatum", "Exif.GPSInfo.GPSMapDatum", E::text},
    // Description, people and rights.
    Property{"{IPTC}", "Keywords", {}, E::none, "Iptc.Application2.Keywords", I::repeated, "Xmp.dc.subject", X::bag},
    Property{"{IPTC}", "Caption/Abstract", {}, E::none, "Iptc.Application2.Caption", I::text, "Xmp.dc.description",
             X::languages},
    Property{"{IPTC}", "ObjectName", {}, E::none, "Iptc.Application2.ObjectName", I::text, "Xmp.dc.title",
             X::languages},
    Property{"{IPTC}", "Headline", {}, E::none, "Iptc.Application2.Headline", I::text, "Xmp.photoshop.Headline",
             X::text},
    Property{"{IPTC}", "Byline", {}, E::none, "Iptc.Application2.Byline", I::repeated, "Xmp.dc.creator", X::sequence},
    Property{"{IPTC}", "BylineTitle", {}, E::none, "Iptc.Application2.BylineTitle", I::repeated,
             "Xmp.photoshop.AuthorsPosition", X::text},
    Property{"{IPTC}", "CopyrightNotice", {}, E::none, "Iptc.Application2.Copyright", I::text, "Xmp.dc.rights",
             X::languages},
    Property{"{IPTC}", "Credit", {}, E::none, "Iptc.Application2.Credit", I::text, "Xmp.photoshop.Credit", X::text},
    Property{"{IPTC}", "Source", {}, E::none, "Iptc.Application2.Source", I::text, "Xmp.photoshop.Source", X::text},
    Property{"{IPTC}", "Writer/Editor", {}, E::none, "Iptc.Application2.Writer", I::text,
             "Xmp.photoshop.CaptionWriter", X::text},
    Property{"{IPTC}", "SpecialInstructions", {}, E::none, "Iptc.Application2.SpecialInstructions", I::text,
             "Xmp.photoshop.Instructions", X::text},
    Property{"{IPTC}", "Category", {}, E::none, "Iptc.Application2.Category", I::text, "Xmp.photoshop.Category",
             X::text, D::category},
    Property{"{IPTC}", "SupplementalCategory", {}, E::none, "Iptc.Application2.SuppCategory", I::repeated,
             "Xmp.photoshop.SupplementalCategories", X::bag},
    Property{"{IPTC}", "OriginalTransmissionReference", {}, E::none, "Iptc.Application2.TransmissionReference",
             I::text, "Xmp.photoshop.TransmissionReference", X::text},
    Property{"{IPTC}", "City", {}, E::none, "Iptc.Application2.City", I::text, "Xmp.photoshop.City", X::text},
    Property{"{IPTC}", "SubLocation", {}, E::none, "Iptc.Application2.SubLocation", I::text, "Xmp.iptc.Location",
             X::text},
    Property{"{IPTC}", "Province/State", {}, E::none, "Iptc.Application2.ProvinceState", I::text,
             "Xmp.photoshop.State", X::text},
    Property{"{IPTC}", "Country/PrimaryLocationName", {}, E::none, "Iptc.Application2.CountryName", I::text,
             "Xmp.photoshop.Country", X::text},
    Property{"{IPTC}", "Country/PrimaryLocationCode", {}, E::none, "Iptc.Application2.CountryCode", I::text,
             "Xmp.iptc.CountryCode", X::text, D::countryCode},
    Property{"{IPTC}", "DateCreated", {}, E::none, "Iptc.Application2.DateCreated", I::date},
    Property{"{IPTC}", "TimeCreated", {}, E::none, "Iptc.Application2.TimeCreated", I::time},
    // Kept in XMP alone.
    Property{"{IPTC}", "StarRating", {}, E::none, {}, I::none, "Xmp.xmp.Rating", X::number, D::rating},
    Property{"{IPTC}", "RightsUsageTerms", {}, E::none, {}, I::none, "Xmp.xmpRights.UsageTerms", X::languages},
};

}  // namespace

// Both parts must match exactly and case-sensitively, with no trimming. find("{IPTC}", "Keywords")
// returns the row whose IPTC key is "Iptc.Application2.Keywords", held as repeated datasets, and
// whose XMP key is "Xmp.dc.subject", held as a bag. find("{iptc}", "Keywords") returns null. Names
// with a slash, such as "Caption/Abstract", are single names and must be passed whole.
// "StarRating" has only an XMP key but sits in group "{IPTC}", so it must be asked for under that
// group.
const Property* find(std::string_view group, std::string_view name) {
    for (const auto& property : properties)
        if (property.group == group && property.name == name) return &property;
    // Null means the table does not place the property at all. That differs from a row that lacks
    // one block, such as "{GPS}" "Speed", whose IPTC and XMP keys are empty and whose forms are
    // none, or "Latitude", whose XMP copy is a staleCopy that is only removed.
    return nullptr;
}

}  // namespace PropertyKeys
