#include "Platform/Graphics/BitmapContext.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cmath>

using namespace PlatformGraphics;

namespace {

std::array<int, 4> pixelAt(const Bitmap& bitmap, int x, int yFromTop) {
    std::size_t at = (static_cast<std::size_t>(yFromTop) * static_cast<std::size_t>(bitmap.width) + static_cast<std::size_t>(x)) * 4;
    return {bitmap.pixels[at], bitmap.pixels[at + 1], bitmap.pixels[at + 2], bitmap.pixels[at + 3]};
}

std::uint32_t bigEndian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// Reads back a PNG as this writer makes it (one IDAT, "Sub" filtered rows), checking every chunk's CRC.
struct DecodedPNG {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> samples;
};
DecodedPNG readPNG(const std::vector<std::uint8_t>& png) {
    DecodedPNG decoded;
    std::vector<std::uint8_t> packed;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t length = bigEndian(png, at);
        std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        EXPECT_EQ(crc32(0, png.data() + at + 4, length + 4), bigEndian(png, at + 8 + length)) << type;
        if (type == "IHDR") {
            decoded.width = static_cast<int>(bigEndian(png, at + 8));
            decoded.height = static_cast<int>(bigEndian(png, at + 12));
            decoded.channels = png[at + 17] == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            packed.insert(packed.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8), png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        }
        at += 12 + length;
    }
    std::size_t rowLength = 1 + static_cast<std::size_t>(decoded.width * decoded.channels);
    std::vector<std::uint8_t> raw(rowLength * static_cast<std::size_t>(decoded.height));
    uLongf rawLength = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &rawLength, packed.data(), packed.size()), Z_OK);
    for (int y = 0; y < decoded.height; ++y) {
        const std::uint8_t* row = raw.data() + rowLength * static_cast<std::size_t>(y);
        EXPECT_EQ(row[0], 1);
        std::size_t start = decoded.samples.size();
        for (std::size_t i = 0; i + 1 < rowLength; ++i) {
            std::uint8_t left = i >= static_cast<std::size_t>(decoded.channels) ? decoded.samples[start + i - static_cast<std::size_t>(decoded.channels)] : 0;
            decoded.samples.push_back(static_cast<std::uint8_t>(row[1 + i] + left));
        }
    }
    return decoded;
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

TEST(PNGEncoding, OpaqueBitmapsAreRGBAndTranslucentOnesKeepStraightAlpha) {
    Bitmap opaque{3, 2, {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255}};
    auto png = encodePNG(opaque);
    ASSERT_TRUE(png);
    DecodedPNG decoded = readPNG(*png);
    EXPECT_EQ(decoded.width, 3);
    EXPECT_EQ(decoded.height, 2);
    EXPECT_EQ(decoded.channels, 3);
    EXPECT_EQ(decoded.samples, (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // Premultiplied half-transparent red becomes straight red with half alpha.
    Bitmap translucent{2, 1, {128, 0, 0, 128, 0, 0, 0, 0}};
    DecodedPNG straight = readPNG(*encodePNG(translucent));
    EXPECT_EQ(straight.channels, 4);
    EXPECT_EQ(straight.samples, (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 0, 0, 0}));

    EXPECT_FALSE(encodePNG(Bitmap{2, 2, std::vector<std::uint8_t>(15)}));
}
