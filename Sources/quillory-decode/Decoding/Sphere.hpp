// Photo spheres: still pictures in equirectangular projection that say so in photo-sphere (GPano)
// XMP metadata, whole spheres or a band or window of one. Reads metadata and properties only,
// never pixels: it is asked of nearly every picture the decode road sees.
#pragma once
#include "Decoding/PanoramaPoster.hpp"
#include "Support/PropertyValue.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace PlatformImage {
class PictureSource;
}

namespace Sphere {

// Photo-sphere properties by name without prefix ("ProjectionType"), each as its text.
using Tags = std::map<std::string, std::string>;

// Every value but aspect is rounded to 4 decimal places.
struct Facts {
    // The fractions of the full sphere outside the picture on each side (coverRight may be
    // negative for a picture that wraps past the right edge).
    double coverLeft = 0, coverRight = 0, coverTop = 0, coverBottom = 0;
    double pitch = 0, roll = 0;  // the camera's pose, in degrees
    std::optional<double> heading;  // compass heading, in degrees
    double defaultPan = 0, defaultTilt = 0, defaultFOV = 75;  // the initial view; fov is vertical
    double aspect = 4.0 / 3.0;  // of poster views

    bool operator==(const Facts&) const = default;

    // The facts as a property map, as the picture's "{Panorama}" entry.
    PropertyMap dictionary() const;
};

struct Found {
    Facts facts;
    Tags tags;                // as read
    std::int64_t width = 0;   // as displayed: the stored size, turned for orientations 5 to 8
    std::int64_t height = 0;
};

// The sphere a picture is, read with the requested orientation when it is 1 to 8 and differs from
// the file's; nothing when it carries no equirectangular photo-sphere metadata or cannot be read.
std::optional<Found> read(const std::filesystem::path& path, std::optional<std::int64_t> orientation);
// The same of a picture already opened: its facts describe that opening of the file, whatever has
// taken its name since.
std::optional<Found> read(const PlatformImage::PictureSource& source, std::optional<std::int64_t> orientation);
// The same from a picture's XMP packet and the property map of its first picture ("PixelWidth",
// "PixelHeight", "Orientation"), read together from one opening of the file.
std::optional<Found> read(std::span<const std::uint8_t> xmp, const PropertyMap& properties,
                          std::optional<std::int64_t> orientation);

// The facts of tags on a picture of the displayed size; nothing when they describe no
// equirectangular sphere, turn the panorama viewer off, hold malformed or inconsistent crop
// properties, or (without crop properties) the picture is not about twice as wide as high.
std::optional<Facts> facts(const Tags& tags, std::int64_t width, std::int64_t height);

// A property's value as a finite number: its whole text, trimmed, in C-locale syntax.
std::optional<double> number(const Tags& tags, const std::string& name);

// The poster geometry of a found sphere, with the requested view when there is one.
PanoramaPoster::Geometry geometry(const Found& found, const std::optional<PanoramaPoster::ViewAngles>& view);

// The long side at which to decode the whole stored picture so that its poster of the view (the
// requested one, else the default) has about one source pixel a poster pixel: at most the
// picture's own long side, at least 16.
std::int64_t posterDecodeEdge(const Found& found, const std::optional<PanoramaPoster::ViewAngles>& view);

// The photo-sphere tags of a picture exported at width x height from the sphere found (read with
// the request's orientation, from the same opening of the file as the exported pixels), sorted by
// name: the source's own tags, its cropped-area and full-panorama sizes made anew from its cover
// fractions. Nothing when a side is below 1, or a covered fraction is nothing (the full panorama
// would have no size).
using ExportTags = std::vector<std::pair<std::string, std::string>>;
std::optional<ExportTags> exportMetadata(const Found& source, std::int64_t width, std::int64_t height);

}  // namespace Sphere
