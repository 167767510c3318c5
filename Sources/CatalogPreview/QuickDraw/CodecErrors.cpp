/*
 * Renders a codec failure as its case name, then its labelled values, through the shared case
 * text.
 */
#include "CatalogPreview/QuickDraw/CodecErrors.hpp"

namespace QuickDraw {

std::string CodecError::description() const { return CaseText::render(name, fields); }

}  // namespace QuickDraw
