// The MacPaint codec ("PNTG"): one PackBits stream of the fixed 576 × 720 one-bit bitmap, 72 bytes a
// row, most significant bit leftmost, drawn with black on white.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

Result<CodecImage, PictureError> decodeMacPaint(const CodecInput& input);

}  // namespace QuickDraw
