/*
 * Implements the shared bound on codec buffers and the block pixel map. create works out whole 4 ×
 * 4 blocks for each side, refuses negative sizes, checks the buffer against the caps and the data,
 * and only then allocates. getOffset turns a block number and block line into a byte offset, using
 * the block counts and pixel size that create stored. release moves the pixels and colour table
 * out into a CodecImage, after which the map is left without them.
 */
#include "CatalogPreview/QuickDraw/Blitting.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

#include <cassert>
#include <string>

namespace QuickDraw {

Result<Unit, QuickDrawError> checkCodecBuffer(std::string_view codec, std::uint64_t pixels, std::uint64_t bytes,
                                              std::size_t dataSize, std::uint64_t perDataByte) {
    // The text names the codec, the pixel count and the byte count, so each refusal below adds
    // only its reason.
    auto refuse = [&](std::string why) {
        return QuickDrawError::withText(QuickDrawErrorKind::corruptPayload,
                                        std::string(codec) + " image of " + std::to_string(pixels) + " pixels in " +
                                            std::to_string(bytes) + " bytes " + why);
    };
    if (pixels > maxCodecPixels || bytes > maxPictureDecodedBytes) {
        return fail(refuse("is larger than any picture may decode to"));
    }
    // Divides rather than multiplies: dataSize × perDataByte may not fit.
    if (perDataByte != 0 && (bytes + perDataByte - 1) / perDataByte > dataSize) {
        return fail(refuse("cannot be filled from " + std::to_string(dataSize) + " bytes of data"));
    }
    return Unit{};
}

QuickDrawError codecReadFailure(const ByteReadError& error) { return QuickDrawError::ioError(error.description()); }

namespace {
// ceil(pixels / 4) for the whole-pixel part of a size; negative sizes keep their sign.
std::int64_t blocksFor(FixedPoint size) {
    const std::int64_t pixels = wholePixels(size);
    // A 10-pixel side gives (10 + 3) / 4 = 3 blocks; -5 truncates to -1.
    return pixels >= 0 ? (pixels + BlockPixMap::blockSize - 1) / BlockPixMap::blockSize : pixels / BlockPixMap::blockSize;
}
}  // namespace

Result<BlockPixMap, PictureError> BlockPixMap::create(QDDelta dimensions, std::int64_t pixelSize, std::int64_t cmpSize,
                                                      std::shared_ptr<const QDColorTable> clut, const BlockFill& fill) {
    assert((pixelSize == 8 || pixelSize == 16 || pixelSize == 24 || pixelSize == 32) && "block pixel size");
    BlockPixMap map;
    map.dimensions_ = dimensions;
    map.pixelSize_ = pixelSize;
    map.cmpSize_ = cmpSize;
    map.clut_ = std::move(clut);
    map.blocksPerLine_ = blocksFor(dimensions.dh);
    map.blockLines_ = blocksFor(dimensions.dv);
    // Sizes come from 16-bit fields, so these products cannot overflow.
    const std::int64_t blocks = map.blocksPerLine_ * map.blockLines_;
    // With 3 × 2 blocks at 24 bits: (6 + 1) × 16 × 24 / 8 = 336 bytes.
    const std::int64_t bytes = (blocks + 1) * blockSize * blockSize * pixelSize / 8;
    // A negative side is refused even where the product of two comes out positive, and a side of -1
    // to -3 pixels, which rounds to no blocks at all.
    if (wholePixels(dimensions.dh) < 0 || wholePixels(dimensions.dv) < 0) {
        // The byte count is computed before this test so that the failure can report it.
        return fail(BlittingError::badPixMapIndex(bytes, 0));
    }
    // Counted over the rounded-up buffer, not the picture's own size, so the cap applies to what
    // is actually allocated.
    const auto pixels = static_cast<std::uint64_t>(blocks) * blockSize * blockSize;
    QD_TRY(checkCodecBuffer(fill.codec, pixels, static_cast<std::uint64_t>(bytes), fill.dataSize, fill.perDataByte));
    map.pixmap_.assign(static_cast<std::size_t>(bytes), 0);
    return map;
}

QDDelta BlockPixMap::bufferDimensions() const {
    return {FixedPoint::whole(blocksPerLine_ * blockSize), FixedPoint::whole(blockLines_ * blockSize)};
}

Result<std::int64_t, BlittingError> BlockPixMap::getOffset(std::int64_t block, std::int64_t line) const {
    // A map with no blocks (a side of 0 pixels) refuses every block number.
    if (block < 0 || block >= totalBlocks()) {
        return fail(BlittingError::invalidBlockNumber(block, totalBlocks()));
    }
    if (line < 0 || line >= blockSize) return fail(BlittingError::invalidBlockLine(line, blockSize));
    const std::int64_t offset = (block / blocksPerLine_ * blockSize + line) * rowBytes() +
                                (block % blocksPerLine_) * blockSize * pixelSize_ / 8;
    const auto size = static_cast<std::int64_t>(pixmap_.size());
    if (offset < 0 || offset >= size) return fail(BlittingError::badPixMapIndex(offset, size));
    return offset;
}

std::string BlockPixMap::description() const {
    // Metadata is built here only for its text; the map keeps its own fields.
    PixMapMetadata meta{dimensions_, rowBytes(), cmpSize_, pixelSize_, clut_, "BlockImage ", " 4×4"};
    return meta.description();
}

CodecImage BlockPixMap::release(std::string label, std::string suffix) && {
    CodecImage image;
    // The colour table and the buffer are moved rather than copied, so the map is left empty and
    // must not be drawn from afterwards.
    image.meta = PixMapMetadata{dimensions_, rowBytes(), cmpSize_, pixelSize_, std::move(clut_), std::move(label),
                                " 4×4" + suffix};
    image.pixels = std::move(pixmap_);
    return image;
}

}  // namespace QuickDraw
