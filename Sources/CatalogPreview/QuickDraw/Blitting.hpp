// What every legacy image codec shares: its one interface (the image description's size, depth and
// colour table with the image bytes in; a pixel map and its pixel bytes out), the bounds on what a
// codec may allocate, and the block pixel map of the codecs that draw 4 × 4 blocks.
#pragma once
#include "CatalogPreview/QuickDraw/Bits.hpp"
#include "CatalogPreview/QuickDraw/PictureError.hpp"
#include "CatalogPreview/QuickDraw/PixMapMetadata.hpp"
#include "CatalogPreview/QuickDraw/TypeCode.hpp"
#include "Support/ByteReader.hpp"
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace QuickDraw {

// The failures of pixel-buffer geometry, and of depths that no codec takes.
struct BlittingError : CodecError {
    static BlittingError invalidBlockNumber(std::int64_t blockNumber, std::int64_t totalBlocks) {
        return {{"invalidBlockNumber", {{"blockNumber", decimal(blockNumber)}, {"totalBlocks", decimal(totalBlocks)}}}};
    }
    static BlittingError invalidBlockLine(std::int64_t lineNumber, std::int64_t blockSize) {
        return {{"invalidBlockLine", {{"lineNumber", decimal(lineNumber)}, {"blockSize", decimal(blockSize)}}}};
    }
    static BlittingError badPixMapIndex(std::int64_t index, std::int64_t pixMapSize) {
        return {{"badPixMapIndex", {{"index", decimal(index)}, {"pixMapSize", decimal(pixMapSize)}}}};
    }
    static BlittingError unsupportedDepth(std::int64_t depth) { return {{"unsupportedDepth", {{"depth", decimal(depth)}}}}; }
};

struct CodecInput {
    QDDelta dimensions;
    std::int64_t depth = 0;
    std::shared_ptr<const QDColorTable> clut;
    std::span<const std::uint8_t> data;
    MacTypeCode codecType;  // the description's codec
};

// Decoded pixels: rows top to bottom, meta.rowBytes bytes a row, at least rowBytes × height bytes.
struct CodecImage {
    PixMapMetadata meta;
    std::vector<std::uint8_t> pixels;
};

using CodecDecode = Result<CodecImage, PictureError> (*)(const CodecInput&);

// No codec image holds more pixels than this, whatever its description says.
constexpr std::uint64_t maxCodecPixels = 1ull << 26;

// Refuses a pixel buffer of `bytes` (for `pixels` pixels) that passes the global caps, or that the
// data could not fill: `perDataByte` is the most output bytes one input byte can produce.
Result<Unit, QuickDrawError> checkCodecBuffer(std::string_view codec, std::uint64_t pixels, std::uint64_t bytes,
                                              std::size_t dataSize, std::uint64_t perDataByte);
// A failed read of codec data as the picture reader's failure.
QuickDrawError codecReadFailure(const ByteReadError& error);

// The whole-pixel part of a 16.16 size.
inline std::int64_t wholePixels(FixedPoint value) { return value.rounded(); }


// What the data behind a block pixel map can fill, for the bound on its allocation.
struct BlockFill {
    std::string_view codec;        // named in the refusal
    std::size_t dataSize = 0;      // bytes of image data
    std::uint64_t perDataByte = 0; // the most pixel-map bytes one data byte can produce
};

// The pixel buffer of the block codecs: rows of whole 4 × 4 blocks, numbered from 0 in reading order,
// zero-filled at its final size (one block more than the blocks need). Its pixel map answers the
// picture's own size, so the renderer draws that out of the wider buffer.
class BlockPixMap {
public:
    static constexpr std::int64_t blockSize = 4;

    // Fails with badPixMapIndex(index: size, pixMapSize: 0) for a negative size, and with
    // corruptPayload when the buffer passes the global caps or more than `fill` allows.
    static Result<BlockPixMap, PictureError> create(QDDelta dimensions, std::int64_t pixelSize, std::int64_t cmpSize,
                                                    std::shared_ptr<const QDColorTable> clut, const BlockFill& fill);

    QDDelta dimensions() const { return dimensions_; }
    // The size rounded up to whole blocks.
    QDDelta bufferDimensions() const;
    std::int64_t pixelSize() const { return pixelSize_; }
    std::int64_t cmpSize() const { return cmpSize_; }
    const std::shared_ptr<const QDColorTable>& clut() const { return clut_; }
    std::int64_t blocksPerLine() const { return blocksPerLine_; }
    std::int64_t blockLines() const { return blockLines_; }
    std::int64_t totalBlocks() const { return blocksPerLine_ * blockLines_; }
    std::int64_t rowBytes() const { return blocksPerLine_ * blockSize * pixelSize_ / 8; }

    // The offset of the first pixel of line 0 … 3 of a block; a block line is 4 pixels in a row from
    // there. Fails with invalidBlockNumber, invalidBlockLine or badPixMapIndex, in that order.
    Result<std::int64_t, BlittingError> getOffset(std::int64_t block, std::int64_t line) const;

    std::vector<std::uint8_t>& pixmap() { return pixmap_; }
    const std::vector<std::uint8_t>& pixmap() const { return pixmap_; }

    // "BlockImage " and the common text, then " 4×4"; a codec puts its own prefix before it.
    std::string description() const;
    // The pixel map and pixels handed to the renderer, described as `label`, the common text, " 4×4"
    // and `suffix`.
    CodecImage release(std::string label, std::string suffix = {}) &&;

private:
    BlockPixMap() = default;
    QDDelta dimensions_;
    std::int64_t pixelSize_ = 0, cmpSize_ = 0, blocksPerLine_ = 0, blockLines_ = 0;
    std::shared_ptr<const QDColorTable> clut_;
    std::vector<std::uint8_t> pixmap_;
};

}  // namespace QuickDraw
