// Turns, mirrors, crops and resizes of pictures, keeping their pixel format, and the upright
// redraw in 8 bits.
#pragma once
#include "Platform/Image/Picture.hpp"

#include <cstdint>

namespace PlatformImage {

// The picture stood as an orientation of 1 to 8 prescribes (2 mirrored left to right, 3 turned
// half round, 4 mirrored top to bottom, 5 transposed, 6 a quarter turn clockwise, 7 transverse,
// 8 a quarter turn anticlockwise). Other values give the picture unchanged.
Picture oriented(const Picture& picture, int orientation);

// The pixels of a rectangle, clipped to the picture; an empty rectangle gives a 1 x 1 crop of
// the nearest pixel.
Picture cropped(const Picture& picture, int x, int y, int width, int height);

// The picture resampled to width x height (each at least 1).
Picture resized(const Picture& picture, int width, int height);

// The picture redrawn as the orientation prescribes, in 8 bits per component: RGB pictures keep
// their profile, others become sRGB; opaque pictures stay opaque, others become premultiplied.
Picture upright(const Picture& picture, std::int64_t orientation);

// The picture turned by moving its pixels, keeping its pixel format. Orientations outside 2 to 8
// give the picture unchanged.
Picture turnedKeepingDepth(const Picture& picture, std::int64_t orientation);

}  // namespace PlatformImage
