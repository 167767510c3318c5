// Packed YUV 4:2:2 image data ("yuv2"): groups of Y0, U, Y1, V bytes (chroma signed) converted to
// red, green, blue pixels without a codec object.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

// Two pixels of 3 bytes for every whole group of 4 bytes; a last group of 1 to 3 bytes is dropped.
std::vector<std::uint8_t> convertYuv2Data(std::span<const std::uint8_t> data);

// The converted pixels described as rows of 3 × width bytes. Never fails: data shorter than the
// picture gives fewer rows, which the renderer refuses to draw.
Result<CodecImage, PictureError> decodeYuv2(const CodecInput& input);

}  // namespace QuickDraw
