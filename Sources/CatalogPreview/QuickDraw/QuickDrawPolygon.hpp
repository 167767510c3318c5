// Polygons of the picture model, and the options that picture comments attach to them.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawPoint.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace QuickDraw {

// Also the verb byte of the polygon-smoothing comment.
struct PolygonOptions {
    std::uint8_t rawValue = 0;
    static constexpr std::uint8_t frame = 0x01, fill = 0x02, close = 0x04, smooth = 0x08;

    constexpr bool contains(std::uint8_t bit) const { return (rawValue & bit) != 0; }
    std::string description() const;  // "PolySmoothVerb" and " frame", " fill", " close", " smooth"
    friend constexpr bool operator==(PolygonOptions, PolygonOptions) = default;
};

struct QDPolygon {
    std::vector<QDPoint> points;  // in drawing order
    PolygonOptions options;

    // A size word (the record's byte length, at least 10), a bounding box that is not kept, then
    // (size - 10) / 4 points, on the picture's clock.
    static Result<QDPolygon, QuickDrawError> read(QuickDrawDataReader& reader);
    // Appends a line segment, joining it without a duplicate vertex when it starts where the
    // polygon ends.
    void addLine(const std::vector<QDPoint>& line);
    std::string description() const;  // "⬡ N points"
};

}  // namespace QuickDraw
