// The 16.16 fixed-point number in which picture coordinates, sizes, ratios and resolutions are held.
#pragma once
#include <compare>
#include <cstdint>
#include <string>

namespace QuickDraw {

struct FixedPoint {
    std::int64_t fixedValue = 0;  // the number times 65536

    // The raw 16.16 value, as a picture's Fixed field holds it.
    static constexpr FixedPoint raw(std::int64_t value) { return FixedPoint{value}; }
    // A whole number; callers keep it within 48 bits.
    static constexpr FixedPoint whole(std::int64_t value) { return FixedPoint{value * 65536}; }
    // The nearest 16.16 value, halves away from zero; a value that is not finite gives zero.
    static FixedPoint fromDouble(double value);
    static constexpr FixedPoint zero() { return FixedPoint{0}; }
    static constexpr FixedPoint one() { return FixedPoint{65536}; }

    double value() const { return static_cast<double>(fixedValue) / 65536.0; }
    // The whole part, truncated toward zero (-1.5 gives -1).
    constexpr std::int64_t rounded() const { return fixedValue / 65536; }
    constexpr FixedPoint fractionPart() const { return FixedPoint{fixedValue & 0xFFFF}; }
    constexpr bool isRound() const { return (fixedValue & 0xFFFF) == 0; }
    constexpr FixedPoint magnitude() const { return FixedPoint{fixedValue < 0 ? -fixedValue : fixedValue}; }

    // "0", "⅛" … "⅞" for those eighths, the shortest decimal form for other fractions, the integer
    // for whole values.
    std::string description() const;

    friend constexpr FixedPoint operator+(FixedPoint a, FixedPoint b) { return {a.fixedValue + b.fixedValue}; }
    friend constexpr FixedPoint operator-(FixedPoint a, FixedPoint b) { return {a.fixedValue - b.fixedValue}; }
    friend constexpr FixedPoint operator*(FixedPoint a, FixedPoint b) { return {a.fixedValue * b.fixedValue / 65536}; }
    // Divides as doubles; callers check the divisor for zero first.
    friend FixedPoint operator/(FixedPoint a, FixedPoint b) { return fromDouble(a.value() / b.value()); }
    constexpr FixedPoint& operator+=(FixedPoint other) { return *this = *this + other; }
    constexpr FixedPoint& operator-=(FixedPoint other) { return *this = *this - other; }
    constexpr FixedPoint& operator*=(FixedPoint other) { return *this = *this * other; }
    friend constexpr auto operator<=>(FixedPoint, FixedPoint) = default;
};

}  // namespace QuickDraw
