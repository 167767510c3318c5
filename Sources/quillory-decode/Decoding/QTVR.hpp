// QuickTime VR movies: which kind a movie file is, and the pictures and view limits of its
// default panorama node, read straight from the movie's atoms. Cylinders and cubes of JPEG tiles
// stored in the movie itself are read; everything else is refused with a message.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Decoding/PanoramaPoster.hpp"

#include "Platform/Image/Picture.hpp"
#include "Platform/Media/AtomContainer.hpp"
#include "Platform/Media/AtomReader.hpp"
#include "Platform/Media/Track.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace QTVR {

enum class Sniffed { panorama, objectMovie, version1Panorama };

// The kind of QuickTime VR movie a file is, or nothing when it is none or cannot be read. Reads
// only the movie header's atoms.
std::optional<Sniffed> sniff(const std::filesystem::path& path);
std::optional<Sniffed> sniff(const AtomReader::ByteSource& file);

enum class Kind { cylinder, cube };
// "cylinder" or "cube".
std::string name(Kind kind);

struct View {
    double minPan = 0, maxPan = 0, minTilt = 0, maxTilt = 0, minFOV = 0, maxFOV = 0;
    double defaultPan = 0, defaultTilt = 0, defaultFOV = 0;
    bool operator==(const View&) const = default;
};

struct Panorama {
    Kind kind = Kind::cylinder;
    // One cylindrical picture, or six cube faces in the order front, right, back, left, top, bottom.
    std::vector<PlatformImage::Picture> images;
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
        decodeFailed,           // decodeError: the file cannot be opened, or a picture cannot be made
    };
    Kind kind;
    std::string detail;
    std::int64_t tile = 0;
    DecodeError decodeError = DecodeError::unreadable;
    std::string description() const;
    bool operator==(const QTVRError&) const = default;
};

// The panorama of a movie file, or of a movie held in a byte source (the fuzzers' entry).
Result<Panorama, QTVRError> read(const std::filesystem::path& path);
Result<Panorama, QTVRError> read(const AtomReader::ByteSource& file);

// The panorama's property map: its pixel size and "{QTVR}" (node type, the nine view limits, the
// node count and the view aspect, rounded to 4 places), with "{Exif}" capture time when the movie
// or the file system knows one. Never fails.
PropertyMap properties(const Panorama& panorama, const std::filesystem::path& path);

// The poster geometry of the panorama: its kind, the first picture's size, its view and aspect,
// the whole panorama covered, no pose and no requested view. Never fails.
PanoramaPoster::Geometry geometry(const Panorama& panorama);

// The poster of the movie's default view, its long side at most maxPixel.
Result<PlatformImage::Picture, QTVRError> poster(const std::filesystem::path& path, std::int64_t maxPixel);

// ---- The movie's atoms ----

// The source to read the movie's atoms from and its "moov": the file itself, or the inflated
// compressed header.
struct MovieHeader {
    std::shared_ptr<const AtomReader::ByteSource> source;
    AtomReader::Atom moov;
};
Result<MovieHeader, QTVRError> movieHeader(const AtomReader::ByteSource& file);
// The largest compressed movie header inflated.
constexpr std::uint32_t maxMovieHeader = 64 << 20;
// A zlib stream inflated to exactly `expected` bytes, or nothing.
std::optional<std::vector<std::uint8_t>> inflateZlib(std::span<const std::uint8_t> data, std::uint32_t expected);
// The movie's creation time in seconds since 1970, when its header has one.
std::optional<double> creationDate(const AtomReader::ByteSource& source, const AtomReader::Atom& moov);

// The name of a tile codec in the unsupportedTiles message.
std::string codecName(const std::optional<std::string>& code);

// The fields of a "pdat" atom; nothing when it has fewer than 80 bytes. Non-finite limits read as 0.
struct PanoramaData {
    std::int64_t imageRefTrackIndex = 0;
    View view;
    std::int64_t imageWidth = 0, imageHeight = 0;
    std::int64_t framesX = 0, framesY = 0;
    std::uint32_t flags = 0;
    std::string panoType;
};
std::optional<PanoramaData> panoramaData(const AtomContainer::Leaf& pdat);

// ---- Tiles and cube faces ----

// The most tiles assembled into one picture, and the most pixels of all a panorama's pictures.
constexpr std::int64_t maxTilesPerPicture = 4096;
constexpr std::int64_t maxPanoramaPixels = std::int64_t{1} << 26;

// The pictures laid out on a grid, row by row from the top, each drawn into a cell of the first
// picture's size; a single picture comes back unchanged. 8-bit sRGB without alpha.
Result<PlatformImage::Picture, DecodeError> assemble(const std::vector<PlatformImage::Picture>& pictures, int columns,
                                                     int rows);
// A cylinder's view: open limits filled in from the picture's proportions.
View cylinderView(const PanoramaData& pdat, double width, double height);
// A cube's view: the cube view atom's limits when it has them, open limits filled in.
View cubeView(const PanoramaData& pdat, const AtomContainer::Leaf& sample);

// The face orientations of a "cufa" atom: four numbers (w, x, y, z) for each 32-byte record.
std::vector<std::vector<double>> faceOrientations(const AtomContainer::Leaf& cufa);
// Where a face with this orientation goes: its slot (0 front, 1 right, 2 back, 3 left, 4 top,
// 5 bottom) and the orientation (1, 3, 6 or 8) that stands it upright there.
struct Placement {
    int slot = 0;
    int turn = 1;
    bool operator==(const Placement&) const = default;
};
std::optional<Placement> placement(const std::vector<double>& quaternion);
// The six faces in slot order, each turned upright; unchanged unless all six place in distinct slots.
std::vector<PlatformImage::Picture> canonicalFaces(std::vector<PlatformImage::Picture> faces,
                                                   const std::optional<std::vector<std::vector<double>>>& orientations);

// The default node's pictures and view, from the picture track's tiles: one cylinder assembled
// from framesX × framesY tiles, or six faces of s × s tiles put in slot order.
struct NodePictures {
    std::vector<PlatformImage::Picture> images;
    View view;
};
Result<NodePictures, QTVRError> nodePictures(const AtomReader::ByteSource& file,
                                             const std::vector<AtomReader::Sample>& tiles, std::int64_t nodeIndex,
                                             std::int64_t nodeCount, const PanoramaData& pdat, Kind kind,
                                             bool quarterTurn, const AtomContainer::Leaf& sample);

}  // namespace QTVR
