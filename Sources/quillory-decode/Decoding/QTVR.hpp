// QuickTime VR movies: which kind a movie file is, and its panorama.
#pragma once
#include "Decoding/PanoramaPoster.hpp"

#include "Platform/Image/Picture.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace QTVR {

enum class Sniffed { panorama, objectMovie, version1Panorama };

// The kind of QuickTime VR movie a file is, or nothing when it is none or cannot be read.
// FIXME: no movie is recognised yet; every file is answered with nothing.
std::optional<Sniffed> sniff(const std::filesystem::path& path);

enum class Kind { cylinder, cube };

struct View {
    double minPan = 0, maxPan = 0, minTilt = 0, maxTilt = 0, minFOV = 0, maxFOV = 0;
    double defaultPan = 0, defaultTilt = 0, defaultFOV = 0;
};

struct Panorama {
    Kind kind = Kind::cylinder;
    std::vector<PlatformImage::Picture> images;  // the tiles; the first one's size is the panorama's
    View view;
    std::int64_t nodeCount = 0;
    std::optional<double> created;  // seconds since 1970
    double aspect = 0;
};

// What the reader refuses; description() is the message the host receives.
struct QTVRError {
    enum class Kind {
        unsupportedTiles,       // detail: the codec's name
        malformed,              // detail: what is damaged
        tileUndecodable,        // tile: the tile's index, from 0
        objectMovie,
        version1,
        externalData,
        unreadableMovieHeader,
    };
    Kind kind;
    std::string detail;
    std::int64_t tile = 0;
    std::string description() const;
};

// The panorama of a movie.
// FIXME: the reader is not built yet; since sniff recognises no movie, nothing reaches it.
Result<Panorama, QTVRError> read(const std::filesystem::path& path);

// The panorama's property map: its pixel size, node count and view. Never fails.
PropertyMap properties(const Panorama& panorama, const std::filesystem::path& path);

// The poster geometry of the panorama: its kind, the first tile's size, its view and aspect,
// the whole sphere covered, no pose and no requested view. Never fails.
PanoramaPoster::Geometry geometry(const Panorama& panorama);

}  // namespace QTVR
