// Bitmaps written as PNG, read back chunk by chunk with zlib.
#include "Platform/Graphics/BitmapContext.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace PlatformGraphics;

namespace {

std::uint32_t bigEndian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// Reads back a PNG as this writer makes it (one IDAT, "Up" filtered rows), checking every chunk's CRC.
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
        EXPECT_EQ(row[0], 2);
        std::size_t start = decoded.samples.size();
        for (std::size_t i = 0; i + 1 < rowLength; ++i) {
            std::uint8_t above = y > 0 ? decoded.samples[start + i - (rowLength - 1)] : 0;
            decoded.samples.push_back(static_cast<std::uint8_t>(row[1 + i] + above));
        }
    }
    return decoded;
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

// A context encodes its pixels to the very bytes its bitmap encodes to, opaque or not.
TEST(PNGEncoding, AContextEncodesAsItsBitmapDoes) {
    for (double alpha : {1.0, 0.5}) {
        SCOPED_TRACE(alpha);
        auto context = BitmapContext::create(7, 5);
        ASSERT_TRUE(context);
        context->fill({0, 0, 7, 5}, {0.2, 0.4, 0.6, alpha});
        context->fill({1, 1, 3, 2}, {0.9, 0.1, 0.3, 1});
        auto png = context->png();
        ASSERT_TRUE(png);
        EXPECT_EQ(*png, *encodePNG(context->bitmap()));
        EXPECT_EQ(readPNG(*png).channels, alpha == 1.0 ? 3 : 4);
    }
}

// A large picture is packed in parts on several threads; joined, they read back as one stream
// (its checksum checked by zlib) holding every pixel, opaque or not.
TEST(PNGEncoding, APicturePackedInPartsReadsBackWhole) {
    for (int alpha : {255, 128}) {
        SCOPED_TRACE(alpha);
        Bitmap bitmap{640, 480, {}};
        std::uint32_t seed = 7;
        for (int i = 0; i < bitmap.width * bitmap.height; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Noise in the left half, flat ground in the right, as a sheet has both.
            const bool noisy = i % bitmap.width < bitmap.width / 2;
            const auto value = static_cast<std::uint8_t>(noisy ? (seed >> 16) % static_cast<std::uint32_t>(alpha + 1) : alpha / 2);
            bitmap.pixels.insert(bitmap.pixels.end(), {value, static_cast<std::uint8_t>(value / 2), 0, static_cast<std::uint8_t>(alpha)});
        }
        auto png = encodePNG(bitmap);
        ASSERT_TRUE(png);
        DecodedPNG decoded = readPNG(*png);
        ASSERT_EQ(decoded.samples.size(), static_cast<std::size_t>(bitmap.width * bitmap.height * decoded.channels));
        const std::size_t at = (static_cast<std::size_t>(bitmap.width) * 400 + 100);
        EXPECT_EQ(decoded.samples[at * static_cast<std::size_t>(decoded.channels)], alpha == 255 ? bitmap.pixels[at * 4] : std::min(255, (bitmap.pixels[at * 4] * 255 + 64) / 128));
        if (alpha == 255) {
            for (std::size_t i = 0; i < decoded.samples.size() / 3; ++i)
                ASSERT_EQ(decoded.samples[3 * i], bitmap.pixels[4 * i]) << i;
        }
    }
}

}  // namespace
