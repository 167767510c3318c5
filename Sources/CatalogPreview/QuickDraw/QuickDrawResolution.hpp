// A picture's resolution in dots per inch, horizontal and vertical, in 16.16 fixed point.
#pragma once
#include "CatalogPreview/QuickDraw/FixedPoint.hpp"

#include <string>

namespace QuickDraw {

struct QDResolution {
    FixedPoint hRes;
    FixedPoint vRes;

    static constexpr QDResolution defaultResolution() { return {FixedPoint::whole(72), FixedPoint::whole(72)}; }
    std::string description() const { return hRes.description() + "×" + vRes.description(); }
    friend constexpr bool operator==(const QDResolution&, const QDResolution&) = default;
};

}  // namespace QuickDraw
