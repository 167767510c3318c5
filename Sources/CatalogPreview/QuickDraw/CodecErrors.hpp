// The failures of the legacy image codecs: pixel-buffer geometry and depths, and each codec's own.
// Their texts are the case name and its labelled values, as every legacy-picture failure is.
#pragma once
#include "CatalogPreview/QuickDraw/PackBit.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace QuickDraw {

struct BlittingError {
    enum class Kind { invalidBlockNumber, invalidBlockLine, badPixMapIndex, unsupportedDepth };
    Kind kind;
    std::int64_t first = 0;   // blockNumber, lineNumber, index or depth
    std::int64_t second = 0;  // totalBlocks, blockSize or pixMapSize
    std::string description() const;
};

struct AnimationCodecError {
    enum class Kind { unknownPackBitStride, invalidXCoordinate, outOfBoundWrite };
    Kind kind;
    std::int64_t numbers[3] = {0, 0, 0};  // depth; x; or x, y, length
    std::string dimensions;               // invalidXCoordinate: the picture's size
    std::string description() const;
};

struct PlanarImageError {
    enum class Kind { badDepth, packbitError };
    Kind kind;
    std::int64_t number = 0;  // depth or line
    std::optional<PackbitError> packbitError;
    std::string description() const;
};

struct TargaImageError {
    enum class Kind {
        unknownColorMapType,
        unknownImageType,
        unsupportedImageType,
        mismatchedDimensions,
        unsupportedOrigin,
        unsupportedAlphaDepth,
        unsupportPaletteDepth,
        unsupportPaletteFirstEntry,
        wrongColorMapType,
        shortPixelData,
    };
    Kind kind;
    std::int64_t numbers[2] = {0, 0};  // the carried integers; shortPixelData: expected and actual bytes
    std::string texts[2];              // the carried records (image type, sizes, origin) as text
    std::string description() const;
};

struct CinepakError {
    enum class Kind {
        inconsistentHeight,
        inconsistentWidth,
        tooManyStrips,
        tooManyCodebookEntries,
        invalidStripId,
        unsupportChunkType,
    };
    Kind kind;
    std::int64_t number = 0;  // the height, width, strip count, entry count, strip id or chunk type
    std::string frame;        // inconsistentHeight, inconsistentWidth: the expected size as text
    std::string description() const;
};

struct RoadPizzaError {
    enum class Kind { badMagic, unknownOpcode };
    Kind kind;
    std::int64_t number = 0;  // the first byte, or the opcode with its low 5 bits cleared
    std::string description() const;
};

struct QuickTakeError {
    enum class Kind { bitReadFailed };  // the bit stream ended before every code was read
    Kind kind;
    std::string description() const;
};

}  // namespace QuickDraw
