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

// Kinds 0 to 2; the projections of spherical frames take further values.
enum class Kind : int { cylinder = 0, cube = 1, equirectangularSphere = 2 };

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
    double framePadding = 0, frameOverlap = 0, frameExtra = 0;  // spherical frames only
    std::optional<ViewAngles> view;
};

// The poster of the requested view, else of the default view.
// FIXME: the poster renderer is not built yet: every call fails with noImage.
Result<PlatformImage::Picture, DecodeError> render(const Geometry& geometry,
                                                   const std::vector<PlatformImage::Picture>& images);

// The picture unchanged when its long side is at most maxPixel, else redrawn opaque in 8-bit
// sRGB at that long side (each side rounded, at least 1). Fails with noImage.
Result<PlatformImage::Picture, DecodeError> scaled(const PlatformImage::Picture& picture, std::int64_t maxPixel);

}  // namespace PanoramaPoster
