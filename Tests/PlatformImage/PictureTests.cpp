/*
 * Tests pixel pictures and the routines built on them: building a picture from raw bytes, standing
 * it upright by orientation, cropping, resizing, fitting a long side to an edge and converting to
 * 8-bit RGBA. Each test builds tiny pictures by hand, so every expected pixel or size can be
 * worked out from the bytes given. One-byte gray pixels holding letters let a picture be read back
 * as text and compared as a string.
 */
#include "Platform/Image/Picture.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureTransform.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace PlatformImage;

// A 2 x 2 picture of one byte a pixel: a b / c d.
Picture quad() {
    // The stride is 2, one byte a pixel, so the rows are exactly "ab" and "cd".
    return Picture::make(2, 2, {ColorModel::gray, Sample::uint8, Alpha::none}, 2, {'a', 'b', 'c', 'd'}).value();
}

// Indexes row bytes as pixels, so the result is only meaningful for one-byte formats; rows are
// joined by '/'.
std::string pixelsOf(const Picture& picture) {
    std::string text;
    for (int y = 0; y < picture.height(); ++y) {
        if (y) text += '/';
        for (int x = 0; x < picture.width(); ++x) text += static_cast<char>(picture.row(y)[x]);
    }
    return text;
}

TEST(Picture, MakeChecksRowsAgainstTheBytes) {
    const PixelFormat rgba{ColorModel::rgb, Sample::uint16, Alpha::straight};
    EXPECT_EQ(rgba.bytesPerPixel(), 8);
    EXPECT_EQ(Picture::make(0, 1, rgba, 8, {}).error(), PictureError::zeroSize);
    // Two 8-byte pixels need 16 bytes a row, more than the stride of 8, so this fails even though
    // 16 bytes are given.
    EXPECT_EQ(Picture::make(2, 1, rgba, 8, std::vector<std::uint8_t>(16)).error(), PictureError::shortPixels);
    // With a stride of 16, two rows need 16 + 8 = 24 bytes, because the last row only needs its
    // pixels; 23 is one short.
    EXPECT_EQ(Picture::make(1, 2, rgba, 16, std::vector<std::uint8_t>(23)).error(), PictureError::shortPixels);
    EXPECT_TRUE(Picture::make(1, 2, rgba, 16, std::vector<std::uint8_t>(24)));  // no padding after the last row
    // The byte vector is empty here, yet the answer is tooLarge rather than shortPixels, so the
    // size limit is checked before the bytes.
    EXPECT_EQ(Picture::make(maxSide + 1, 1, rgba, 8 * (maxSide + 1), {}).error(), PictureError::tooLarge);
}

TEST(PictureTransform, OrientationsStandThePictureAsPrescribed) {
    // Each row: how the stored picture a b / c d looks once stood upright.
    const std::pair<int, const char*> rows[] = {
        {1, "ab/cd"}, {2, "ba/dc"}, {3, "dc/ba"}, {4, "cd/ab"},
        {5, "ac/bd"}, {6, "ca/db"}, {7, "db/ca"}, {8, "bd/ac"}, {9, "ab/cd"},
    };
    // Orientation 9 is outside the eight listed ways and is expected to leave the picture as
    // stored.
    for (const auto& [orientation, expected] : rows) {
        SCOPED_TRACE(orientation);
        EXPECT_EQ(pixelsOf(oriented(quad(), orientation)), expected);
    }
}

TEST(PictureTransform, CropsClipToThePicture) {
    // The crop asks for 5 x 5 from column 1 and is clipped to the one column left, b/d.
    EXPECT_EQ(pixelsOf(cropped(quad(), 1, 0, 5, 5)), "b/d");
    // A zero-sized crop at row 1 still yields one pixel, c.
    EXPECT_EQ(pixelsOf(cropped(quad(), 0, 1, 0, 0)), "c");
    Picture wide = Picture::blank(40, 20, {ColorModel::rgb, Sample::uint16, Alpha::straight}).value();
    Picture half = resized(wide, 20, 10);
    EXPECT_EQ(half.width(), 20);
    EXPECT_EQ(half.height(), 10);
    EXPECT_EQ(half.format(), wide.format());
    // The trailing true in the format must survive resizing along with the float samples.
    Picture light = Picture::blank(40, 20, {ColorModel::rgb, Sample::float32, Alpha::none, true}).value();
    EXPECT_EQ(resized(light, 10, 5).format(), light.format());
}

TEST(PictureTransform, FitsTheLongSideToTheEdge) {
    struct Row {
        const char* name;
        double width, height, edge;
        std::int64_t fittedWidth, fittedHeight;
    };
    // The half-pixel rows round up: 4 x 3 scaled to fit 2 is 1.5 wide, giving 2; 333 x 500 scaled
    // to fit 100 is 66.6 wide, giving 67. The 10000 x 3 row would give 0.03 high and is kept at 1.
    const Row rows[] = {
        {"landscape", 4000, 3000, 512, 512, 384},
        {"portrait", 3000, 4000, 512, 384, 512},
        {"a half pixel rounds up", 3, 4, 2, 2, 2},
        {"two thirds of a pixel rounds up", 333, 500, 100, 67, 100},
        {"a thin side keeps one pixel", 10000, 3, 100, 100, 1},
        {"enlarges", 100, 50, 200, 200, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FittedSize size = fitLongSide(row.width, row.height, row.edge);
        EXPECT_EQ(size.width, row.fittedWidth);
        EXPECT_EQ(size.height, row.fittedHeight);
    }
}

TEST(PictureTransform, UprightRedrawsInEightBitsAndOrientedKeepsDepth) {
    // Each 16-bit RGB pixel is 6 bytes, so a row of two pixels is 12 bytes.
    std::vector<std::uint8_t> bytes(2 * 1 * 6, 0xFF);
    Picture deep = Picture::make(2, 1, {ColorModel::rgb, Sample::uint16, Alpha::none}, 12, bytes).value();
    Picture upright = uprightInEightBits(deep, 6);
    EXPECT_EQ(upright.format().sample, Sample::uint8);
    EXPECT_EQ(upright.width(), 1);
    // Orientation 6 swaps the sides, turning 2 x 1 into 1 x 2.
    EXPECT_EQ(upright.height(), 2);
    Picture kept = oriented(deep, 6);
    EXPECT_EQ(kept.format().sample, Sample::uint16);
    EXPECT_EQ(kept.height(), 2);
}

TEST(PictureConversion, EightBitSRGBWithAlphaAsAsked) {
    // One 16-bit red pixel at half opacity, stored straight.
    std::vector<std::uint8_t> bytes(8);
    // 32896 is 128 x 257, so the alpha scales to exactly 128 in 8 bits.
    const std::uint16_t samples[] = {65535, 0, 0, 32896};
    std::memcpy(bytes.data(), samples, 8);
    Picture red = Picture::make(1, 1, {ColorModel::rgb, Sample::uint16, Alpha::straight}, 8, bytes).value();
    EXPECT_EQ(rgba8(red, Alpha::straight), (std::vector<std::uint8_t>{255, 0, 0, 128}));
    // Premultiplying full red by 128/255 gives 128.
    EXPECT_EQ(rgba8(red, Alpha::premultiplied), (std::vector<std::uint8_t>{128, 0, 0, 128}));

    // Premultiplied pixels come back to their colour when asked straight.
    Picture stored = Picture::make(1, 1, {ColorModel::rgb, Sample::uint8, Alpha::premultiplied}, 4, {64, 0, 32, 128}).value();
    // Undoing premultiplication at alpha 128 doubles the colour: 64 becomes 128 and 32 becomes 64.
    EXPECT_EQ(rgba8(stored, Alpha::straight), (std::vector<std::uint8_t>{128, 0, 64, 128}));

    // Linear light takes the sRGB curve: 0.2 is about 124 of 255.
    std::vector<std::uint8_t> floats(12);
    const float light[] = {0.2f, 0.2f, 0.2f};
    std::memcpy(floats.data(), light, 12);
    Picture linear = Picture::make(1, 1, {ColorModel::rgb, Sample::float32, Alpha::none, true}, 12, floats).value();
    EXPECT_NEAR(rgba8(linear, Alpha::straight)[0], 124, 1);

    // Gray spreads over three channels; opaque pictures get alpha 255.
    Picture gray = Picture::make(1, 1, {ColorModel::gray, Sample::uint8, Alpha::none}, 1, {77}).value();
    EXPECT_EQ(rgba8(gray, Alpha::straight), (std::vector<std::uint8_t>{77, 77, 77, 255}));
}

}  // namespace
