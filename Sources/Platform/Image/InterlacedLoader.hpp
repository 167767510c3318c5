// Interlaced PNGs too large to be decoded whole: read from their first passes alone. libpng gives
// an interlaced picture's rows only once its last pass is read, so vips holds the whole picture;
// the first pass holds every eighth pixel of every eighth row, the first three every fourth of
// every fourth, the first five every second of every second, and nothing after them is read.
#pragma once
#include "Platform/Image/PictureLoader.hpp"

namespace PlatformImage::InterlacedLoader {

// Whether the picture of a header is read from its early passes: an interlaced 8 or 16-bit PNG
// whose whole picture would pass maxWholeDecodeBytes.
bool readsEarlyPasses(VipsImage* header);

bool accepts(const LoadRequest& request);
// The picture the early passes give at the largest step (8, 4 or 2) whose picture still covers
// the target, else at the smallest whose picture fits in a quarter of maxWholeDecodeBytes: then it
// is smaller than the target (never enlarged). Resampled to the target as the deep loader resamples,
// keeping the sample format.
LoadOutcome thumbnail(LoadRequest& request);

}  // namespace PlatformImage::InterlacedLoader
