#include "CatalogPreview/QuickDraw/CodecErrors.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"

#include <cstdio>

namespace QuickDraw {

namespace {
std::string decimal(std::int64_t value) { return std::to_string(value); }
}  // namespace

std::string BlittingError::description() const {
    using CaseText::render;
    switch (kind) {
    case Kind::invalidBlockNumber:
        return render("invalidBlockNumber", {{"blockNumber", decimal(first)}, {"totalBlocks", decimal(second)}});
    case Kind::invalidBlockLine:
        return render("invalidBlockLine", {{"lineNumber", decimal(first)}, {"blockSize", decimal(second)}});
    case Kind::badPixMapIndex: return render("badPixMapIndex", {{"index", decimal(first)}, {"pixMapSize", decimal(second)}});
    case Kind::unsupportedDepth: return render("unsupportedDepth", {{"depth", decimal(first)}});
    }
    return {};
}

std::string AnimationCodecError::description() const {
    using CaseText::render;
    switch (kind) {
    case Kind::unknownPackBitStride: return render("unknownPackBitStride", {{"depth", decimal(numbers[0])}});
    case Kind::invalidXCoordinate: return render("invalidXCoordinate", {{"x", decimal(numbers[0])}, {"dimensions", dimensions}});
    case Kind::outOfBoundWrite:
        return render("outOfBoundWrite", {{"x", decimal(numbers[0])}, {"y", decimal(numbers[1])}, {"length", decimal(numbers[2])}});
    }
    return {};
}

std::string PlanarImageError::description() const {
    using CaseText::render;
    switch (kind) {
    case Kind::badDepth: return render("badDepth", {{"depth", decimal(this->number)}});
    case Kind::packbitError:
        return render("packbitError", {{"line", decimal(this->number)},
                                       {"packbitError", packbitError ? packbitError->description() : std::string()}});
    }
    return {};
}

std::string TargaImageError::description() const {
    using CaseText::render;
    switch (kind) {
    case Kind::unknownColorMapType: return render("unknownColorMapType", {{"colorMapType", decimal(numbers[0])}});
    case Kind::unknownImageType: return render("unknownImageType", {{"imageType", decimal(numbers[0])}});
    case Kind::unsupportedImageType: return render("unsupportedImageType", {{"imageType", texts[0]}});
    case Kind::mismatchedDimensions: return render("mismatchedDimensions", {{"expected", texts[0]}, {"parsed", texts[1]}});
    case Kind::unsupportedOrigin: return render("unsupportedOrigin", {{"origin", texts[0]}});
    case Kind::unsupportedAlphaDepth: return render("unsupportedAlphaDepth", {{"depth", decimal(numbers[0])}});
    case Kind::unsupportPaletteDepth: return render("unsupportPaletteDepth", {{"depth", decimal(numbers[0])}});
    case Kind::unsupportPaletteFirstEntry: return render("unsupportPaletteFirstEntry", {{"offset", decimal(numbers[0])}});
    case Kind::wrongColorMapType: return render("wrongColorMapType", {});
    case Kind::shortPixelData:
        return render("shortPixelData", {{"expected", decimal(numbers[0])}, {"actual", decimal(numbers[1])}});
    }
    return {};
}

std::string CinepakError::description() const {
    using CaseText::render;
    switch (kind) {
    case Kind::inconsistentHeight: return render("inconsistentHeight", {{"frame", frame}, {"height", decimal(number)}});
    case Kind::inconsistentWidth: return render("inconsistentWidth", {{"frame", frame}, {"width", decimal(number)}});
    case Kind::tooManyStrips: return render("tooManyStrips", {{"strips", decimal(number)}});
    case Kind::tooManyCodebookEntries: return render("tooManyCodebookEntries", {{"number", decimal(number)}});
    case Kind::invalidStripId: return render("invalidStripId", {{"", decimal(number)}});
    case Kind::unsupportChunkType: {
        // A chunk type reads as its number in upper-case hexadecimal.
        char hex[8];
        std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(number));
        return render("unsupportChunkType", {{"", hex}});
    }
    }
    return {};
}

std::string RoadPizzaError::description() const {
    using CaseText::render;
    switch (kind) {
    case Kind::badMagic: return render("badMagic", {{"magic", decimal(number)}});
    case Kind::unknownOpcode: return render("unknownOpcode", {{"opcode", decimal(number)}});
    }
    return {};
}

std::string QuickTakeError::description() const {
    switch (kind) {
    case Kind::bitReadFailed: return CaseText::render("bitReadFailed", {});
    }
    return {};
}

}  // namespace QuickDraw
