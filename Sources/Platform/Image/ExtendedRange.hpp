// The transfer curves and primaries of high-dynamic-range pictures (ITU-R BT.2100), to bring their
// samples into the picture layer's extended-range linear light: BT.709 (sRGB) primaries, with
// the reference white of standard-range content (203 cd/m²) at 1, so that values above 1 carry
// the highlights.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace PlatformImage::ExtendedRange {

// cd/m² of standard-range reference white (ITU-R BT.2408), the 1 of linear light.
constexpr double referenceWhite = 203;
// The nominal peak of the display the HLG system gamma is taken for (BT.2100: gamma 1.2).
constexpr double hlgPeak = 1000;
constexpr double hlgGamma = 1.2;

enum class Curve { pq, hlg };

// The curve of an H.273 transfer characteristic: 16 PQ, 18 HLG; nothing for any other.
std::optional<Curve> curveOf(std::uint16_t transfer);

// The SMPTE ST 2084 EOTF: a signal of 0 to 1 to absolute luminance, 0 to 10000 cd/m².
double pqNits(double signal);
// The inverse HLG OETF (ARIB STD-B67): a signal of 0 to 1 to normalised scene light, 0 to 1.
double hlgScene(double signal);

using Matrix = std::array<double, 9>;  // row-major 3 x 3
// Linear RGB in the primaries of an H.273 code to linear BT.709 RGB (D65). Codes 1 (BT.709) and
// 12 (P3 D65) are their own; every other code is taken as BT.2020 (9), the primaries of BT.2100.
Matrix toBT709(std::uint16_t primaries);
// The luminance weights of linear RGB in those primaries (the Y row of their RGB-to-XYZ matrix).
std::array<double, 3> luminanceWeights(std::uint16_t primaries);

// The value, for every stored sample, that the curve gives: cd/m² / referenceWhite for PQ,
// normalised scene light for HLG (whose system gamma depends on all three channels and is
// applied afterwards). Samples are 8-bit (256 entries) or 16-bit (65536 entries) with their
// `significantBits` in the high bits, as the HEIF loader scales 10 and 12-bit samples.
std::vector<float> table(Curve curve, bool sixteenBit, int significantBits);

}  // namespace PlatformImage::ExtendedRange
