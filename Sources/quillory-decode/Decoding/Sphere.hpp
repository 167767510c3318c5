// Photo spheres: equirectangular pictures with photo-sphere metadata.
#pragma once
#include "Protocol/DecodeRecords.hpp"
#include "Support/PropertyValue.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace Sphere {

struct Facts {
    // The fractions of the full sphere the picture lacks on each side.
    double coverLeft = 0, coverRight = 0, coverTop = 0, coverBottom = 0;
    double pitch = 0, roll = 0;
    std::optional<double> heading;
    double defaultPan = 0, defaultTilt = 0, defaultFOV = 75;
    double aspect = 16.0 / 9.0;

    // The facts as a property map, as the picture's "{Panorama}" entry.
    PropertyMap dictionary() const;
};

struct Found {
    Facts facts;
    std::map<std::string, std::string> tags;  // the picture's photo-sphere tags
    std::int64_t width = 0;   // as displayed
    std::int64_t height = 0;  // as displayed
};

// The sphere facts of a picture, or nothing when it carries none. Never fails.
// FIXME: photo-sphere metadata is not read yet; every picture is answered with nothing.
std::optional<Found> read(const std::filesystem::path& path, std::optional<std::int64_t> orientation);

// The long side at which to decode the sphere's whole stored frame for its poster. Never fails.
// FIXME: until the poster renderer lands, the frame is decoded at its displayed long side.
std::int64_t posterDecodeEdge(const Found& found, const std::optional<PosterView>& view);

}  // namespace Sphere
