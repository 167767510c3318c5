// Points and deltas of the picture model, in 16.16 fixed point.
#pragma once
#include "CatalogPreview/QuickDraw/FixedPoint.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

#include <string>

namespace QuickDraw {

struct QDPoint {
    FixedPoint vertical;
    FixedPoint horizontal;

    // Vertical, then horizontal, each a signed 16-bit whole number.
    static Result<QDPoint, QuickDrawError> read(QuickDrawDataReader& reader);
    std::string description() const;  // "<→h,↓v>"
    friend constexpr bool operator==(const QDPoint&, const QDPoint&) = default;
};

// An offset, or the width (dh) and height (dv) of an image or pattern.
struct QDDelta {
    FixedPoint dh;
    FixedPoint dv;

    static constexpr QDDelta zero() { return {}; }
    std::string description() const;  // "<∂→dh,∂↓dv>"
    friend constexpr bool operator==(const QDDelta&, const QDDelta&) = default;
    friend constexpr QDDelta operator+(QDDelta a, QDDelta b) { return {a.dh + b.dh, a.dv + b.dv}; }
    friend constexpr QDDelta operator-(QDDelta a, QDDelta b) { return {a.dh - b.dh, a.dv - b.dv}; }
    constexpr QDDelta& operator+=(QDDelta other) { return *this = *this + other; }
    constexpr QDDelta& operator-=(QDDelta other) { return *this = *this - other; }
};

}  // namespace QuickDraw
