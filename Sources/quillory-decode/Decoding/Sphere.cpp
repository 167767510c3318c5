/*
 * Reads photo-sphere (GPano) XMP tags and a picture's properties and turns them into Facts: which
 * part of the sphere the picture covers, the camera pose and the view it opens at. The three read
 * overloads narrow down to sphereOf, which turns the stored size by the orientation in force
 * before facts checks the tags against that displayed size. geometry, posterDecodeEdge and
 * exportMetadata then build on a Found. Each value is rounded to four decimals so that equal
 * inputs give equal Facts.
 */
#include "Decoding/Sphere.hpp"

#include "Decoding/ImageDecoder.hpp"
#include "Decoding/MovieDecoder.hpp"

#include "Platform/Image/PictureSource.hpp"
#include "Platform/Metadata/PanoramaXMP.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace Sphere {
namespace {

constexpr double pi = 3.14159265358979323846;

// To 4 decimal places, halves away from zero.
double rounded(double value) { return std::round(value * 10000) / 10000; }

// Strips C whitespace at both ends; an empty or all-whitespace text gives an empty string.
std::string trimmed(const std::string& text) {
    constexpr const char* space = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Lowers only the ASCII letters A to Z and leaves every other byte as it is, so tag comparisons do
// not depend on the locale.
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Nothing only when the tag is absent; a present but blank tag gives an empty string, which
// matches neither "equirectangular" nor "false".
std::optional<std::string> loweredTag(const Tags& tags, const char* name) {
    auto found = tags.find(name);
    if (found == tags.end()) return std::nullopt;
    return lowered(trimmed(found->second));
}

// The crop properties: any of them present makes the picture a crop of a larger panorama.
constexpr std::array cropNames{"FullPanoWidthPixels",          "FullPanoHeightPixels",  "CroppedAreaImageWidthPixels",
                               "CroppedAreaImageHeightPixels", "CroppedAreaLeftPixels", "CroppedAreaTopPixels"};

// Both bounds are inclusive; a value out of range is treated as if the tag were absent.
std::optional<double> numberIn(const Tags& tags, const char* name, double low, double high) {
    auto value = number(tags, name);
    if (value && *value >= low && *value <= high) return value;
    return std::nullopt;
}

// The pan range the picture covers: pan grows towards the picture's left edge.
double lowestPan(const Facts& facts) { return (facts.coverRight - 0.5) * 360; }
// For a whole sphere the range is -180 to 180; with coverLeft and coverRight of 0.25 it is -90 to
// 90.
double highestPan(const Facts& facts) { return (0.5 - facts.coverLeft) * 360; }

}  // namespace

// Only aspect is rounded here, since facts leaves it unrounded; "Heading" is written only when the
// tags gave one.
PropertyMap Facts::dictionary() const {
    PropertyMap map{{"Projection", "equirectangular"},
                    {"Source", "GPano"},
                    {"CoverLeft", coverLeft},
                    {"CoverRight", coverRight},
                    {"CoverTop", coverTop},
                    {"CoverBottom", coverBottom},
                    {"PosePitch", pitch},
                    {"PoseRoll", roll},
                    {"DefaultPan", defaultPan},
                    {"DefaultTilt", defaultTilt},
                    {"DefaultFOV", defaultFOV},
                    {"ViewAspect", rounded(aspect)}};
    if (heading) map["Heading"] = *heading;
    return map;
}

std::optional<double> number(const Tags& tags, const std::string& name) {
    auto found = tags.find(name);
    if (found == tags.end()) return std::nullopt;
    std::string text = trimmed(found->second);
    // A sign of its own is a number's too; from_chars takes only the minus sign.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.erase(0, 1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole trimmed text must be consumed, so "12px" is rejected, and "inf" or "nan", which
    // from_chars accepts, are rejected as not finite.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<Facts> facts(const Tags& tags, std::int64_t width, std::int64_t height) {
    // Cylindrical and other projections are not photo spheres here.
    if (loweredTag(tags, "ProjectionType") != "equirectangular") return std::nullopt;
    // An absent UsePanoramaViewer keeps the sphere; only "false" or "0", in any case, turn it off.
    if (auto viewer = loweredTag(tags, "UsePanoramaViewer"); viewer == "false" || viewer == "0") return std::nullopt;
    if (width <= 0 || height <= 0) return std::nullopt;

    bool cropped = false;
    // A crop property that is present but does not parse rejects the whole sphere rather than
    // falling back to a default.
    for (const char* name : cropNames) {
        if (!tags.contains(name)) continue;
        if (!number(tags, name)) return std::nullopt;
        cropped = true;
    }
    Facts facts;
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    if (!cropped) {
        // A whole sphere is twice as wide as it is high.
        const double ratio = w / h;
        // Without crop properties the covers stay 0; a 4000 x 2000 picture (ratio 2) passes, while
        // 4000 x 2200 (about 1.82) does not.
        if (ratio < 1.9 || ratio > 2.1) return std::nullopt;
    } else {
        // Each missing size falls back along this chain: the cropped size to the picture's
        // displayed size, the full width to the cropped width, the full height to half the full
        // width.
        const double croppedWidth = number(tags, "CroppedAreaImageWidthPixels").value_or(w);
        const double croppedHeight = number(tags, "CroppedAreaImageHeightPixels").value_or(h);
        const double fullWidth = number(tags, "FullPanoWidthPixels").value_or(croppedWidth);
        const double fullHeight = number(tags, "FullPanoHeightPixels").value_or(fullWidth / 2);
        const double left = number(tags, "CroppedAreaLeftPixels").value_or(0);
        // Without a top, a band centred on the horizon.
        const double top = number(tags, "CroppedAreaTopPixels").value_or((fullHeight - croppedHeight) / 2);
        // Pixel counts rounded by their writer pass by 0.1 %.
        constexpr double tolerance = 1.001;
        // The negated form also rejects any NaN that a parsed value could produce.
        if (!(croppedWidth > 0 && croppedHeight > 0 && fullWidth > 0 && fullHeight > 0 &&
              croppedWidth <= fullWidth * tolerance && croppedHeight <= fullHeight * tolerance && left >= 0 &&
              left < fullWidth && top >= 0 && top + croppedHeight <= fullHeight * tolerance))
            return std::nullopt;
        // Example: full 8000 x 4000 with a 4000 x 2000 crop at left 2000 and top 1000 gives all
        // four covers 0.25.
        facts.coverLeft = left / fullWidth;
        // coverRight goes negative when left plus the cropped width passes the full width, that is
        // when the crop wraps past the right edge.
        facts.coverRight = 1 - (left + std::min(croppedWidth, fullWidth)) / fullWidth;
        // Snaps float residue near 0 to exactly 0, so a crop that reaches the right edge compares
        // equal to a whole sphere.
        if (std::fabs(facts.coverRight) < 0.000001) facts.coverRight = 0;
        facts.coverTop = top / fullHeight;
        // Clamped at 0 because the tolerance lets top plus cropped height pass the full height by
        // up to 0.1 %.
        facts.coverBottom = std::max(0.0, 1 - (top + std::min(croppedHeight, fullHeight)) / fullHeight);
    }
    facts.coverLeft = rounded(facts.coverLeft), facts.coverRight = rounded(facts.coverRight);
    facts.coverTop = rounded(facts.coverTop), facts.coverBottom = rounded(facts.coverBottom);

    // Out-of-range pose and view properties fall back to their defaults.
    facts.pitch = numberIn(tags, "PosePitchDegrees", -90, 90).value_or(0);
    facts.roll = numberIn(tags, "PoseRollDegrees", -180, 180).value_or(0);
    facts.heading = number(tags, "PoseHeadingDegrees");

    const double low = lowestPan(facts), high = highestPan(facts);
    double pan = (low + high) / 2;
    // The turn is taken relative to the heading (0 when absent) and brought into (-180, 180]; for
    // example, an initial heading of 90 with a heading of 0 gives a pan of -90, toward the right.
    if (auto initial = number(tags, "InitialViewHeadingDegrees")) {
        double turn = std::fmod(*initial - facts.heading.value_or(0), 360);
        if (turn > 180) turn -= 360;
        if (turn <= -180) turn += 360;
        pan = -turn;
    }
    // Moves pan into [low, low + 360): with low -90 and pan -150, fmod gives -60, so pan becomes
    // -150 and then 210 after adding 360.
    if (high - low < 359.999) {
        // A partial panorama opens inside the range it covers.
        pan = low + std::fmod(pan - low, 360);
        if (pan < low) pan += 360;
    }
    // Turns a negative zero into a positive one, so Facts compare equal and print the same.
    facts.defaultPan = pan == 0 ? 0.0 : pan;
    // The middle of the tilt range that geometry reports; with covers of 0.25 at top and bottom
    // that range is -45 to 45, giving 0.
    const double middleTilt = ((facts.coverBottom * 180 - 90) + (90 - facts.coverTop * 180)) / 2;
    facts.defaultTilt = numberIn(tags, "InitialViewPitchDegrees", -90, 90).value_or(middleTilt);
    facts.defaultFOV = 75;
    // Turns a horizontal FOV into the vertical one for a 4:3 view: 90 degrees horizontal gives 2 *
    // atan(0.75), about 73.74.
    if (auto horizontal = number(tags, "InitialHorizontalFOVDegrees"); horizontal && *horizontal > 0 && *horizontal < 180)
        facts.defaultFOV = 2 * std::atan(std::tan(*horizontal * pi / 360) / (4.0 / 3.0)) * 180 / pi;
    facts.aspect = 4.0 / 3.0;

    facts.pitch = rounded(facts.pitch), facts.roll = rounded(facts.roll);
    if (facts.heading) facts.heading = rounded(*facts.heading);
    facts.defaultPan = rounded(facts.defaultPan), facts.defaultTilt = rounded(facts.defaultTilt);
    facts.defaultFOV = rounded(facts.defaultFOV);
    // Rounding a tiny negative pan can give a negative zero again.
    if (facts.defaultPan == 0) facts.defaultPan = 0.0;
    return facts;
}

namespace {

// The sphere of photo-sphere tags on a picture of these properties, turned by the orientation in
// force.
std::optional<Found> sphereOf(Tags tags, const PropertyMap& properties, std::optional<std::int64_t> orientation) {
    double width = 0, height = 0;
    auto w = properties.find("PixelWidth"), h = properties.find("PixelHeight");
    if (w == properties.end() || h == properties.end() || !w->second.number(width) || !h->second.number(height))
        return std::nullopt;
    // Both bounds keep the later conversions to int64 defined.
    if (!std::isfinite(width) || !std::isfinite(height) || std::fabs(width) > 1e12 || std::fabs(height) > 1e12)
        return std::nullopt;
    std::int64_t stored = 1;
    double fileOrientation = 0;
    if (auto o = properties.find("Orientation"); o != properties.end() && o->second.number(fileOrientation) &&
                                                 std::isfinite(fileOrientation) && std::fabs(fileOrientation) < 1e9)
        stored = static_cast<std::int64_t>(fileOrientation);
    // When override gives nothing, the file's own Orientation is used, or 1 when the file has
    // none.
    const std::int64_t shown = ImageDecoder::override(orientation, properties).value_or(stored);

    Found found;
    found.width = static_cast<std::int64_t>(width), found.height = static_cast<std::int64_t>(height);
    // Orientations 5 to 8 transpose the picture, so the displayed width is the stored height.
    if (shown >= 5 && shown <= 8) std::swap(found.width, found.height);
    auto sphere = facts(tags, found.width, found.height);
    if (!sphere) return std::nullopt;
    found.facts = *sphere;
    // Moved in only after facts has read the tags.
    found.tags = std::move(tags);
    return found;
}

}  // namespace

std::optional<Found> read(const std::filesystem::path& path, std::optional<std::int64_t> orientation) {
    // A movie is no still picture: it is not handed to the picture loaders at all.
    if (MovieDecoder::handles(path)) return std::nullopt;
    // A file the picture layer cannot open is not a sphere.
    auto source = PlatformImage::PictureSource::open(path);
    if (!source) return std::nullopt;
    return read(source.value(), orientation);
}

std::optional<Found> read(const PlatformImage::PictureSource& source, std::optional<std::int64_t> orientation) {
    // The properties are read only for a packet that holds photo-sphere tags.
    Tags tags = PanoramaXMP::read(source.xmpPacket());
    // Nothing further is read from a packet without photo-sphere tags, which is the common case.
    if (tags.empty()) return std::nullopt;
    return sphereOf(std::move(tags), source.properties(0), orientation);
}

std::optional<Found> read(std::span<const std::uint8_t> xmp, const PropertyMap& properties,
                          std::optional<std::int64_t> orientation) {
    Tags tags = PanoramaXMP::read(xmp);
    if (tags.empty()) return std::nullopt;
    return sphereOf(std::move(tags), properties, orientation);
}

PanoramaPoster::Geometry geometry(const Found& found, const std::optional<PanoramaPoster::ViewAngles>& view) {
    const Facts& facts = found.facts;
    PanoramaPoster::Geometry geometry;
    geometry.kind = static_cast<int>(PanoramaPoster::Kind::equirectangularSphere);
    geometry.width = found.width, geometry.height = found.height;
    // Panning right uncovers the right edge first: the right cover limits the smallest pan.
    geometry.minPan = lowestPan(facts);
    geometry.maxPan = highestPan(facts);
    // With coverBottom 0.25 and coverTop 0.25 the tilt runs from -45 to 45.
    geometry.minTilt = facts.coverBottom * 180 - 90;
    geometry.maxTilt = 90 - facts.coverTop * 180;
    geometry.minFOV = 0, geometry.maxFOV = 120;
    geometry.defaultPan = facts.defaultPan, geometry.defaultTilt = facts.defaultTilt;
    geometry.defaultFOV = facts.defaultFOV;
    geometry.aspect = facts.aspect;
    geometry.coveredLeft = facts.coverLeft, geometry.coveredTop = facts.coverTop;
    geometry.coveredWidth = 1 - facts.coverLeft - facts.coverRight;
    geometry.coveredHeight = 1 - facts.coverTop - facts.coverBottom;
    geometry.posePitch = facts.pitch, geometry.poseRoll = facts.roll;
    geometry.view = view;
    return geometry;
}

std::int64_t posterDecodeEdge(const Found& found, const std::optional<PanoramaPoster::ViewAngles>& view) {
    const PanoramaPoster::Geometry shape = geometry(found, view);
    const PanoramaPoster::PosterSize poster = PanoramaPoster::posterSize(shape, PanoramaPoster::posterView(shape));
    const std::int64_t side = std::max(found.width, found.height);
    // Example: a long side of 8000 and a scale of 0.25 give 2001; a scale of 1.2, or a non-finite
    // one, falls back to 8000.
    const double scaled = std::ceil(poster.scale * static_cast<double>(side)) + 1;
    const std::int64_t edge = std::isfinite(scaled) && scaled < static_cast<double>(side)
                                  ? static_cast<std::int64_t>(scaled)
                                  : side;
    // The floor of 16 applies even when the scale is tiny.
    return std::max<std::int64_t>(edge, 16);
}

std::optional<ExportTags> exportMetadata(const Found& source, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    const Facts& facts = source.facts;
    const double coveredWidth = 1 - facts.coverLeft - facts.coverRight;
    const double coveredHeight = 1 - facts.coverTop - facts.coverBottom;
    // A crop of nothing has no full panorama to describe.
    if (!(coveredWidth > 0) || !(coveredHeight > 0)) return std::nullopt;
    // Example: covers of 0.25 on every side and an export of 2000 x 1000 give a full panorama of
    // 4000 x 2000, with left 1000 and top 500.
    const double fullWidth = std::round(static_cast<double>(width) / coveredWidth);
    const double fullHeight = std::round(static_cast<double>(height) / coveredHeight);
    constexpr double largest = 1e15;
    // Keeps the conversion to int64 in whole defined and rejects NaN.
    if (!(fullWidth < largest) || !(fullHeight < largest)) return std::nullopt;
    auto whole = [](double value) { return std::to_string(static_cast<std::int64_t>(std::round(value))); };
    // The source's other tags are kept unchanged; only the six size and offset tags are rewritten
    // for the exported size.
    Tags tags = source.tags;
    tags["CroppedAreaImageWidthPixels"] = std::to_string(width);
    tags["CroppedAreaImageHeightPixels"] = std::to_string(height);
    tags["FullPanoWidthPixels"] = whole(fullWidth);
    tags["FullPanoHeightPixels"] = whole(fullHeight);
    tags["CroppedAreaLeftPixels"] = whole(facts.coverLeft * fullWidth);
    tags["CroppedAreaTopPixels"] = whole(facts.coverTop * fullHeight);
    // Tags is a std::map, so the pairs come out sorted by name.
    return ExportTags(tags.begin(), tags.end());
}

}  // namespace Sphere
