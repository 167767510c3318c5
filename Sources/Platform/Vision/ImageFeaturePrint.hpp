// Our own image-similarity descriptor: deterministic, independent of any installed model, so
// prints made on any machine by any build compare with one another.
#pragma once
#include "Platform/Vision/Bitmap.hpp"
#include "Platform/Vision/VisionError.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace PlatformVision {

// A print is this many little-endian float32 values (1536 bytes), L2-normalised, compared by
// Euclidean distance (0 for the same picture, at most 2). The values are, in order: an 8 x 8
// layout of mean luma (less the picture's mean), blue and red difference (192); 4 x 4 cells of
// 8 gradient-orientation bins of the luma (128); a 4 x 4 x 4 colour histogram, square-rooted (64).
// Each part is normalised on its own and weighted before the whole is normalised.
constexpr std::size_t featurePrintValues = 384;
constexpr std::size_t featurePrintBytes = featurePrintValues * 4;

// The print of a bitmap; every bitmap is first reduced to 64 x 64, so its size does not matter.
Result<std::vector<std::uint8_t>, Error> featurePrint(const Bitmap& bitmap);

// The values of a print, or nothing when the bytes are not one.
std::optional<std::vector<float>> featurePrintValuesOf(std::span<const std::uint8_t> print);

// The Euclidean distance between two prints, or nothing when either is not a print.
std::optional<double> featurePrintDistance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace PlatformVision
