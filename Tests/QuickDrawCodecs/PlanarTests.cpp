// Planar image data decodes as FFmpeg decodes the same bytes; depths and rows that do not fit are refused.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/Planar.hpp"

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

TEST(PlanarCodec, DecodesHandMadeDataAsFFmpegDoes) {
    const int width = 45, height = 19;
    struct Row {
        const char* name;
        int depth, planes;
        PeerPixels format;
    };
    // Depth sets the plane count: one plane of indexes at 8, three colour planes at 24, four
    // planes at 32.
    for (const Row& row : std::vector<Row>{{"8-bit", 8, 1, PeerPixels::pal8},
                                           {"24-bit", 24, 3, PeerPixels::rgb24},
                                           {"32-bit, four planes", 32, 4, PeerPixels::argb32}}) {
        SCOPED_TRACE(row.name);
        auto pattern = testPattern(row.depth, false);
        // The same planar bytes go to FFmpeg and, wrapped in a picture, through our decoder, and
        // their rows must match byte for byte.
        Bytes data = planarData(width, height, row.planes, pattern);
        auto peer = peerDecode(PeerCodec::planar, data, width, height, row.depth, row.format);
        ASSERT_TRUE(peer.has_value());
        // At depth 8 the description names table 8; -1 names no table.
        auto routed = route("8BPS", width, height, row.depth, data, row.depth == 8 ? 8 : -1);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        // Each plane adds 8 bits a pixel.
        EXPECT_EQ(meta.pixelSize, row.planes * 8);
        // At depth 32 FFmpeg keeps the fourth plane as alpha, as we do.
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, row.planes), peer->pixels);
    }
}

TEST(PlanarCodec, RefusesDepthsAndRowsThatDoNotFit) {
    auto pattern = testPattern(1, false);
    Bytes good = planarData(4, 1, 3, pattern);
    Bytes shortRow = good;
    shortRow[1] = 0;  // the first row's length cut to nothing
    struct Row {
        const char* name;
        int depth;
        Bytes data;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"depth 16", 16, good, "badDepth(depth: 16)"},
        {"depth 4", 4, good, "badDepth(depth: 4)"},
        {"depth 36", 36, good, "unsupportedDepth(depth: 36)"},
        {"a row of 3 in a width of 4", 24, planarData(3, 1, 3, pattern),
         "packbitError(line: 0, packbitError: mismatchedLength(expectedLength: 4, actualLength: 3))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row is routed as 4 × 1, so only the depth or the packed line length differs.
        EXPECT_EQ(route("8BPS", 4, 1, row.depth, row.data).error, row.error);
    }
}

}  // namespace
