// The texts of the codecs' failures, which reach the host as a response's "error": the case name,
// then its labelled values in parentheses.
#include "CatalogPreview/QuickDraw/Animation.hpp"
#include "CatalogPreview/QuickDraw/Cinepak.hpp"
#include "CatalogPreview/QuickDraw/Planar.hpp"
#include "CatalogPreview/QuickDraw/QuickTake.hpp"
#include "CatalogPreview/QuickDraw/RoadPizza.hpp"
#include "CatalogPreview/QuickDraw/Targa.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QuickDraw;

namespace {

// Each row pairs an error built by its factory with the exact text description() must return. Most
// cases label every value, but the table also pins the exceptions. invalidStripId and
// unsupportChunkType print a bare value, the chunk type in upper-case hex with no prefix (0x2a1f
// gives 2A1F). RoadPizza's bytes print in decimal (0xe0 gives 224). Cases with no values drop the
// parentheses.
TEST(CodecErrors, ReadAsTheirCaseAndLabelledValues) {
    struct Row {
        PictureError error;
        std::string text;
    };
    // Errors of every codec are stored in one PictureError field, so a single description() call
    // formats them all. String arguments such as "QDDelta(w: 32, h: 8)" and the packbit kind's
    // name appear in the text exactly as passed.
    const std::vector<Row> rows = {
        {BlittingError::invalidBlockNumber(12, 10), "invalidBlockNumber(blockNumber: 12, totalBlocks: 10)"},
        {BlittingError::invalidBlockLine(4, 4), "invalidBlockLine(lineNumber: 4, blockSize: 4)"},
        {BlittingError::badPixMapIndex(-3, 0), "badPixMapIndex(index: -3, pixMapSize: 0)"},
        {BlittingError::unsupportedDepth(12), "unsupportedDepth(depth: 12)"},
        {AnimationCodecError::unknownPackBitStride(7), "unknownPackBitStride(depth: 7)"},
        {AnimationCodecError::invalidXCoordinate(40, "QDDelta(w: 32, h: 8)"), "invalidXCoordinate(x: 40, dimensions: QDDelta(w: 32, h: 8))"},
        {AnimationCodecError::outOfBoundWrite(1, 2, 3), "outOfBoundWrite(x: 1, y: 2, length: 3)"},
        {PlanarImageError::badDepth(16), "badDepth(depth: 16)"},
        {PlanarImageError::packbitError(5, PackbitError{PackbitError::Kind::emptySlice}), "packbitError(line: 5, packbitError: emptySlice)"},
        {TargaImageError::unknownColorMapType(2), "unknownColorMapType(colorMapType: 2)"},
        {TargaImageError::unknownImageType(4), "unknownImageType(imageType: 4)"},
        {TargaImageError::unsupportedImageType("noImageData"), "unsupportedImageType(imageType: noImageData)"},
        {TargaImageError::mismatchedDimensions("a", "b"), "mismatchedDimensions(expected: a, parsed: b)"},
        {TargaImageError::unsupportedOrigin("p"), "unsupportedOrigin(origin: p)"},
        {TargaImageError::unsupportedAlphaDepth(8), "unsupportedAlphaDepth(depth: 8)"},
        {TargaImageError::unsupportPaletteDepth(15), "unsupportPaletteDepth(depth: 15)"},
        {TargaImageError::unsupportPaletteFirstEntry(1), "unsupportPaletteFirstEntry(offset: 1)"},
        {TargaImageError::wrongColorMapType(), "wrongColorMapType"},
        {TargaImageError::shortPixelData(300, 299), "shortPixelData(expected: 300, actual: 299)"},
        {CinepakError::inconsistentHeight("f", 9), "inconsistentHeight(frame: f, height: 9)"},
        {CinepakError::inconsistentWidth("f", 7), "inconsistentWidth(frame: f, width: 7)"},
        {CinepakError::tooManyStrips(33), "tooManyStrips(strips: 33)"},
        {CinepakError::tooManyCodebookEntries(257), "tooManyCodebookEntries(number: 257)"},
        {CinepakError::invalidStripId(16), "invalidStripId(16)"},
        {CinepakError::unsupportChunkType(0x2a1f), "unsupportChunkType(2A1F)"},
        {RoadPizzaError::badMagic(0xe0), "badMagic(magic: 224)"},
        {RoadPizzaError::unknownOpcode(0xe0), "unknownOpcode(opcode: 224)"},
        {QuickTakeError::bitReadFailed(), "bitReadFailed"},
    };
    // EXPECT_EQ rather than ASSERT_EQ lets the loop go on after a mismatch, so every wrong row is
    // reported in one run.
    for (const auto& row : rows) EXPECT_EQ(row.error.description(), row.text);
}

}  // namespace
