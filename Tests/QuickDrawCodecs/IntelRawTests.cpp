// Intel raw (YVU9) planes, padded as stored, converted to pixels.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/IntelRaw.hpp"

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

// A 6 × 6 picture is stored padded to 8 × 8: 64 luma bytes plus two 2 × 2 chroma planes, so 70 of
// the 72 bytes needed are refused.
TEST(IntelRawCodec, ConvertsPaddedPlanes) {
    auto shortData = route("YVU9", 6, 6, 24, Bytes(70, 128));
    EXPECT_EQ(shortData.error, "corruptPayload(message: \"Intel Raw planes of 64 + 2 × 4 bytes in 70\")");
    struct Row {
        std::uint8_t luma, v, u;
        Bytes rgb;
    };
    // Neutral chroma 128 gives greys within one step of the luma; Y 76 with V 255 and U 85 lands
    // near pure red.
    for (const Row& row : std::vector<Row>{{255, 128, 128, {255, 254, 255}}, {0, 128, 128, {0, 0, 0}},
                                           {128, 128, 128, {128, 127, 128}}, {76, 255, 85, {250, 1, 2}}}) {
        SCOPED_TRACE(int(row.luma));
        Bytes data(64, row.luma);
        // The V plane is stored before the U plane.
        data.insert(data.end(), 4, row.v);
        data.insert(data.end(), 4, row.u);
        auto routed = route("YVU9", 6, 6, 24, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        // Rows keep the padded width, 8 pixels × 3 bytes = 24, and all 8 padded rows are
        // converted.
        EXPECT_EQ(routed.idsc->dataStatus.decodedMetaData->rowBytes, 24);
        EXPECT_EQ(Bytes(routed.idsc->data->begin(), routed.idsc->data->begin() + 3), row.rgb);
        EXPECT_EQ(routed.idsc->data->size(), 8u * 8u * 3u);
    }
}

}  // namespace
