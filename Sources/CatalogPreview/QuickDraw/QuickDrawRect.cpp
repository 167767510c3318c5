/*
 * Reads a rectangle as two corner points, top-left then bottom-right, and describes it with both
 * corners between corner glyphs.
 */
#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"

namespace QuickDraw {

Result<QDRect, QuickDrawError> QDRect::read(QuickDrawDataReader& reader) {
    auto topLeft = QD_TRY(QDPoint::read(reader));
    auto bottomRight = QD_TRY(QDPoint::read(reader));
    return QDRect{topLeft, bottomRight};
}

std::string QDRect::description() const {
    return "▭ ⌜" + topLeft.description() + "," + bottomRight.description() + "⌟";
}

}  // namespace QuickDraw
