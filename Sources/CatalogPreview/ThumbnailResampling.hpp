// Thumbnails resampled to the size of their cell, in memory and on the calling thread. Private to
// the contact sheet.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace ThumbnailResampling {

// Premultiplied 8-bit RGBA rows of width x height, tightly packed, resampled with a Lanczos (a = 3)
// filter to toWidth x toHeight (each at least 1), widened over the source when it shrinks so that
// every source pixel counts. Edges repeat their outermost pixels.
std::vector<std::uint8_t> resampled(std::span<const std::uint8_t> pixels, int width, int height, int toWidth, int toHeight);

}  // namespace ThumbnailResampling
