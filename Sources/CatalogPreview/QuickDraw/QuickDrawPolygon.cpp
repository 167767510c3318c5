/*
 * Reads a polygon record within the bounds of its size word and the picture's clock, joins line
 * segments into one point list, and prints options and point counts.
 */
#include "CatalogPreview/QuickDraw/QuickDrawPolygon.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"

namespace QuickDraw {

std::string PolygonOptions::description() const {
    std::string text = "PolySmoothVerb ";
    if (contains(frame)) text += " frame";
    if (contains(fill)) text += " fill";
    if (contains(close)) text += " close";
    if (contains(smooth)) text += " smooth";
    return text;
}

Result<QDPolygon, QuickDrawError> QDPolygon::read(QuickDrawDataReader& reader) {
    auto size = QD_TRY(reader.readUInt16());
    if (size < 10) return fail(QuickDrawError::ioError("Polygon " + std::to_string(size) + " is under 10"));
    QD_TRY(QDRect::read(reader));  // the bounding box, not kept
    QDPolygon polygon;
    // At most 16381 points: the size word bounds the walk.
    std::size_t count = (size - 10u) / 4u;
    polygon.points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The clock is checked at the first point and then at every 1024th, not at each point.
        if (i % 1024 == 0 && reader.outOfTime())
            return fail(QuickDrawError::ioError("Polygon was still being read when the picture's time ran out"));
        polygon.points.push_back(QD_TRY(QDPoint::read(reader)));
    }
    return polygon;
}

void QDPolygon::addLine(const std::vector<QDPoint>& line) {
    if (points.empty()) {
        points = line;
        return;
    }
    // For example, points A, B plus line B, C give A, B, C rather than A, B, B, C. An empty line
    // appends nothing.
    if (!line.empty() && line.front() == points.back()) points.pop_back();
    points.insert(points.end(), line.begin(), line.end());
}

std::string QDPolygon::description() const {
    return "⬡ " + std::to_string(points.size()) + " points";
}

}  // namespace QuickDraw
