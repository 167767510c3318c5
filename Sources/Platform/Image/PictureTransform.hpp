// Turns, mirrors, crops and resizes of pictures, keeping their pixel format (but for the upright
// redraw in 8 bits), and the one rule for fitting a picture into an edge.
#pragma once
#include "Platform/Image/Picture.hpp"

#include <cstdint>

namespace PlatformImage {

// A size in whole pixels.
struct FittedSize {
    std::int64_t width = 1;
    std::int64_t height = 1;
};

// The one rule for fitting a picture into an edge: width x height scaled so that its longer side
// is `edge`, each side rounded to the nearest pixel and at least 1. It enlarges as readily as it
// shrinks; callers that never enlarge compare the long side with the edge first.
FittedSize fitLongSide(double width, double height, double edge);

// The picture stood as an orientation of 1 to 8 prescribes (2 mirrored left to right, 3 turned
// half round, 4 mirrored top to bottom, 5 transposed, 6 a quarter turn clockwise, 7 transverse,
// 8 a quarter turn anticlockwise). Other values give the picture unchanged.
Picture oriented(const Picture& picture, int orientation);

// The picture redrawn as the orientation prescribes, in 8 bits per component: RGB pictures keep
// their profile, others become sRGB; opaque pictures stay opaque, others become premultiplied.
// (oriented turns a picture keeping its depth.)
Picture uprightInEightBits(const Picture& picture, int orientation);

// The pixels of a rectangle, clipped to the picture; an empty rectangle gives a 1 x 1 crop of
// the nearest pixel.
Picture cropped(const Picture& picture, int x, int y, int width, int height);

// The picture resampled to width x height (each at least 1).
Picture resized(const Picture& picture, int width, int height);

}  // namespace PlatformImage
