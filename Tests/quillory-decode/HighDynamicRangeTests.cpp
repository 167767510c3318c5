/*
 * Checks tone mapping of linear float pictures. A picture already in the standard range comes back
 * as the very same buffer, and only a brighter one is redrawn into 8-bit samples. The in-place map
 * over RGBA float quadruples brings the brightest pixel to white and lowers the rest. Transparent
 * or non-finite pixels end with zeroed colour.
 */
#include "Decoding/HighDynamicRange.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using namespace PlatformImage;

// A linear float picture of straight RGBA pixels.
Picture linearPicture(const std::vector<std::array<float, 4>>& pixels) {
    // The copy relies on the vector of std::array<float, 4> holding its floats back to back, 16
    // bytes a pixel in R, G, B, A order.
    std::vector<std::uint8_t> bytes(pixels.size() * 16);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    PixelFormat format{ColorModel::rgb, Sample::float32, Alpha::straight, true};
    // A single row as wide as the pixel count, whose stride is the whole byte count.
    return Picture::make(static_cast<int>(pixels.size()), 1, format, bytes.size(), bytes).value();
}

TEST(HighDynamicRange, StandardRangePicturesPassUnchanged) {
    Picture eight = Picture::make(1, 1, {ColorModel::rgb, Sample::uint8, Alpha::none}, 3, {1, 2, 3}).value();
    // Comparing buffer addresses rather than contents shows the 8-bit picture is handed back as it
    // is, not converted into a copy.
    EXPECT_EQ(HighDynamicRange::toneMapped(eight).pixels().data(), eight.pixels().data());
    // A brightest value of exactly 1 and one just above it must both still count as standard
    // range; 1.01 below must not.
    for (float brightest : {1.0f, 1.0078125f}) {
        Picture flat = linearPicture({{brightest, 0.5f, 0.2f, 1}, {0.1f, 0.1f, 0.1f, 1}});
        EXPECT_EQ(HighDynamicRange::toneMapped(flat).pixels().data(), flat.pixels().data()) << brightest;
    }
    Picture over = linearPicture({{1.01f, 0.5f, 0.2f, 1}, {0.1f, 0.1f, 0.1f, 1}});
    Picture mapped = HighDynamicRange::toneMapped(over);
    EXPECT_NE(mapped.pixels().data(), over.pixels().data());
    EXPECT_EQ(mapped.format().sample, Sample::uint8);
}

TEST(HighDynamicRange, TheBrightestPixelReachesWhiteAndTheRestComeDown) {
    // Three pixels: one at 4 and two at 0.5, so the 4 becomes the white point.
    std::vector<float> pixels = {4, 4, 4, 1, 0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f, 0.5f, 1};
    ASSERT_TRUE(HighDynamicRange::map(pixels));
    EXPECT_NEAR(pixels[0], 1.0f, 1e-5);  // the white point displays at exactly 1
    // Mid grey is compressed below its linear 0.5 but not crushed to black.
    EXPECT_LT(pixels[4], 0.5f);
    EXPECT_GT(pixels[4], 0.0f);
}

TEST(HighDynamicRange, TransparentAndNonFinitePixelsEndEmpty) {
    const float infinity = std::numeric_limits<float>::infinity();
    std::vector<float> pixels = {
        2, 2, 2, 1,               // brings the picture over the standard range
        0.7f, 0.2f, 0.1f, 0,      // transparent
        infinity, 0.2f, 0.1f, 1,  // an infinite component
        0.3f, 0.2f, 0.1f, infinity,
    };
    ASSERT_TRUE(HighDynamicRange::map(pixels));
    // Colour of the transparent pixel (from index 4), the one with infinite red (index 8) and the
    // one with infinite alpha (index 12).
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(pixels[4 + c], 0);
        EXPECT_EQ(pixels[8 + c], 0);
        EXPECT_EQ(pixels[12 + c], 0);
    }
    EXPECT_EQ(pixels[11], 1);   // black, still opaque
    EXPECT_EQ(pixels[15], 0);   // infinite alpha ends transparent
}

}  // namespace
