// QuickTime VR movies written atom by atom, since no tool writes them: cylinder and cube
// panoramas, object movies, 1.0 panoramas, pictures in another file, compressed movie headers and
// damaged files. The movie's samples come first in one "mdat", then its "moov".
#pragma once
#include "TestSupport/FileBytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport::QTVRMovie {

// Pieces of the two atom formats, for files the movie below cannot describe.
Bytes u16(std::uint32_t value);
Bytes u32(std::uint32_t value);
Bytes f32(float value);
Bytes join(const std::vector<Bytes>& parts);
// A movie-file atom: size, type, payload.
Bytes atom(const std::string& type, const Bytes& payload);
// An atom-container atom: size, type, ID, child count and its data (no children).
Bytes leaf(const std::string& type, std::uint32_t id, const Bytes& data);
// An atom-container atom holding children.
Bytes parent(const std::string& type, std::uint32_t id, const std::vector<Bytes>& children);
// A whole atom container: its 12-byte header, then the atoms.
Bytes container(const std::vector<Bytes>& atoms);

// The nine view limits in their stored order (minPan, maxPan, minTilt, maxTilt, minFOV, maxFOV,
// defaultPan, defaultTilt, defaultFOV), in degrees.
using View = std::array<float, 9>;

struct Movie {
    // "cyli", "hcyl", "vcyl", "cube", "" or anything else.
    std::string panoType = "cyli";
    std::vector<Bytes> tiles;           // the picture track's samples (JPEG tiles), in order
    std::uint16_t framesX = 1, framesY = 1;
    std::uint32_t flags = 1;            // bit 0: tiles stored upright (no quarter turn)
    View view{};                        // the pdat view; all zero leaves every limit open
    std::uint32_t imageRefTrackIndex = 1;
    std::string tileCodec = "jpeg";     // the picture track's data format; empty: no description
    std::optional<std::vector<std::array<float, 4>>> cubeOrientations;  // cufa quaternions (w, x, y, z)
    std::optional<View> cubeView;       // cuvw
    int nodes = 1;                      // scene samples (and panorama samples)
    std::uint32_t firstNodeID = 1;      // node IDs run from here
    std::uint32_t defaultNode = 1;      // in vrsc
    std::string defaultNodeType = "pano";  // its nloc type ("obje" for an object node)
    double sceneWidth = 640, sceneHeight = 480;  // the scene track header's size
    std::uint32_t creationTime = 0;     // mvhd, seconds since 1904
    bool pictureDataInFile = true;      // the picture track's data reference flag
    bool compressHeader = false;        // moov kept zlib-compressed in cmov
    bool sceneTrack = true;             // a "qtvr" track
    bool panoTrack = true;              // a "pano" track (referenced from the scene track)
    bool objectTrack = false;           // an "obje" track
    std::string extraHandler;           // one more track with this handler (e.g. "STpn"), no samples
    std::string controllerType;         // udta/ctyp when not empty
    bool chunkOffsets64 = false;        // co64 instead of stco
    // Hostile tables: the picture track's stsz claims this many samples (with a fixed size).
    std::optional<std::uint32_t> claimedTileCount;
    // A scene track of this many one-byte samples in place of the node headers (still one panorama
    // sample and one node's tiles).
    std::optional<std::uint32_t> oneByteNodeSamples;
};

// The file's bytes.
Bytes build(const Movie& movie);

// A cylinder of framesX × framesY JPEG tiles, each tileWidth × tileHeight, coloured by position.
Movie cylinder(int framesX, int framesY, int tileWidth, int tileHeight);
// A one-node cube of six faces, each a side × side grid of tiles of tileSize pixels, each face a
// colour of its own (front red, right green, back blue, left yellow, top magenta, bottom cyan).
Movie cube(int side, int tileSize);

// A JPEG of width × height pixels, one colour with a lighter band along its top rows.
Bytes jpegTile(int width, int height, std::array<std::uint8_t, 3> colour);

}  // namespace TestSupport::QTVRMovie
