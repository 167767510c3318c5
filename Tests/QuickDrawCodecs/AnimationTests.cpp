// Animation image data decodes as FFmpeg decodes the same bytes, run by run and line code by line code.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/Animation.hpp"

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

// Encodes a 37 × 23 pattern (36 wide for grey) with FFmpeg's Animation encoder, decodes it both
// ways, and compares the rows byte for byte.
TEST(AnimationCodec, DecodesFFmpegFramesAsFFmpegDoes) {
    const int height = 23;
    const std::vector<PeerRow> rows = {
        {"24-bit", PeerPixels::rgb24, 24, {}},
        {"32-bit", PeerPixels::argb32, 32, {}},
        {"16-bit", PeerPixels::rgb555be, 16, {}},
        {"8-bit grey units", PeerPixels::gray8, 8, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int width = row.format == PeerPixels::gray8 ? 36 : 37;  // FFmpeg's grey units need a multiple of 4
        Bytes data = peerEncode(PeerCodec::animation, row.format, width, height,
                                testPattern(row.depth, row.format == PeerPixels::argb32));
        ASSERT_GT(data.size(), 8u);
        auto peer = peerDecode(PeerCodec::animation, data, width, height, row.depth, row.format);
        ASSERT_TRUE(peer.has_value());
        // "rle " is the codec type that routes the data to the Animation decoder.
        auto routed = route("rle ", width, height, row.depth, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        ASSERT_EQ(routed.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::decoded);
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, row.depth);
        // Rows are packed to whole bytes: 37 × 24 bits gives (888 + 7) / 8 = 111.
        EXPECT_EQ(meta.rowBytes, (width * row.depth + 7) / 8);
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, bytesOf(row.format)), peer->pixels);
    }
}

// Hand-written streams check single line codes and the errors each kind of bad stream raises.
TEST(AnimationCodec, WritesRunsByTheLineCodes) {
    struct Row {
        const char* name;
        int width, height, depth;
        Bytes stream;  // after the 4-byte chunk size
        Bytes firstRow;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"a repeated 24-bit unit", 4, 2, 24, {0, 0, 1, 0xFD, 1, 2, 3, 0xFF, 0, 0}, {1, 2, 3, 1, 2, 3, 1, 2, 3, 0, 0, 0}, {}},
        {"a 32-bit literal with its alpha forced", 2, 1, 32, {0, 0, 1, 1, 10, 20, 30, 40, 0xFF, 0, 0},
         {255, 20, 30, 40, 0, 0, 0, 0}, {}},
        {"a skip, then a literal", 4, 1, 8, {0, 0, 2, 1, 7, 8, 9, 10, 0xFF, 0, 0}, {0, 7, 8, 9}, {}},
        {"a run at the width", 2, 1, 8, {0, 0, 3, 1, 7, 8, 9, 10, 0xFF, 0, 0}, {},
         "invalidXCoordinate(x: 2, dimensions: <∂→2,∂↓1>)"},
        {"a literal longer than the data", 8, 1, 8, {0, 0, 1, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {},
         "outOfBoundRunEnd(end: 20, data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10])"},
        {"a depth without units", 8, 1, 3, {0, 0, 1, 1, 1, 2, 3, 4, 0xFF, 0, 0}, {}, "unknownPackBitStride(depth: 3)"},
        {"a starting line below the picture", 2, 2, 8, {0, 8, 0, 9, 0, 0, 0, 0, 0, 0, 1, 1, 7, 8, 9, 10, 0xFF, 0, 0}, {},
         "outOfBoundWrite(x: 0, y: 9, length: 0)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A zero chunk size goes in front, since the rows hold only what follows it.
        Bytes data{0, 0, 0, 0};
        data.insert(data.end(), row.stream.begin(), row.stream.end());
        auto routed = route("rle ", row.width, row.height, row.depth, data);
        EXPECT_EQ(routed.error, row.error);
        if (row.error) {
            EXPECT_EQ(routed.idsc, nullptr);
            continue;
        }
        ASSERT_NE(routed.idsc, nullptr);
        // Only the first row's bytes are compared; the rest of the buffer is not checked.
        Bytes first(routed.idsc->data->begin(), routed.idsc->data->begin() + static_cast<std::ptrdiff_t>(row.firstRow.size()));
        EXPECT_EQ(first, row.firstRow);
    }
    // A depth of 12 is refused as a whole before any line code is read.
    auto twelve = route("rle ", 2, 2, 12, Bytes(16, 0));
    EXPECT_EQ(twelve.error, "unsupportedDepth(depth: 12)");
}

}  // namespace
