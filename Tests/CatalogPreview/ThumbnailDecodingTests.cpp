#include "TestSupport/CatalogPreviewFixtures.hpp"
#include "CatalogPreview/ThumbnailDecoding.hpp"

#include <gtest/gtest.h>
#include <webp/encode.h>

using namespace CatalogPreviewFixtures;

namespace {

// A WebP of one colour, lossless so the colour comes back exactly.
Bytes solidWebP(int width, int height, std::array<std::uint8_t, 4> rgba) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    std::uint8_t* output = nullptr;
    std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &output);
    Bytes webp(output, output + size);
    WebPFree(output);
    return webp;
}

}  // namespace

TEST(ThumbnailDecoding, DecodesAtTheCellSizeNeverLarger) {
    struct Row {
        const char* name;
        Bytes bytes;
        int side;
        std::optional<std::pair<int, int>> size;
    } rows[] = {
        {"large WebP", solidWebP(400, 200, {10, 200, 30, 255}), 100, std::pair{100, 50}},
        {"tall WebP", solidWebP(90, 300, {10, 200, 30, 255}), 143, std::pair{43, 143}},
        {"small WebP is not enlarged", solidWebP(20, 10, {10, 200, 30, 255}), 100, std::pair{20, 10}},
        {"large PNG", solidPNG(400, 200, 10, 200, 30), 100, std::pair{100, 50}},
        {"not a picture", bytes("RIFF\x10\0\0\0WEBPVP8 garbage"), 100, std::nullopt},
        {"empty", {}, 100, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = ThumbnailDecoding::decode(row.bytes, row.side);
        ASSERT_EQ(decoded.has_value(), row.size.has_value());
        if (!decoded) continue;
        EXPECT_EQ(std::pair(decoded->width, decoded->height), *row.size);
        ASSERT_EQ(decoded->pixels.size(), static_cast<std::size_t>(decoded->width * decoded->height * 4));
        EXPECT_NEAR(decoded->pixels[1], 200, 2);
    }
}

TEST(ThumbnailDecoding, TranslucentPixelsComeBackPremultiplied) {
    auto decoded = ThumbnailDecoding::decode(solidWebP(8, 8, {200, 100, 0, 128}), 8);
    ASSERT_TRUE(decoded);
    EXPECT_NEAR(decoded->pixels[0], 100, 2);
    EXPECT_NEAR(decoded->pixels[1], 50, 2);
    EXPECT_EQ(decoded->pixels[3], 128);
}
