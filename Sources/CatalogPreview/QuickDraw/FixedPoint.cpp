/*
 * Converts doubles to 16.16 values and renders those values as short text, trying eighth glyphs,
 * then whole numbers, then plain decimals.
 */
#include "CatalogPreview/QuickDraw/FixedPoint.hpp"

#include <charconv>
#include <cmath>

namespace QuickDraw {

FixedPoint FixedPoint::fromDouble(double value) {
    double scaled = value * 65536.0;
    // Outside 64 bits the conversion would be undefined; no picture value comes near it.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18) return zero();
    return raw(std::llround(scaled));
}

std::string FixedPoint::description() const {
    static constexpr const char* eighths[] = {"0", "⅛", "¼", "⅜", "½", "⅝", "¾", "⅞"};
    // Only the eight non-negative multiples of 8192 below one take a glyph: 16384 gives index 2,
    // "¼". A negative half, -32768, falls through and prints "-0.5".
    if (fixedValue >= 0 && fixedValue < 65536 && fixedValue % 8192 == 0) return eighths[fixedValue / 8192];
    if (isRound()) return std::to_string(rounded());
    char text[32];
    // Without a precision, to_chars writes the shortest decimal that reads back as the same
    // double.
    auto end = std::to_chars(text, text + sizeof text, value()).ptr;
    return std::string(text, end);
}

}  // namespace QuickDraw
