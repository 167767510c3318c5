// The Animation codec ("rle "): per line a skip count, then codes that copy literal pixel units or
// repeat one unit, at depths 1 to 32; decoded at the data's own depth.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

Result<CodecImage, PictureError> decodeAnimation(const CodecInput& input);

}  // namespace QuickDraw
