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
