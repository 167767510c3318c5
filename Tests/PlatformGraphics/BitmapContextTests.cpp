#include "Platform/Graphics/BitmapContext.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using namespace PlatformGraphics;

namespace {

std::array<int, 4> pixelAt(const Bitmap& bitmap, int x, int yFromTop) {
    std::size_t at = (static_cast<std::size_t>(yFromTop) * static_cast<std::size_t>(bitmap.width) + static_cast<std::size_t>(x)) * 4;
    return {bitmap.pixels[at], bitmap.pixels[at + 1], bitmap.pixels[at + 2], bitmap.pixels[at + 3]};
}

}  // namespace

TEST(BitmapContext, OriginIsAtTheBottomLeft) {
    auto context = BitmapContext::create(10, 10);
    ASSERT_TRUE(context);
    context->fill({0, 0, 10, 10}, {1, 1, 1});
    context->fill({0, 0, 5, 2}, {1, 0, 0});
    Bitmap bitmap = context->bitmap();
    EXPECT_EQ(pixelAt(bitmap, 1, 9), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixelAt(bitmap, 1, 0), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(BitmapContext, BadCallsAreRefusedAndLaterDrawingStillLands) {
    auto context = BitmapContext::create(8, 8);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->restoreState());  // nothing saved
    EXPECT_FALSE(context->concatenate({0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(context->concatenate({1, 0, 0, std::nan(""), 0, 0}));
    std::vector<std::uint8_t> pixel{0, 0, 255, 255};
    EXPECT_FALSE(context->drawImage(pixel, 1, 1, 4, {0, 0, 0, 8}));  // a rectangle without width
    EXPECT_FALSE(context->drawImage(pixel, 2, 1, 8, {0, 0, 8, 8}));  // fewer bytes than the rows need
    context->saveState();
    EXPECT_TRUE(context->concatenate({2, 0, 0, 2, 0, 0}));
    EXPECT_TRUE(context->restoreState());
    EXPECT_TRUE(context->drawImage(pixel, 1, 1, 4, {0, 0, 8, 8}));
    EXPECT_TRUE(context->isValid());
    EXPECT_EQ(pixelAt(context->bitmap(), 4, 4), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(BitmapContext, ImagesAreDrawnUpright) {
    auto context = BitmapContext::create(4, 4);
    ASSERT_TRUE(context);
    // Top row red, bottom row blue.
    std::vector<std::uint8_t> image{255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255};
    ASSERT_TRUE(context->drawImage(image, 2, 2, 8, {0, 0, 4, 4}));
    Bitmap bitmap = context->bitmap();
    EXPECT_EQ(pixelAt(bitmap, 0, 0)[0], 255);
    EXPECT_EQ(pixelAt(bitmap, 0, 3)[2], 255);
}

TEST(BitmapContext, SizesOutsideTheLimitsMakeNoContext) {
    EXPECT_FALSE(BitmapContext::create(0, 10));
    EXPECT_FALSE(BitmapContext::create(10, -1));
    EXPECT_FALSE(BitmapContext::create(BitmapContext::maxSide + 1, 1));
}

// Flatness read in place: one colour everywhere, whatever the alpha; one pixel of another colour
// (the last, so that the whole canvas is read) is enough to break it.
TEST(BitmapContext, FlatnessAndTransformAreReadInPlace) {
    auto context = BitmapContext::create(30, 20);
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->isFlat());  // transparent black
    context->fill({0, 0, 30, 20}, {0.2, 0.4, 0.6, 1});
    EXPECT_TRUE(context->isFlat());
    context->fill({29, 0, 1, 1}, {0.2, 0.4, 0.61, 1});
    EXPECT_FALSE(context->isFlat());

    // The transform reaches the pixels, rows from the top: a flip to y downward, a doubling and
    // two moves give (x, y) -> (2x + 11, y + 4).
    ASSERT_TRUE(context->concatenate({2, 0, 0, -1, 5, 20}));
    ASSERT_TRUE(context->concatenate({1, 0, 0, 1, 3, 4}));
    const Matrix m = context->transform();
    EXPECT_EQ((std::array<double, 6>{m.a, m.b, m.c, m.d, m.tx, m.ty}), (std::array<double, 6>{2, 0, 0, 1, 11, 4}));
}
