// The poster view of a panorama: what the renderer needs of a panorama source, the view it draws,
// and the scaling of the poster to a requested size.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace PanoramaPoster {

struct ViewAngles {
    double pan = 0;
    double tilt = 0;
    double fov = 0;
};

// How the source pictures are laid out: a cylinder, six cube faces, one equirectangular picture
// (possibly a window of the sphere), one 3 x 2 cube map, or two stacked equi-angular strips.
enum class Kind : int { cylinder = 0, cube = 1, equirectangularSphere = 2, cubeStrip = 3, eacStrips = 4 };

// A direction: x to the right, y up, z backwards (straight ahead is (0, 0, -1)).
struct Vector {
    double x = 0, y = 0, z = 0;
    double dot(const Vector& other) const { return x * other.x + y * other.y + z * other.z; }
};

struct Colour {
    std::uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Colour&) const = default;
};

// A picture as 8-bit sRGB pixels of four bytes (the fourth unused), rows from the top.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> data;

    static Result<Pixels, DecodeError> from(const PlatformImage::Picture& picture);
    // Bilinear sample at fractions of the picture; columns wrap when asked, rows always clamp.
    Colour sample(double u, double v, bool wrap) const;
};

struct CubeFace {
    Vector forward, right, up;
};
struct StripFace {
    int column, row;
    Vector forward, right, up;
};
extern const CubeFace cubeFaces[6];
extern const StripFace cubeStripFaces[6];

struct Geometry {
    int kind = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double minPan = 0, maxPan = 0, minTilt = 0, maxTilt = 0, minFOV = 0, maxFOV = 0;
    double defaultPan = 0, defaultTilt = 0, defaultFOV = 0;
    double aspect = 0;
    double coveredLeft = 0, coveredTop = 0;  // fractions
    double coveredWidth = 1, coveredHeight = 1;
    double posePitch = 0, poseRoll = 0;
    double paddingX = 0, paddingY = 0;  // cubeStrip: padding inside a face cell, fractions of the cell
    double overlap = 0;                 // eacStrips: side-face overlap, a fraction of the face size
    std::optional<ViewAngles> view;
};

// The view drawn: the requested one, else the default, clamped to the source's limits.
ViewAngles posterView(const Geometry& geometry);
ViewAngles clampView(ViewAngles view, const Geometry& geometry, double aspect);

struct PosterSize {
    std::int64_t width = 1, height = 1;
    double scale = 1;
};
// The poster's size at about one source pixel a poster pixel, its long side at most 2048.
PosterSize posterSize(const Geometry& geometry, const ViewAngles& view);

struct CubeTexel {
    int face = 0;
    double u = 0, v = 0;
};
CubeTexel cubeTexel(const Vector& direction);

// The cube-map cell (3 x 2 faces, padded inside each cell) seen in a direction.
Colour sampleCubeStrip(const Pixels& pixels, const Vector& direction, double paddingX, double paddingY);

// A ray turned by the source's pitch and roll (degrees).
Vector posed(const Vector& direction, double pitchDegrees, double rollDegrees);

// The poster of the requested view, else of the default view: one ray a poster pixel, sampled
// bilinearly from the source pictures (six faces for a cube, one picture otherwise).
Result<PlatformImage::Picture, DecodeError> render(const Geometry& geometry,
                                                   const std::vector<PlatformImage::Picture>& images);

// The picture unchanged when its long side is at most maxPixel, else redrawn opaque in 8-bit
// sRGB at that long side (each side rounded, at least 1). Fails with noImage.
Result<PlatformImage::Picture, DecodeError> scaled(const PlatformImage::Picture& picture, std::int64_t maxPixel);

}  // namespace PanoramaPoster
