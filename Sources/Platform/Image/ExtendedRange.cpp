/*
 * Turns H.273 transfer and primaries codes into the numbers the loaders need: RGB-to-XYZ matrices
 * derived from each set of chromaticities, composed into conversions to BT.709, and lookup tables
 * that map every stored sample through the PQ or HLG curve. The matrices are built from the
 * chromaticities on each call; nothing is cached or shared.
 */
#include "Platform/Image/ExtendedRange.hpp"

#include <algorithm>
#include <cmath>

namespace PlatformImage::ExtendedRange {
namespace {

struct Chromaticities {
    double rx, ry, gx, gy, bx, by, wx, wy;
};

constexpr Chromaticities bt709{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};
constexpr Chromaticities bt2020{0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290};
constexpr Chromaticities p3d65{0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290};

// Only codes 1 and 12 pick their own primaries; every other code, known or not, falls back to
// BT.2020.
const Chromaticities& chromaticities(std::uint16_t primaries) {
    switch (primaries) {
    case 1: return bt709;
    case 12: return p3d65;
    default: return bt2020;
    }
}

Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) out[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
    return out;
}

// The cofactors along the first row give the determinant, and each entry is the transposed
// cofactor divided by it.
Matrix inverse(const Matrix& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double determinant = a * A + b * B + c * C;
    return {A / determinant,          -(b * i - c * h) / determinant, (b * f - c * e) / determinant,
            B / determinant,          (a * i - c * g) / determinant,  -(a * f - c * d) / determinant,
            C / determinant,          -(a * h - b * g) / determinant, (a * e - b * d) / determinant};
}

// RGB to XYZ of a set of primaries, white at Y = 1.
Matrix toXYZ(const Chromaticities& p) {
    // Each column is one primary's XYZ at Y = 1, from its chromaticity as x/y, 1, (1 - x - y)/y.
    const Matrix primaries{p.rx / p.ry,           p.gx / p.gy,           p.bx / p.by,           1, 1, 1,
                           (1 - p.rx - p.ry) / p.ry, (1 - p.gx - p.gy) / p.gy, (1 - p.bx - p.by) / p.by};
    const double white[3] = {p.wx / p.wy, 1, (1 - p.wx - p.wy) / p.wy};
    const Matrix inverted = inverse(primaries);
    double scale[3];
    // The scale solves primaries × scale = white, so RGB (1, 1, 1) maps to the white point with Y
    // = 1.
    for (int r = 0; r < 3; ++r) scale[r] = inverted[r * 3] * white[0] + inverted[r * 3 + 1] * white[1] + inverted[r * 3 + 2] * white[2];
    Matrix out = primaries;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[r * 3 + c] *= scale[c];
    return out;
}

}  // namespace

std::optional<Curve> curveOf(std::uint16_t transfer) {
    if (transfer == 16) return Curve::pq;
    if (transfer == 18) return Curve::hlg;
    return std::nullopt;
}

double pqNits(double signal) {
    constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                     c3 = 2392.0 / 4096 * 32;
    // The signal is clamped first, so input out of range gives 0 or the 10000 cd/m² peak.
    const double e = std::pow(std::clamp(signal, 0.0, 1.0), 1 / m2);
    return 10000 * std::pow(std::max(e - c1, 0.0) / (c2 - c3 * e), 1 / m1);
}

double hlgScene(double signal) {
    constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991072952956134;  // 0.5 - a ln(4a)
    const double e = std::clamp(signal, 0.0, 1.0);
    // Below 0.5 the square-root segment is inverted as e²/3, so a signal of 0.5 gives 1/12. Above
    // it, the logarithmic segment is inverted.
    return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

Matrix toBT709(std::uint16_t primaries) {
    // BT.709 input needs no conversion, so the identity skips both matrix products.
    if (primaries == 1) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return multiply(inverse(toXYZ(bt709)), toXYZ(chromaticities(primaries)));
}

std::array<double, 3> luminanceWeights(std::uint16_t primaries) {
    const Matrix m = toXYZ(chromaticities(primaries));
    // The middle row of RGB-to-XYZ is Y, and since white has Y = 1, these weights sum to 1.
    return {m[3], m[4], m[5]};
}

std::vector<float> table(Curve curve, bool sixteenBit, int significantBits) {
    // The shift drops the low bits below the significant ones. For example, with 10 bits the shift
    // is 6 and largest is 1023, so a stored 65535 gives a signal of 1.
    const int bits = sixteenBit ? std::clamp(significantBits, 1, 16) : 8;
    const std::size_t size = sixteenBit ? 65536 : 256;
    const int shift = sixteenBit ? 16 - bits : 0;
    const double largest = std::ldexp(1.0, bits) - 1;
    std::vector<float> values(size);
    for (std::size_t stored = 0; stored < size; ++stored) {
        const double signal = static_cast<double>(stored >> shift) / largest;
        // PQ luminance is divided by reference white, so 203 cd/m² becomes 1.
        values[stored] = static_cast<float>(curve == Curve::pq ? pqNits(signal) / referenceWhite : hlgScene(signal));
    }
    return values;
}

}  // namespace PlatformImage::ExtendedRange
