/*
 * Tests the WebP encoder by encoding small solid-colour pictures and, where the result matters,
 * decoding the bytes again through PictureSource to read back the first pixel. The lossy entry
 * point is checked for which qualities it accepts and for refusing an oversized picture. The
 * lossless entry point is checked for keeping half-transparent red from both straight and
 * premultiplied input, and a lossy opaque encode for coming back fully opaque.
 */
#include "Encoding/WebPEncoder.hpp"

#include "Platform/Image/PictureSource.hpp"

#include <gtest/gtest.h>

namespace {

using namespace PlatformImage;

// Builds a tightly packed RGB picture whose every pixel is `pixel`, so the row stride is width
// times the pixel's byte count: 16 wide with four bytes gives 64. The alpha argument decides
// whether the bytes are read as three or four channels.
Picture solid(int width, int height, std::vector<std::uint8_t> pixel, Alpha alpha) {
    const PixelFormat format{ColorModel::rgb, Sample::uint8, alpha};
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < width * height; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return Picture::make(width, height, format, static_cast<std::size_t>(width) * pixel.size(), bytes).value();
}

// The first pixel of WebP bytes decoded again, as straight red, green, blue and alpha.
std::vector<std::uint8_t> firstPixel(const std::vector<std::uint8_t>& webp) {
    auto source = PictureSource::fromBytes(webp);
    EXPECT_TRUE(source);
    if (!source) return {};
    EXPECT_EQ(source->type(), "org.webmproject.webp");
    auto picture = source->thumbnail(0, {});
    EXPECT_TRUE(picture);
    if (!picture) return {};
    std::vector<std::uint8_t> pixel(picture->row(0), picture->row(0) + picture->format().channels());
    // A decoded picture without alpha gets 255 appended, so callers can always compare four
    // channels.
    if (pixel.size() == 3) pixel.push_back(255);
    return pixel;
}

TEST(WebPEncoder, QualityIsHandedToTheLibraryUnchanged) {
    const Picture one = solid(1, 1, {10, 200, 30}, Alpha::none);
    // Each row pairs a quality with whether encoding should succeed: 0, 75 and 100 encode, while
    // -1 and 150 must fail with encodeFailed.
    const std::pair<float, bool> rows[] = {{0, true}, {75, true}, {100, true}, {-1, false}, {150, false}};
    for (const auto& [quality, encodes] : rows) {
        SCOPED_TRACE(quality);
        auto encoded = WebPEncoder::encode(one, quality);
        EXPECT_EQ(encoded.ok(), encodes);
        if (!encoded) {
            EXPECT_EQ(encoded.error(), DecodeError::encodeFailed);
        }
    }
    // Past the library's largest side.
    EXPECT_EQ(WebPEncoder::encode(solid(16384, 1, {0, 0, 0}, Alpha::none), 80).error(), DecodeError::encodeFailed);
}

TEST(WebPEncoder, HalfTransparentPixelsKeepTheirColour) {
    const Picture straight = solid(16, 16, {255, 0, 0, 128}, Alpha::straight);
    // Premultiplied red 128 at alpha 128 is the same colour as straight red 255 at alpha 128, so
    // both inputs must decode to about 255 red.
    const Picture premultiplied = solid(16, 16, {128, 0, 0, 128}, Alpha::premultiplied);
    for (const Picture* picture : {&straight, &premultiplied}) {
        auto lossless = WebPEncoder::encodeLossless(*picture);
        ASSERT_TRUE(lossless);
        auto pixel = firstPixel(lossless.value());
        ASSERT_EQ(pixel.size(), 4u);
        EXPECT_NEAR(pixel[0], 255, 2);
        EXPECT_EQ(pixel[1], 0);
        EXPECT_NEAR(pixel[3], 128, 1);
    }
    auto opaque = WebPEncoder::encode(solid(16, 16, {0, 0, 255}, Alpha::none), 90);
    ASSERT_TRUE(opaque);
    auto pixel = firstPixel(opaque.value());
    ASSERT_EQ(pixel.size(), 4u);
    EXPECT_EQ(pixel[3], 255);
    // Lossy coding may shift the blue a little, hence a lower bound rather than equality.
    EXPECT_GT(pixel[2], 240);
}

}  // namespace
