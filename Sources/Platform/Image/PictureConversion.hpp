// Pixel conversions of pictures: to 8-bit sRGB for encoders and drawing, through their profile.
#pragma once
#include "Platform/Image/Picture.hpp"

#include <cstdint>
#include <vector>

namespace PlatformImage {

// The picture as tightly packed 8-bit red, green, blue, alpha rows in sRGB, its colour profile
// applied (gray and CMYK expanded), alpha as asked. Opaque pictures get alpha 255.
std::vector<std::uint8_t> rgba8(const Picture& picture, Alpha alpha);

// The same as a picture (sRGB, no profile attached). Alpha::none gives three channels.
Picture toSRGB8(const Picture& picture, Alpha alpha);

// The description text of an ICC profile ("Display P3"), or empty when it has none.
std::string profileDescription(const std::vector<std::uint8_t>& icc);

}  // namespace PlatformImage
