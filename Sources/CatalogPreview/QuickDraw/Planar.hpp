// The planar codec ("8BPS"): a table of compressed row lengths, then every row of every channel
// plane PackBits-compressed. Depth 8 gives indexes into the description's colour table, depth 24
// red, green, blue pixels and depth 32 alpha, red, green, blue pixels from its four planes.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

struct PlanarImageError : CodecError {
    static PlanarImageError badDepth(std::int64_t depth) { return {{"badDepth", {{"depth", decimal(depth)}}}}; }
    static PlanarImageError packbitError(std::int64_t line, const PackbitError& error) {
        return {{"packbitError", {{"line", decimal(line)}, {"packbitError", error.description()}}}};
    }
};

Result<CodecImage, PictureError> decodePlanar(const CodecInput& input);

}  // namespace QuickDraw
