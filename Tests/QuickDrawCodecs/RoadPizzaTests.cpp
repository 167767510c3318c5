// Road Pizza frames decode as FFmpeg decodes them, block opcode by block opcode.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/RoadPizza.hpp"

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

TEST(RoadPizzaCodec, DecodesFFmpegFramesAsFFmpegDoes) {
    for (auto [width, height] : std::vector<std::pair<int, int>>{{64, 48}, {40, 20}, {160, 120}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        // Five bits a channel, from the block pattern's bytes.
        auto pattern = blockPattern(width);
        auto source = [&](int x, int y, int c) {
            // Keeps the top five bits of each channel as R<<10 | G<<5 | B, a big-endian RGB555
            // word. For example, red 255, green 0, blue 0 gives 0x7C00, so channel 0 yields 0x7C
            // and any other channel yields the low byte 0x00.
            const unsigned word = 0x7FFFu & (unsigned(pattern(x, y, 0) >> 3) << 10 | unsigned(pattern(x, y, 1) >> 3) << 5 |
                                             unsigned(pattern(x, y, 2) >> 3));
            return static_cast<std::uint8_t>(c == 0 ? word >> 8 : word);
        };
        Bytes data = peerEncode(PeerCodec::rpza, PeerPixels::rgb555be, width, height, source);
        ASSERT_GT(data.size(), 4u);
        // 0xE1 is the magic byte the router accepts; a first byte of 0xE0 is refused at the end of
        // the next test.
        ASSERT_EQ(data[0], 0xE1);
        auto peer = peerDecode(PeerCodec::rpza, data, width, height, 16, PeerPixels::rgb555be);
        ASSERT_TRUE(peer.has_value());
        // The router's output has bit 15 set in every pixel, which is the high byte of each
        // big-endian pair, so the peer's pixels get the same bit before the two are compared.
        for (std::size_t i = 0; i < peer->pixels.size(); i += 2) peer->pixels[i] |= 0x80;  // our alpha bit
        auto routed = route("rpza", width, height, 16, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, 16);
        EXPECT_EQ(meta.cmpSize, 5);
        EXPECT_EQ(meta.clut, nullptr);
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, 2), peer->pixels);
    }
}

TEST(RoadPizzaCodec, DrawsBlocksByTheOpcodes) {
    // Each colour becomes two big-endian bytes, so four colours make one 8-byte row of a block.
    auto line = [](std::initializer_list<std::uint16_t> colors) {
        Bytes out;
        for (auto color : colors) out.insert(out.end(), {std::uint8_t(color >> 8), std::uint8_t(color)});
        return out;
    };
    // Four identical rows give the 32 bytes that one 4 × 4 block spans once its rows are gathered
    // as in the loop below.
    auto block = [&](std::initializer_list<std::uint16_t> colors) {
        const Bytes one = line(colors);
        return joined(joined(joined(one, one), one), one);
    };
    // These are the greys that the 0xC0 row expects between 31 and 0: two thirds and one third of
    // 31 come out as 20 and 10, each with bit 15 set.
    const std::uint16_t tens = 0x8000 | 10 << 10 | 10 << 5 | 10, twenties = 0x8000 | 20 << 10 | 20 << 5 | 20;
    // Sixteen raw colours, the first being 0x001F with no top bit, which is what makes the block
    // direct; directPixels holds them in the order they fill the block, each with bit 15 added.
    Bytes direct{0x00, 0x1F};
    for (int i = 1; i < 16; ++i) direct.insert(direct.end(), {0x00, std::uint8_t(i)});
    Bytes directPixels = line({0x801F});
    for (int i = 1; i < 16; ++i) directPixels = joined(directPixels, line({std::uint16_t(0x8000 | i)}));
    struct Row {
        const char* name;
        int width;
        Bytes opcodes;  // after the magic byte and the chunk size
        std::map<int, Bytes> blocks;
        std::optional<std::string> error;
    };
    // The low five bits of an opcode hold its block count minus one: 0x80 skips one block, 0x9F
    // skips 32, and 0xA2 fills three, which at width 8 (two blocks) reaches block 2. Errors report
    // the opcode with those bits cleared, so 0xE5 shows as 224. Each 0xE4 byte gives indices 3, 2,
    // 1, 0 across a row, and index 3 is the first colour. The cut direct block ends at 0x23: its
    // last 15 colours are read as 30 bytes starting at offset 6.
    const std::vector<Row> rows = {
        {"0xA0 fills a block", 8, {0x80, 0xA0, 0x7C, 0x00}, {{0, block({0, 0, 0, 0})}, {1, block({0xFC00, 0xFC00, 0xFC00, 0xFC00})}}, {}},
        {"0xC0 mixes two thirds each way", 4, {0xC0, 0x7F, 0xFF, 0x00, 0x00, 0xE4, 0xE4, 0xE4, 0xE4},
         {{0, block({0xFFFF, twenties, tens, 0x8000})}}, {}},
        {"a colour then one with its top bit set: a 4-colour block", 8, {0x00, 0x1F, 0x80, 0x00, 0xE4, 0xE4, 0xE4, 0xE4, 0xA0, 0x00, 0x01},
         {{0, block({0x801F, 0x8014, 0x800A, 0x8000})}, {1, block({0x8001, 0x8001, 0x8001, 0x8001})}}, {}},
        {"a colour then one without: a direct block", 4, direct, {{0, directPixels}}, {}},
        {"0x9F skips 32 blocks, past the end", 8, {0x9F, 0x80, 0x80}, {}, {}},
        {"one byte after the last opcode", 4, {0xA0, 0x00, 0x01, 0xA0}, {{0, block({0x8001, 0x8001, 0x8001, 0x8001})}}, {}},
        {"a fill past the last block", 8, {0xA2, 0x00, 0x01}, {}, "invalidBlockNumber(blockNumber: 2, totalBlocks: 2)"},
        {"opcode 0xE5", 4, {0xE5, 0x00}, {}, "unknownOpcode(opcode: 224)"},
        {"a direct block cut short", 4, Bytes(direct.begin(), direct.end() - 1), {},
         "quickDrawIoError(message: \"reading 30 bytes at offset 0x6 goes beyond the end of data at 0x23\")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The three chunk-size bytes are left at zero, and the opcodes that follow are still
        // decoded.
        auto routed = route("rpza", row.width, 4, 16, joined(Bytes{0xE1, 0, 0, 0}, row.opcodes));
        EXPECT_EQ(routed.error, row.error);
        if (row.error) continue;
        ASSERT_NE(routed.idsc, nullptr);
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.description(), "RPZA: BlockImage <∂→" + std::to_string(row.width) + ",∂↓4> rowBytes: " +
                                          std::to_string(row.width * 2) + " pixelSize: 16 4×4");
        for (const auto& [number, pixels] : row.blocks) {
            SCOPED_TRACE(number);
            Bytes got;
            for (int y = 0; y < 4; ++y) {
                // Block number sits 8 bytes (4 pixels of 2 bytes) further right per block, and one
                // rowBytes further down per row.
                auto at = routed.idsc->data->begin() + y * meta.rowBytes + number * 8;
                got.insert(got.end(), at, at + 8);
            }
            EXPECT_EQ(got, pixels);
        }
    }
    EXPECT_EQ(route("rpza", 4, 4, 16, Bytes{0xE0, 0, 0, 8, 0x80, 0}).error, "badMagic(magic: 224)");
}

}  // namespace
