// Interlaced PNGs too large to be decoded whole: read from their first passes alone. libpng gives
// an interlaced picture's rows only once its last pass is read, so vips holds the whole picture;
// the first pass holds every eighth pixel of every eighth row, the first three every fourth of
// every fourth, and nothing after them is read.
#pragma once
#include "Platform/Image/PictureLoader.hpp"

#include <cstdint>

namespace PlatformImage::InterlacedLoader {

// An interlaced PNG is decoded whole up to this many bytes of samples (vips holds them all, and
// the thumbnail's working copies beside them); past it, from its early passes.
constexpr std::uint64_t maxInterlacedWholeBytes = std::uint64_t{512} << 20;

// Whether the picture of a header is read from its early passes: an interlaced 8 or 16-bit PNG
// whose whole picture would pass maxInterlacedWholeBytes.
bool readsEarlyPasses(VipsImage* header);

bool accepts(const LoadRequest& request);
// The picture the early passes give at the largest step (8 or 4) whose picture still covers the
// target, else at the smallest whose picture fits in 128 MB: then it is smaller than the target
// (never enlarged). Resampled to the target as the deep loader resamples, keeping the sample
// format. (A step of 2 would hold a quarter of a picture past 512 MB, more than 128 MB: the early
// passes are read at a step of 8 or 4.)
LoadOutcome thumbnail(LoadRequest& request);

}  // namespace PlatformImage::InterlacedLoader
