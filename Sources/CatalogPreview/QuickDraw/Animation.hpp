// The Animation codec ("rle "): per line a skip count, then codes that copy literal pixel units or
// repeat one unit, at depths 1 to 32; decoded at the data's own depth.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

struct AnimationCodecError : CodecError {
    static AnimationCodecError unknownPackBitStride(std::int64_t depth) {
        return {{"unknownPackBitStride", {{"depth", decimal(depth)}}}};
    }
    // A run that starts past the picture's width (given as its text form).
    static AnimationCodecError invalidXCoordinate(std::int64_t x, std::string dimensions) {
        return {{"invalidXCoordinate", {{"x", decimal(x)}, {"dimensions", std::move(dimensions)}}}};
    }
    static AnimationCodecError outOfBoundWrite(std::int64_t x, std::int64_t y, std::int64_t length) {
        return {{"outOfBoundWrite", {{"x", decimal(x)}, {"y", decimal(y)}, {"length", decimal(length)}}}};
    }
};

Result<CodecImage, PictureError> decodeAnimation(const CodecInput& input);

}  // namespace QuickDraw
