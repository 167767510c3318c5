// Packed yuv2 groups converted to RGB.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/Yuv2.hpp"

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

// Each 4-byte group gives two pixels. The first and third bytes are luma and share the chroma
// pair, whose bytes count as signed: 0x7F is 127 and 0x80 is -128. A trailing partial group is
// dropped, and input shorter than four bytes yields nothing.
TEST(Yuv2Conversion, ConvertsPackedGroupsToRGB) {
    struct Row {
        const char* name;
        Bytes data;
        Bytes rgb;
    };
    const std::vector<Row> rows = {
        {"grey", {0x80, 0x00, 0x80, 0x00}, {128, 128, 128, 128, 128, 128}},
        {"chroma 127", {0xFF, 0x7F, 0xFF, 0x7F}, {255, 123, 255, 255, 123, 255}},
        {"chroma -128", {0x40, 0x80, 0x40, 0x80}, {0, 196, 0, 0, 196, 0}},
        {"a last group of 3 bytes", {0x80, 0x00, 0x80, 0x00, 1, 2, 3}, {128, 128, 128, 128, 128, 128}},
        {"fewer than 4 bytes", {1, 2, 3}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(convertYuv2Data(row.data), row.rgb);
    }
    // A 2 × 2 picture: the grey group fills the first row and the chroma-127 group the second,
    // each row packed into 6 bytes.
    auto routed = route("yuv2", 2, 2, 24, {0x80, 0x00, 0x80, 0x00, 0xFF, 0x7F, 0xFF, 0x7F});
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
    EXPECT_EQ(meta.description(), "<∂→2,∂↓2> rowBytes: 6 pixelSize: 24");
    EXPECT_EQ(*routed.idsc->data, (Bytes{128, 128, 128, 128, 128, 128, 255, 123, 255, 255, 123, 255}));
}

}  // namespace
