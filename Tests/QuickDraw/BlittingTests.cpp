// The block pixel map of the block codecs (geometry, offsets and their failures, the allocation
// bound) and the small pixel helpers shared by the codecs and the picture's own pixmaps.
#include "CatalogPreview/QuickDraw/Blitting.hpp"

#include <gtest/gtest.h>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;

QDDelta size(std::int64_t width, std::int64_t height) { return {FixedPoint::whole(width), FixedPoint::whole(height)}; }

BlockPixMap blockMap(std::int64_t width, std::int64_t height, std::int64_t pixelSize) {
    // The data bound of 1 << 20 bytes is far above what these small maps need, so no row fails for
    // lack of input.
    auto map = BlockPixMap::create(size(width, height), pixelSize, 8, nullptr, {"Test", 1 << 20, 0});
    EXPECT_TRUE(map.ok()) << map.error().description();
    return std::move(map).value();
}

TEST(BlockPixMap, LaysBlocksOutInWholeRowsWithOneSpareBlock) {
    struct Row {
        const char* name;
        std::int64_t width, height, pixelSize;
        std::int64_t blocksPerLine, totalBlocks, rowBytes, bufferBytes;
        std::int64_t block, line, offset;
    };
    // The buffer holds whole 4 × 4 blocks plus one spare block: at 10 × 6 and 8 bits, 3 blocks a
    // line over 2 block rows make 6, rowBytes is 3 × 4 × 1 = 12, and 7 × 16 bytes give 112.
    const std::vector<Row> rows = {
        {"1 x 1 at 24 bits", 1, 1, 24, 1, 1, 12, 2 * 16 * 3, 0, 3, 36},
        {"10 x 6 at 8 bits", 10, 6, 8, 3, 6, 12, 112, 4, 1, 64},
        {"16 x 8 at 16 bits", 16, 8, 16, 4, 8, 32, 9 * 32, 7, 3, 7 * 32 + 3 * 8},
        {"5 x 5 at 32 bits", 5, 5, 32, 2, 4, 32, 5 * 64, 3, 2, 6 * 32 + 16},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto map = blockMap(row.width, row.height, row.pixelSize);
        EXPECT_EQ(map.blocksPerLine(), row.blocksPerLine);
        EXPECT_EQ(map.totalBlocks(), row.totalBlocks);
        EXPECT_EQ(map.rowBytes(), row.rowBytes);
        EXPECT_EQ(static_cast<std::int64_t>(map.pixmap().size()), row.bufferBytes);
        EXPECT_EQ(map.bufferDimensions(), size(row.blocksPerLine * 4, row.totalBlocks / row.blocksPerLine * 4));
        // A block's offset adds its block row times four lines of rowBytes, the line times
        // rowBytes, and its column times four pixels; block 4 of the 10 × 6 map gives 1 × 48 + 1 ×
        // 12 + 1 × 4 = 64.
        auto offset = map.getOffset(row.block, row.line);
        ASSERT_TRUE(offset.ok()) << offset.error().description();
        EXPECT_EQ(offset.value(), row.offset);
    }
    // The last line of the last block ends inside the buffer; the spare block stays unaddressed.
    const auto map = blockMap(10, 6, 24);
    auto last = map.getOffset(map.totalBlocks() - 1, 3);
    ASSERT_TRUE(last.ok());
    EXPECT_LE(last.value() + 4 * 3, map.rowBytes() * 8);
    const auto text = map.description();
    EXPECT_EQ(text.substr(0, 11), "BlockImage ");
    EXPECT_EQ(text.substr(text.size() - 5), " 4×4");
}

TEST(BlockPixMap, RefusesBlocksAndLinesOutsideIt) {
    const auto map = blockMap(10, 6, 8);
    // A 0 × 0 map has no blocks but still holds the 16-byte spare block.
    const auto empty = blockMap(0, 0, 8);
    EXPECT_EQ(empty.pixmap().size(), 16u);
    struct Row {
        const char* name;
        const BlockPixMap& map;
        std::int64_t block, line;
        std::string error;
    };
    // The block number is checked before the line, so 9, 9 names the block.
    const std::vector<Row> rows = {
        {"the block after the last", map, 6, 0, "invalidBlockNumber(blockNumber: 6, totalBlocks: 6)"},
        {"a negative block", map, -1, 0, "invalidBlockNumber(blockNumber: -1, totalBlocks: 6)"},
        {"line 4", map, 0, 4, "invalidBlockLine(lineNumber: 4, blockSize: 4)"},
        {"line -1", map, 0, -1, "invalidBlockLine(lineNumber: -1, blockSize: 4)"},
        {"a bad block before a bad line", map, 9, 9, "invalidBlockNumber(blockNumber: 9, totalBlocks: 6)"},
        {"any block of an empty picture", empty, 0, 0, "invalidBlockNumber(blockNumber: 0, totalBlocks: 0)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto offset = row.map.getOffset(row.block, row.line);
        ASSERT_FALSE(offset.ok());
        EXPECT_EQ(offset.error().description(), row.error);
    }
}

TEST(BlockPixMap, BoundsItsAllocation) {
    auto negative = BlockPixMap::create(size(-8, 4), 8, 8, nullptr, {"Test", 100, 0});
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(negative.error().description(), "badPixMapIndex(index: -16, pixMapSize: 0)");
    auto bothNegative = BlockPixMap::create(size(-8, -8), 8, 8, nullptr, {"Test", 100, 0});
    EXPECT_FALSE(bothNegative.ok());
    // A side of -1 to -3 pixels rounds to no blocks, but is still negative.
    EXPECT_FALSE(BlockPixMap::create(size(-1, -1), 8, 8, nullptr, {"Test", 100, 0}).ok());
    EXPECT_FALSE(BlockPixMap::create(size(16, -3), 8, 8, nullptr, {"Test", 100, 0}).ok());
    // 64 × 64 at 24 bits needs 4096 × 3 bytes plus the 48 of the spare block, 12336 in all.
    auto unfillable = BlockPixMap::create(size(64, 64), 24, 8, nullptr, {"Test", 10, 48});
    ASSERT_FALSE(unfillable.ok());
    EXPECT_EQ(unfillable.error().description(),
              "corruptPayload(message: \"Test image of 4096 pixels in 12336 bytes cannot be filled from 10 bytes of "
              "data\")");
    // 257 bytes of data are enough for the same map, so the data need not match the buffer's size
    // byte for byte.
    EXPECT_TRUE(BlockPixMap::create(size(64, 64), 24, 8, nullptr, {"Test", 257, 48}).ok());
    // Even a gigabyte of data does not admit a map past the decode limit.
    auto huge = BlockPixMap::create(size(65535, 65535), 24, 8, nullptr, {"Test", 1u << 30, 0});
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.error().description().find("is larger than any picture may decode to"), std::string::npos);
}

TEST(BlockPixMap, HandsThePicturesOwnSizeToTheRenderer) {
    auto map = blockMap(10, 6, 24);
    map.pixmap()[0] = 7;
    auto image = std::move(map).release("Codec ", ", more");
    // The image carries the picture's own 10 × 6, not the 12 × 8 of its blocks, while rowBytes
    // stays the width of a block row, 3 × 4 × 3 = 36.
    EXPECT_EQ(image.meta.dimensions, size(10, 6));
    EXPECT_EQ(image.meta.rowBytes, 36);
    EXPECT_EQ(image.meta.pixelSize, 24);
    // The pixels keep the spare block: 7 blocks of 16 pixels at 3 bytes each.
    EXPECT_EQ(image.pixels.size(), 7u * 16u * 3u);
    EXPECT_EQ(image.pixels[0], 7);
    EXPECT_EQ(image.meta.description(), "Codec <∂→10,∂↓6> rowBytes: 36 pixelSize: 24 4×4, more");
}

TEST(PixelHelpers, ConvertAndLiftSamples) {
    // With 3, the six bytes are read as three pairs and written as all first bytes, then all
    // second ones; with 4, only one whole pass fits and the last two bytes are dropped.
    EXPECT_EQ(interleave(Bytes{1, 2, 3, 4, 5, 6}, 3), (Bytes{1, 3, 5, 2, 4, 6}));
    EXPECT_EQ(interleave(Bytes{1, 2, 3, 4, 5, 6}, 4), (Bytes{1, 2, 3, 4}));
    // The first byte of each four-byte pixel becomes 255; the other three stay.
    EXPECT_EQ(makeAlphaOpaque(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{255, 2, 3, 4, 255, 6, 7, 8}));
    auto pixels = toRGB8({1, 2, 3, 4}, {10, 20, 30, 40}, {100, 110, 120, 130});
    EXPECT_EQ(pixels[0], (RGB8{1, 10, 100}));
    EXPECT_EQ(pixels[3], (RGB8{4, 40, 130}));
    EXPECT_NE(std::hash<RGB8>{}(RGB8{1, 2, 3}), std::hash<RGB8>{}(RGB8{3, 2, 1}));

    const Bytes shadows{0, 32, 63, 64, 200, 255};
    // Values under 64 are raised, 32 to 51 and 63 to 64; 0 and the values from 64 upward stay as
    // they are.
    EXPECT_EQ(boostShadowsSelective(shadows, 1.2f, 64), (Bytes{0, 51, 64, 64, 200, 255}));
    EXPECT_TRUE(boostShadowsSelective({}, 1.2f, 64).empty());

    struct Row {
        float value;
        std::uint8_t byte;
    };
    // Values are clamped to 0 through 1 and scaled by 255, truncating: 0.5 gives 127, not 128.
    for (const Row& row : std::vector<Row>{{0.5f, 127}, {1.5f, 255}, {-0.2f, 0}, {1.0f, 255}, {0.0f, 0}}) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(normalizedBytes(row.value), row.byte);
    }
}

TEST(YUV420Image, KnowsWhetherItsPlanesAreWhole) {
    // For 5 × 3, chroma planes of two bytes count as whole, (5 / 2) × (3 / 2) with the halves
    // rounded down; one byte fewer, or a negative width, is not whole.
    YUV420Image image{5, 3, Bytes(15), Bytes(2), Bytes(2)};
    EXPECT_TRUE(image.hasWholePlanes());
    EXPECT_EQ(image.description(), "YUV420Image, w: 5, h: 3");
    image.vPlane.pop_back();
    EXPECT_FALSE(image.hasWholePlanes());
    EXPECT_FALSE((YUV420Image{-2, 2, {}, {}, {}}.hasWholePlanes()));
}

}  // namespace
