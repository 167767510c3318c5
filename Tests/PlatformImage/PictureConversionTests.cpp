// Pictures converted to 8-bit sRGB with the alpha that is asked for.
#include "Platform/Image/PictureConversion.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace PlatformImage;

TEST(PictureConversion, EightBitSRGBWithAlphaAsAsked) {
    // One 16-bit red pixel at half opacity, stored straight.
    std::vector<std::uint8_t> bytes(8);
    const std::uint16_t samples[] = {65535, 0, 0, 32896};
    std::memcpy(bytes.data(), samples, 8);
    Picture red = Picture::make(1, 1, {ColorModel::rgb, Sample::uint16, Alpha::straight}, 8, bytes).value();
    EXPECT_EQ(rgba8(red, Alpha::straight), (std::vector<std::uint8_t>{255, 0, 0, 128}));
    EXPECT_EQ(rgba8(red, Alpha::premultiplied), (std::vector<std::uint8_t>{128, 0, 0, 128}));

    // Premultiplied pixels come back to their colour when asked straight.
    Picture stored = Picture::make(1, 1, {ColorModel::rgb, Sample::uint8, Alpha::premultiplied}, 4, {64, 0, 32, 128}).value();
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

std::vector<std::uint8_t> iccFile(const std::string& name) {
    std::ifstream in("/usr/share/color/icc/ghostscript/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only an RGB profile converts RGBA pixels; alpha passes through untouched.
TEST(RgbProfileConversion, ConvertsRgbProfilesAndRefusesTheRest) {
    const auto adobe = iccFile("a98.icc");
    ASSERT_FALSE(adobe.empty());
    auto conversion = RgbProfileConversion::make(adobe);
    ASSERT_NE(conversion, nullptr);
    // A saturated green of the wide space leaves sRGB's gamut and changes; grey stays grey.
    std::vector<std::uint8_t> pixels{0, 200, 0, 77, 128, 128, 128, 200};
    conversion->apply(pixels.data(), 2);
    EXPECT_NE((std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + 3)), (std::vector<std::uint8_t>{0, 200, 0}));
    EXPECT_EQ(pixels[3], 77);
    EXPECT_EQ(pixels[7], 200);
    EXPECT_NEAR(pixels[4], pixels[5], 2);
    EXPECT_NEAR(pixels[5], pixels[6], 2);

    const auto gray = iccFile("default_gray.icc");
    ASSERT_FALSE(gray.empty());
    const std::vector<std::uint8_t> garbage(200, 7);
    for (const auto& bytes : {gray, garbage, std::vector<std::uint8_t>{}}) EXPECT_EQ(RgbProfileConversion::make(bytes), nullptr);
}

}  // namespace

namespace {

// A picture of every byte value in each sample (and of 16-bit samples across their range).
Picture ramp(int width, int height, PixelFormat format, std::vector<std::uint8_t> icc = {}) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * format.bytesPerPixel();
    std::vector<std::uint8_t> bytes(rowBytes * height);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 5) & 0xFF);
    return Picture::make(width, height, format, rowBytes, std::move(bytes), std::move(icc)).value();
}

std::vector<std::uint8_t> packed(const Picture& picture) {
    const std::size_t row = static_cast<std::size_t>(picture.width()) * picture.format().bytesPerPixel();
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < picture.height(); ++y) bytes.insert(bytes.end(), picture.row(y), picture.row(y) + row);
    return bytes;
}

}  // namespace

// Made over the picture's own rows where no other picture shares them (the rows are the same
// memory), else beside them with the shared rows untouched; the same bytes as toSRGB8 either way.
TEST(PictureConversion, OverItsOwnRowsTheSameBytesAsACopy) {
    const auto adobe = iccFile("a98.icc");
    ASSERT_FALSE(adobe.empty());
    struct Row {
        const char* name;
        PixelFormat format;
        bool profiled;
        Alpha alpha;
    };
    const Row rows[] = {
        {"8-bit RGB as it is", {ColorModel::rgb, Sample::uint8, Alpha::none}, false, Alpha::none},
        {"8-bit RGB through a profile", {ColorModel::rgb, Sample::uint8, Alpha::none}, true, Alpha::none},
        {"8-bit RGBA premultiplied", {ColorModel::rgb, Sample::uint8, Alpha::straight}, false, Alpha::premultiplied},
        {"8-bit RGBA made opaque", {ColorModel::rgb, Sample::uint8, Alpha::straight}, false, Alpha::none},
        {"16-bit RGBA premultiplied", {ColorModel::rgb, Sample::uint16, Alpha::straight}, false, Alpha::premultiplied},
        {"16-bit RGB through a profile", {ColorModel::rgb, Sample::uint16, Alpha::none}, true, Alpha::none},
        {"gray", {ColorModel::gray, Sample::uint8, Alpha::none}, false, Alpha::none},  // wider: made beside
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Tall enough for several bands of rows.
        const Picture original = ramp(1500, 2100, row.format, row.profiled ? adobe : std::vector<std::uint8_t>{});
        const std::vector<std::uint8_t> expected = packed(toSRGB8(original, row.alpha));

        Picture alone = ramp(1500, 2100, row.format, row.profiled ? adobe : std::vector<std::uint8_t>{});
        const std::uint8_t* rows = alone.row(0);
        const bool fits = row.format.bytesPerPixel() >= (row.alpha == Alpha::none ? 3 : 4);
        Picture converted = toSRGB8Over(std::move(alone), row.alpha);
        EXPECT_EQ(packed(converted), expected);
        EXPECT_EQ(converted.row(0) == rows, fits);
        EXPECT_TRUE(converted.icc().empty());

        // Shared, the rows are never written.
        const Picture shared = original;
        EXPECT_EQ(packed(toSRGB8Over(shared, row.alpha)), expected);
        EXPECT_EQ(packed(shared), packed(ramp(1500, 2100, row.format)));
    }
}

TEST(PictureConversion, OnWhiteAddsWhatAlphaLeavesUncovered) {
    for (const Sample sample : {Sample::uint8, Sample::uint16}) {
        Picture picture = ramp(1200, 1800, {ColorModel::rgb, sample, Alpha::straight});
        std::vector<std::uint8_t> expected = rgba8(picture, Alpha::premultiplied);
        for (std::size_t i = 0; i < expected.size() / 4; ++i)
            for (int c = 0; c < 3; ++c) expected[i * 3 + c] = static_cast<std::uint8_t>(std::min(255, expected[i * 4 + c] + 255 - expected[i * 4 + 3]));
        expected.resize(expected.size() / 4 * 3);
        const std::uint8_t* rows = picture.row(0);
        const Picture white = onWhiteOver(std::move(picture));
        EXPECT_EQ(white.format(), (PixelFormat{ColorModel::rgb, Sample::uint8, Alpha::none}));
        EXPECT_EQ(white.row(0), rows);
        EXPECT_EQ(packed(white), expected);
    }
}
