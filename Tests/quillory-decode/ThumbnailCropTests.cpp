/*
 * Checks ThumbnailCrop. clamped fits a fractional crop into the unit square and refuses crops with
 * no area or with values that are not finite. decodeEdge chooses a decode size large enough for
 * the crop to still reach the thumbnail bound. crop cuts the region out of a decoded Picture and
 * shrinks it to the bound. The coordinates picture lets each test read back where a cut began.
 */
#include "Decoding/ThumbnailCrop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// An opaque picture whose red channel holds the column and green the row, so a cut-out tells
// where it came from.
Picture coordinates(int width, int height) {
    // Pixels are 3 bytes with no row padding, so the stride is width x 3. Coordinates above 255
    // would wrap, but the 200 x 100 picture used here stays below that.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            pixel[0] = static_cast<std::uint8_t>(x), pixel[1] = static_cast<std::uint8_t>(y), pixel[2] = 0;
        }
    return Picture::make(width, height, {ColorModel::rgb, Sample::uint8, Alpha::none}, static_cast<std::size_t>(width) * 3,
                         std::move(pixels))
        .value();
}

// The far edge is clamped to 1: 0.9 + 0.5 leaves a width of 0.1. The near edge is clamped to 0 and
// the size is cut with it: -0.5 + 1 leaves 0.5. A sum that overflows to infinity is still clamped,
// leaving 1 - 0.5.
TEST(ThumbnailCrop, ClampsRegionsAndRefusesThoseWithoutArea) {
    struct Row {
        const char* name;
        CropRect crop;
        std::optional<ThumbnailCrop::Rect> expected;
    };
    const Row rows[] = {
        {"inside", {0.25, 0.25, 0.5, 0.5}, ThumbnailCrop::Rect{0.25, 0.25, 0.5, 0.5}},
        {"past the far corner", {0.9, 0.9, 0.5, 0.5}, ThumbnailCrop::Rect{0.9, 0.9, 0.1, 0.1}},
        {"before the near corner", {-0.5, -1, 1, 2}, ThumbnailCrop::Rect{0, 0, 0.5, 1}},
        {"right of the picture", {1.2, 0, 0.5, 1}, std::nullopt},
        {"above the picture", {0, -2, 1, 1}, std::nullopt},
        {"empty", {0.5, 0.5, 0, 0.2}, std::nullopt},
        {"negative size", {0.5, 0.5, -0.2, 0.2}, std::nullopt},
        {"not a number", {nan, 0, 1, 1}, std::nullopt},
        {"infinite", {0, 0, infinity, 1}, std::nullopt},
        {"overflowing sum", {0.5, 0, std::numeric_limits<double>::max(), 1}, ThumbnailCrop::Rect{0.5, 0, 0.5, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto clamped = ThumbnailCrop::clamped(row.crop);
        ASSERT_EQ(clamped.has_value(), row.expected.has_value());
        if (!clamped) continue;
        EXPECT_DOUBLE_EQ(clamped->x, row.expected->x);
        EXPECT_DOUBLE_EQ(clamped->y, row.expected->y);
        // These use a tolerance because 1 - 0.9 is not exactly 0.1 in doubles.
        EXPECT_NEAR(clamped->width, row.expected->width, 1e-12);
        EXPECT_NEAR(clamped->height, row.expected->height, 1e-12);
    }
    // A crop that is absent is refused as well.
    EXPECT_FALSE(ThumbnailCrop::clamped(std::nullopt));
}

// The edge is maxPixel divided by the thinner side, rounded up. A side below 0.001 counts as
// 0.001, and the result is capped at 8192. So 512 / 0.5 = 1024, and 500 / 0.3 = 1666.7 becomes
// 1667. Also 8 / 0.001 = 8000, while 512 / 0.001 = 512000 is capped to 8192.
TEST(ThumbnailCrop, DecodeEdgeGrowsWithTheThinnerSideAndIsCapped) {
    struct Row {
        std::int64_t maxPixel;
        ThumbnailCrop::Rect rect;
        std::int64_t edge;
    };
    const Row rows[] = {
        {512, {0.25, 0.25, 0.5, 0.5}, 1024},
        {512, {0, 0, 1, 1}, 512},
        {500, {0, 0, 0.3, 1}, 1667},           // rounded up
        {512, {0, 0, 0.0001, 1}, 8192},        // counts as 0.001, then capped
        {8, {0, 0, 0.0001, 1}, 8000},          // 0.001 is the thinnest side that counts
        {8192, {0, 0, 0.5, 0.5}, 8192},
        {9000, {0, 0, 1, 1}, 8192},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.edge);
        EXPECT_EQ(ThumbnailCrop::decodeEdge(row.maxPixel, row.rect), row.edge);
    }
}

TEST(ThumbnailCrop, CutsTheRegionAndShrinksItToTheBound) {
    Picture picture = coordinates(200, 100);
    // The middle quarter of a 200 x 100 picture is 100 x 50 from (50, 25).
    auto middle = ThumbnailCrop::crop(picture, {0.25, 0.25, 0.5, 0.5}, 512);
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->width(), 100);
    EXPECT_EQ(middle->height(), 50);
    // Red holds the column and green the row, so 50 and 25 show the cut starts at (50, 25).
    EXPECT_EQ(middle->row(0)[0], 50);
    EXPECT_EQ(middle->row(0)[1], 25);

    // A bound of 40 scales the 100 x 50 cut by 0.4, giving 40 x 20 and keeping its shape.
    auto shrunk = ThumbnailCrop::crop(picture, {0.25, 0.25, 0.5, 0.5}, 40);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->width(), 40);
    EXPECT_EQ(shrunk->height(), 20);
    EXPECT_FALSE(shrunk->hasAlpha());

    // A region thinner than a pixel still gives one pixel, the one it lies in.
    auto sliver = ThumbnailCrop::crop(picture, {0.999, 0.5, 0.0001, 0.0001}, 512);
    ASSERT_TRUE(sliver);
    EXPECT_EQ(sliver->width(), 1);
    EXPECT_EQ(sliver->height(), 1);
    EXPECT_EQ(sliver->row(0)[0], 199);
    EXPECT_EQ(sliver->row(0)[1], 50);
}

}  // namespace
