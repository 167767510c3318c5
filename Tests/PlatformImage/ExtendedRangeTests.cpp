// The curves and primaries that turn PQ and HLG samples into extended-range linear light.
#include "Platform/Image/ExtendedRange.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace PlatformImage;

namespace {

TEST(ExtendedRange, CurvesAndPrimaries) {
    // ST 2084: signal 0 is 0, 1 is 10000 cd/m², 0.5081 is about 100, 0.7518 about 1000.
    EXPECT_EQ(ExtendedRange::pqNits(0), 0);
    EXPECT_NEAR(ExtendedRange::pqNits(1), 10000, 1e-6);
    EXPECT_NEAR(ExtendedRange::pqNits(0.50808), 100, 0.5);
    EXPECT_NEAR(ExtendedRange::pqNits(0.75183), 1000, 3);
    // HLG: signal 0.5 is 1/12 of the scene's peak, 1 is the peak.
    EXPECT_NEAR(ExtendedRange::hlgScene(0.5), 1.0 / 12, 1e-9);
    EXPECT_NEAR(ExtendedRange::hlgScene(1), 1, 1e-6);
    EXPECT_NEAR(ExtendedRange::hlgScene(0.75), 0.26496256, 1e-6);
    // BT.2020 to BT.709, as BT.2087 gives it; BT.709 is its own.
    const ExtendedRange::Matrix expected{1.6605, -0.5876, -0.0728, -0.1246, 1.1329, -0.0083, -0.0182, -0.1006, 1.1187};
    const ExtendedRange::Matrix matrix = ExtendedRange::toBT709(9);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(matrix[i], expected[i], 1e-3) << i;
    EXPECT_EQ(ExtendedRange::toBT709(1), (ExtendedRange::Matrix{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    // White stays white through every matrix.
    for (std::uint16_t primaries : {1, 9, 12, 2}) {
        const auto m = ExtendedRange::toBT709(primaries);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(m[r * 3] + m[r * 3 + 1] + m[r * 3 + 2], 1, 1e-9);
    }
    const auto weights = ExtendedRange::luminanceWeights(9);
    EXPECT_NEAR(weights[0], 0.2627, 1e-4);
    EXPECT_NEAR(weights[1], 0.6780, 1e-4);
    EXPECT_NEAR(weights[2], 0.0593, 1e-4);

    // Tables: 10-bit samples in the high bits of 16, as the HEIF loader hands them.
    const auto pq = ExtendedRange::table(ExtendedRange::Curve::pq, true, 10);
    ASSERT_EQ(pq.size(), 65536u);
    EXPECT_EQ(pq[0], 0);
    EXPECT_NEAR(pq[1023 << 6], 10000 / ExtendedRange::referenceWhite, 1e-2);
    EXPECT_EQ(pq[(1023 << 6) + 63], pq[1023 << 6]);
    const auto hlg = ExtendedRange::table(ExtendedRange::Curve::hlg, false, 8);
    ASSERT_EQ(hlg.size(), 256u);
    EXPECT_NEAR(hlg[255], 1, 1e-6);
}

}  // namespace
