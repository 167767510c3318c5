// The auxiliary images of a JPEG file: the depth and disparity maps, gain maps and previews its
// multi-picture index (the APP2 "MPF" segment) points at, stored after the primary picture.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace AuxiliaryImages {

// The images the index names besides the primary one whose stored place holds the start of a JPEG
// picture; 0 for a file without an index, or one whose index cannot be read. Trusts no offset
// or count. Never fails.
std::size_t count(std::span<const std::uint8_t> bytes);

}  // namespace AuxiliaryImages
