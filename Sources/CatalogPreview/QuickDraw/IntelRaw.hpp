// The Intel raw codec ("YVU9"): a full-size luma plane, then V and U planes subsampled 4 × 4, into
// red, green, blue pixels; width and height are padded up to multiples of 4.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

Result<CodecImage, PictureError> decodeIntelRaw(const CodecInput& input);

}  // namespace QuickDraw
