// QuickTime Graphics frames decode exactly as FFmpeg decodes them, block opcode by block opcode.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/QuickTimeGraphics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

using namespace QuickDraw;
using namespace CodecTesting;

namespace {

// The 16 bytes of a block of 8-bit pixels in decoded rows of `rowBytes`.
Bytes blockPixels(const Bytes& pixels, std::size_t rowBytes, int blocksPerLine, int block) {
    Bytes out;
    // The block number splits into a block row and a block column, four pixel lines and four bytes
    // per block; for example, block 4 with 3 blocks per line starts at 4 × rowBytes + 4.
    const std::size_t start = static_cast<std::size_t>(block / blocksPerLine * 4) * rowBytes +
                              static_cast<std::size_t>(block % blocksPerLine * 4);
    // Four bytes are copied from each of four lines, so the block must lie inside the decoded rows
    // and `pixels` must hold at least start + 3 × rowBytes + 4 bytes.
    for (std::size_t line = 0; line < 4; ++line) {
        auto row = pixels.begin() + static_cast<std::ptrdiff_t>(start + line * rowBytes);
        out.insert(out.end(), row, row + 4);
    }
    return out;
}

// Each size is encoded by the peer encoder into 8-bit palette data, decoded by the peer as the
// reference, then routed through this decoder; the decoded rows must match byte for byte.
TEST(QuickTimeGraphicsCodec, DecodesFFmpegFramesExactlyAsFFmpegDoes) {
    for (auto [width, height] : std::vector<std::pair<int, int>>{{64, 48}, {40, 20}, {160, 120}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        auto pattern = blockPattern(width);
        Bytes data = peerEncode(PeerCodec::smc, PeerPixels::pal8, width, height,
                                [&](int x, int y, int) { return pattern(x, y, 0); });
        // The encoded data must be longer than four bytes, so at least one opcode follows the
        // leading four.
        ASSERT_GT(data.size(), 4u);
        auto peer = peerDecode(PeerCodec::smc, data, width, height, 8, PeerPixels::pal8);
        ASSERT_TRUE(peer.has_value());
        // The last argument names colour table 8, and the decoded metadata must carry exactly that
        // table.
        auto routed = route("smc ", width, height, 8, data, 8);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, 8);
        EXPECT_EQ(meta.clut, QDColorTable::forClutId(8));
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, 1), peer->pixels);
    }
}

TEST(QuickTimeGraphicsCodec, DrawsBlocksByTheOpcodes) {
    auto repeated = [](Bytes unit, int times) {
        Bytes out;
        for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
        return out;
    };
    Bytes literal(16);
    for (int i = 0; i < 16; ++i) literal[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(100 + i);
    // Each of the first 256 entries is opcode 0x80 with colours (i, 1) and all-zero flags, so its
    // block is all colour i. The 257th pair, (20, 21), lands in slot 0 again. 0x90 0x00 then draws
    // slot 0 with every flag bit set, giving block 257 all 21. With 1032 ÷ 4 = 258 blocks, that is
    // the last one.
    Bytes pairs;  // 257 pairs, the last (20, 21) in slot 0, then slot 0 drawn
    for (int i = 0; i < 256; ++i) pairs.insert(pairs.end(), {0x80, std::uint8_t(i), 1, 0x00, 0x00});
    pairs.insert(pairs.end(), {0x80, 20, 21, 0x00, 0x00, 0x90, 0x00, 0xFF, 0xFF});
    struct Row {
        const char* name;
        int width, height;
        Bytes opcodes;
        std::map<int, Bytes> blocks;  // expected blocks by number
        std::optional<std::string> error;
    };
    // In the "2 colours" row, flags 0x80 0x01 set only the first and last bits, which take the
    // second colour 9 while the other fourteen pixels take 3. In the skip row, 6 + 5 = 11 skipped
    // blocks leave block 10 zero before 0x60 0x07 fills block 11.
    const std::vector<Row> rows = {
        {"0x05 skips 6 blocks, 0x10 0x04 five more", 48, 4, {0x05, 0x10, 0x04, 0x60, 0x07, 0, 0},
         {{10, Bytes(16, 0)}, {11, Bytes(16, 7)}}, {}},
        {"0x61 fills 2 blocks", 12, 4, {0x61, 0x07, 0x60, 0x02}, {{0, Bytes(16, 7)}, {1, Bytes(16, 7)}, {2, Bytes(16, 2)}}, {}},
        {"0x70 fills a counted run", 40, 4, {0x70, 0x08, 0x09, 0x60, 0x01},
         {{8, Bytes(16, 9)}, {9, Bytes(16, 1)}}, {}},
        {"2 colours, then from the cache", 8, 4, {0x80, 3, 9, 0x80, 0x01, 0x90, 0x00, 0xFF, 0xFF},
         {{0, {9, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 9}}, {1, Bytes(16, 9)}}, {}},
        {"4 colours", 4, 4, {0xA0, 10, 11, 12, 13, 0x1B, 0x1B, 0x1B, 0x1B}, {{0, repeated({10, 11, 12, 13}, 4)}}, {}},
        {"8 colours, then from the cache", 8, 4,
         {0xC0, 0, 1, 2, 3, 4, 5, 6, 7, 0x05, 0x3B, 0x97, 0x7F, 0x00, 0x0F, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {{0, {0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 5, 7, 7, 7}}, {1, Bytes(16, 0)}}, {}},
        {"the 257th pair overwrites slot 0", 1032, 4, pairs, {{257, Bytes(16, 21)}}, {}},
        {"0xF2 reads 3 literal blocks like 0xE2", 12, 4, joined(joined(joined(Bytes{0xF2}, literal), literal), literal),
         {{2, literal}}, {}},
        {"the previous block and pair repeated", 24, 4, {0x60, 0x01, 0x60, 0x02, 0x40, 0x20},
         {{2, Bytes(16, 1)}, {3, Bytes(16, 2)}, {4, Bytes(16, 2)}}, {}},
        {"a final two-byte opcode", 8, 4, {0x00, 0x60, 0x05}, {{1, Bytes(16, 5)}}, {}},
        {"a run past the last block ends the decode", 12, 4, {0x07, 0x60, 0x05}, {{2, Bytes(16, 0)}}, {}},
        {"a repeat before the first block", 8, 4, {0x20}, {}, "invalidBlockNumber(blockNumber: -1, totalBlocks: 2)"},
        {"a pair repeat after one block", 12, 4, {0x60, 0x01, 0x40}, {}, "invalidBlockNumber(blockNumber: -1, totalBlocks: 3)"},
        {"data that ends inside a selector", 8, 4, {0x80, 3, 9, 0x80},
         {}, "quickDrawIoError(message: \"reading 2 bytes at offset 0x7 goes beyond the end of data at 0x8\")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Four leading bytes precede the opcodes, and error offsets count them. In the last row
        // the data ends at 0x8, and the flag bytes of the second 0x80 would start at 0x7.
        auto routed = route("smc ", row.width, row.height, 8, joined(Bytes{0, 0, 0, 0}, row.opcodes), 8);
        EXPECT_EQ(routed.error, row.error);
        // Rows that expect an error list no blocks, so there are no pixels to check.
        if (row.error) continue;
        ASSERT_NE(routed.idsc, nullptr);
        // Rows in the decoded data are `rowBytes` apart, which can be wider than the picture.
        const auto rowBytes = static_cast<std::size_t>(routed.idsc->dataStatus.decodedMetaData->rowBytes);
        for (const auto& [block, pixels] : row.blocks) {
            SCOPED_TRACE(block);
            // Every width in the table is a multiple of 4, so width ÷ 4 is the exact number of
            // blocks per line.
            EXPECT_EQ(blockPixels(*routed.idsc->data, rowBytes, row.width / 4, block), pixels);
        }
    }
    // Without the table id the other calls pass, an 8-bit "smc " picture is refused with
    // missingClut. The message also describes the image, ending with its six data bytes.
    EXPECT_EQ(route("smc ", 8, 4, 8, Bytes{0, 0, 0, 0, 0x60, 1}).error,
              "missingClut(quicktimeImage: 'NNNN' codec: 'smc '  version 1.1 dimensions: "
              "<∂→8,∂↓4>, @ 72×72 depth: 8 quality: 50% data <size: 6 (18.75%) idscSize: 86 status: unchanged Magic: "
              "000000006001 (6 bytes)>)");
}

}  // namespace
