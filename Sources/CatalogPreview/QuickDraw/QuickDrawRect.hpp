// Rectangles of the picture model: top-left and bottom-right corners in 16.16 fixed point.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawPoint.hpp"

#include <string>

namespace QuickDraw {

struct QDRect {
    QDPoint topLeft;
    QDPoint bottomRight;

    static constexpr QDRect whole(std::int64_t top, std::int64_t left, std::int64_t bottom, std::int64_t right) {
        return {{FixedPoint::whole(top), FixedPoint::whole(left)}, {FixedPoint::whole(bottom), FixedPoint::whole(right)}};
    }
    // Top, left, bottom, right, each a signed 16-bit whole number.
    static Result<QDRect, QuickDrawError> read(QuickDrawDataReader& reader);

    constexpr FixedPoint top() const { return topLeft.vertical; }
    constexpr FixedPoint left() const { return topLeft.horizontal; }
    constexpr FixedPoint bottom() const { return bottomRight.vertical; }
    constexpr FixedPoint right() const { return bottomRight.horizontal; }
    constexpr FixedPoint width() const { return right() - left(); }
    constexpr FixedPoint height() const { return bottom() - top(); }
    // (width, height) as a delta.
    constexpr QDDelta dimensions() const { return {width(), height()}; }

    std::string description() const;  // "▭ ⌜<→left,↓top>,<→right,↓bottom>⌟"
    friend constexpr bool operator==(const QDRect&, const QDRect&) = default;
};

}  // namespace QuickDraw
