// The Targa codec ("tga "): a Truevision Targa file body (an 18-byte little-endian header, an image
// ID, an optional colour map, then raw or run-length packed pixels), colour-mapped, true-colour or
// grey. Rows come out top first whatever the file's origin, and pixels in the order the renderer
// reads them: red, green, blue at 24 bits, alpha, red, green, blue at 32, big-endian 1-5-5-5 at 16.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

// The cases that carry a record (image type, sizes, origin) take it as its text form.
struct TargaImageError : CodecError {
    static TargaImageError unknownColorMapType(std::int64_t type) {
        return {{"unknownColorMapType", {{"colorMapType", decimal(type)}}}};
    }
    static TargaImageError unknownImageType(std::int64_t type) { return {{"unknownImageType", {{"imageType", decimal(type)}}}}; }
    static TargaImageError unsupportedImageType(std::string type) {
        return {{"unsupportedImageType", {{"imageType", std::move(type)}}}};
    }
    static TargaImageError mismatchedDimensions(std::string expected, std::string parsed) {
        return {{"mismatchedDimensions", {{"expected", std::move(expected)}, {"parsed", std::move(parsed)}}}};
    }
    static TargaImageError unsupportedOrigin(std::string origin) {
        return {{"unsupportedOrigin", {{"origin", std::move(origin)}}}};
    }
    static TargaImageError unsupportedAlphaDepth(std::int64_t depth) {
        return {{"unsupportedAlphaDepth", {{"depth", decimal(depth)}}}};
    }
    static TargaImageError unsupportPaletteDepth(std::int64_t depth) {
        return {{"unsupportPaletteDepth", {{"depth", decimal(depth)}}}};
    }
    static TargaImageError unsupportPaletteFirstEntry(std::int64_t offset) {
        return {{"unsupportPaletteFirstEntry", {{"offset", decimal(offset)}}}};
    }
    static TargaImageError wrongColorMapType() { return {{"wrongColorMapType", {}}}; }
    static TargaImageError shortPixelData(std::int64_t expected, std::int64_t actual) {
        return {{"shortPixelData", {{"expected", decimal(expected)}, {"actual", decimal(actual)}}}};
    }
};

Result<CodecImage, PictureError> decodeTarga(const CodecInput& input);

// Targa run-length packets of `byteNum`-byte pixels until `maxSize` bytes are out or the data ends;
// the last packet is not cut. Also answers the position after the last packet read.
struct TargaPackets {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
};
Result<TargaPackets, PackbitError> decompressPackbitTarga(std::span<const std::uint8_t> data, std::size_t maxSize,
                                                          std::size_t byteNum);

}  // namespace QuickDraw
