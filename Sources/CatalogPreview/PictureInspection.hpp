// Judges a decoded or rendered picture: did drawing it put anything down, and is it one flat colour.
#pragma once
#include "Platform/Image/Picture.hpp"

namespace PictureInspection {

// The longest side of the reduced copy looked at first.
constexpr int glance = 256;

struct Verdict {
    bool drewAnything = true;  // some pixel has alpha above 0
    bool flat = false;         // every pixel equals the first one
};

// Looks at a copy of at most `glance` pixels on its longer side first, and at every pixel only
// when that copy is blank or flat. Pixels are compared as 8-bit premultiplied red, green, blue and
// alpha. A picture without pixels (width or height 0) counts as drawn and not flat.
Verdict inspect(const PlatformImage::Picture& picture);

// Drew something and is not one flat colour.
bool showsSomething(const PlatformImage::Picture& picture);

}  // namespace PictureInspection
