// The planar codec ("8BPS"): a table of compressed row lengths, then every row of every channel
// plane PackBits-compressed. Depth 8 gives indexes into the description's colour table, depth 24
// red, green, blue pixels and depth 32 alpha, red, green, blue pixels from its four planes.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

Result<CodecImage, PictureError> decodePlanar(const CodecInput& input);

}  // namespace QuickDraw
