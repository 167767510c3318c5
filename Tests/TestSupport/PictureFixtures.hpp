// Pictures that no peer tool writes, built byte by byte.
#pragma once
#include <cstdint>
#include <vector>

namespace PictureFixtures {

// A 64 x 48 camera raw in the DNG layout: 16-bit RGGB mosaic data, uncompressed, orientation 6.
std::vector<std::uint8_t> tinyDNG();

}  // namespace PictureFixtures
