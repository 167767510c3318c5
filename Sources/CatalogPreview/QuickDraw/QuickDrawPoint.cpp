/*
 * Reads a point as two signed 16-bit whole numbers, vertical first, and prints points and deltas
 * with arrows, horizontal first.
 */
#include "CatalogPreview/QuickDraw/QuickDrawPoint.hpp"

namespace QuickDraw {

Result<QDPoint, QuickDrawError> QDPoint::read(QuickDrawDataReader& reader) {
    auto vertical = QD_TRY(reader.readInt16());
    auto horizontal = QD_TRY(reader.readInt16());
    return QDPoint{FixedPoint::whole(vertical), FixedPoint::whole(horizontal)};
}

std::string QDPoint::description() const {
    return "<→" + horizontal.description() + ",↓" + vertical.description() + ">";
}

std::string QDDelta::description() const {
    return "<∂→" + dh.description() + ",∂↓" + dv.description() + ">";
}

}  // namespace QuickDraw
