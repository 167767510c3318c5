// DV and H.263 frames ("dvc ", "dvcp" and the other codes beginning with "dv", and "h263"): one
// frame decoded by the platform video decoder into rows of red, green and blue bytes.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

// The image keeps the description's size; its rows are the decoded frame's, rowBytes apart. A frame
// that the decoder accepts without giving a picture decodes to no pixels and rowBytes 0. Fails with
// the platform call that refused the codec, the data or the picture.
Result<CodecImage, PictureError> decodeDV(const CodecInput& input);

}  // namespace QuickDraw
