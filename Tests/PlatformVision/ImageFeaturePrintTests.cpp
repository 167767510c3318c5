/*
 * Checks the fixed-length feature print of a picture drawn at test time. The print decodes to
 * floats whose Euclidean norm is 1, repeats byte for byte for the same pixels, and is at distance
 * zero from itself. A rescaled copy of one scene stays close, while stripes or a black square lie
 * far away. Even an all-black picture gets a print of unit length.
 */
#include "Platform/Vision/ImageFeaturePrint.hpp"

#include "TestSupport/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace PlatformVision;

namespace {

// A scene with shapes of several colours, drawn at any size.
Bitmap scene(int width, int height) {
    // Turns fractions of the canvas into whole-pixel "x,y" text, truncated, so the shapes keep
    // their places at any size; at 320 × 240, at(0.75, 0.25) gives "240,60".
    auto at = [&](double fx, double fy) {
        return std::to_string(static_cast<int>(fx * width)) + "," + std::to_string(static_cast<int>(fy * height));
    };
    // The circle takes its centre and then a point on its edge, so its radius is a tenth of the
    // width.
    return VisionFixtures::drawn(width, height, "skyblue",
                                 {"-fill", "forestgreen", "-draw", "rectangle " + at(0, 0.6) + " " + at(1, 1),
                                  "-fill", "gold", "-draw", "circle " + at(0.75, 0.25) + " " + at(0.85, 0.25),
                                  "-fill", "firebrick", "-draw", "rectangle " + at(0.2, 0.35) + " " + at(0.4, 0.7)});
}

// Three navy bars, each an eighth of the width wide, starting at 0, a quarter and a half; at 512
// wide they span 0–64, 128–192 and 256–320.
Bitmap stripes(int width, int height) {
    return VisionFixtures::drawn(width, height, "white",
                                 {"-fill", "navy", "-draw", "rectangle 0,0 " + std::to_string(width / 8) + "," +
                                                                 std::to_string(height),
                                  "-draw", "rectangle " + std::to_string(width / 4) + ",0 " +
                                               std::to_string(width * 3 / 8) + "," + std::to_string(height),
                                  "-draw", "rectangle " + std::to_string(width / 2) + ",0 " +
                                               std::to_string(width * 5 / 8) + "," + std::to_string(height)});
}

}  // namespace

TEST(ImageFeaturePrint, IsAFixedLengthUnitVectorOfLittleEndianFloats) {
    Bitmap picture = scene(320, 240);
    ASSERT_FALSE(picture.isEmpty());
    auto print = featurePrint(picture);
    ASSERT_TRUE(print.ok());
    ASSERT_EQ(print->size(), featurePrintBytes);
    auto values = featurePrintValuesOf(*print);
    ASSERT_TRUE(values);
    double sum = 0;
    for (float value : *values) sum += static_cast<double>(value) * value;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
    // Deterministic: the same pixels give the same bytes.
    EXPECT_EQ(*featurePrint(picture), *print);
    EXPECT_NEAR(*featurePrintDistance(*print, *print), 0.0, 1e-9);
    // Ten bytes are not a print, so the distance has no value instead of a number.
    EXPECT_FALSE(featurePrintDistance(*print, std::vector<std::uint8_t>(10)));
}

TEST(ImageFeaturePrint, NearForAScaledCopyAndFarForUnrelatedPictures) {
    auto large = *featurePrint(scene(512, 384));
    auto small = *featurePrint(scene(128, 96));
    auto other = *featurePrint(stripes(512, 384));
    auto black = *featurePrint(VisionFixtures::drawn(64, 64, "black"));
    double near = *featurePrintDistance(large, small);
    EXPECT_LT(near, 0.15);
    // An unrelated picture must be both four times farther than the scaled copy and past an
    // absolute 0.6.
    EXPECT_GT(*featurePrintDistance(large, other), 4 * near);
    EXPECT_GT(*featurePrintDistance(large, other), 0.6);
    EXPECT_GT(*featurePrintDistance(large, black), 0.6);
}

TEST(ImageFeaturePrint, APlainBlackPictureStillHasAPrint) {
    auto print = featurePrint(VisionFixtures::drawn(8, 8, "black"));
    ASSERT_TRUE(print.ok());
    auto values = featurePrintValuesOf(*print);
    double sum = 0;
    for (float value : *values) sum += static_cast<double>(value) * value;
    EXPECT_NEAR(sum, 1.0, 1e-5);
}
