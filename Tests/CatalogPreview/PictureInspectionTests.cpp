// Telling pictures that drew nothing or one flat colour from pictures that show something.
#include "CatalogPreview/PictureInspection.hpp"

#include <gtest/gtest.h>

namespace {

using namespace PlatformImage;

// Repeats one pixel's bytes width × height times with rows packed at width × pixel.size() bytes,
// so 400 × 300 RGBA with a 4-byte pixel gives a 1600-byte stride and 480,000 bytes; value() relies
// on make accepting these sizes.
Picture filled(int width, int height, PixelFormat format, std::vector<std::uint8_t> pixel) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < width * height; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return Picture::make(width, height, format, static_cast<std::size_t>(width) * pixel.size(), bytes).value();
}

TEST(PictureInspection, TellsBlankFlatAndDrawnPictures) {
    const PixelFormat rgba{ColorModel::rgb, Sample::uint8, Alpha::straight};
    const PixelFormat rgb{ColorModel::rgb, Sample::uint8, Alpha::none};
    struct Row {
        const char* name;
        Picture picture;
        bool drewAnything, flat;
    };
    Picture gradient = filled(300, 200, rgb, {0, 0, 0});
    {
        std::vector<std::uint8_t> bytes(gradient.pixels().begin(), gradient.pixels().end());
        // Byte i gets (i / 3) % 251, so each pixel's three channels match: pixel 250 is (250, 250,
        // 250) and pixel 251 wraps back to black.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 3 % 251);
        gradient = Picture::make(300, 200, rgb, 900, bytes).value();
    }
    // One odd pixel that the reduced copy does not sample: only the full look finds it.
    Picture speck = filled(1000, 10, rgb, {9, 9, 9});
    {
        std::vector<std::uint8_t> bytes(speck.pixels().begin(), speck.pixels().end());
        // With a 3000-byte stride, byte 15000 is the red channel of the first pixel on row 5,
        // turned to 200 among pixels of 9.
        bytes[5 * 1000 * 3] = 200;
        speck = Picture::make(1000, 10, rgb, 3000, bytes).value();
    }
    // The transparent picture has an opaque-looking colour but alpha 0, so it counts as drawing
    // nothing while still being flat.
    const Row rows[] = {
        {"fully transparent", filled(400, 300, rgba, {255, 0, 0, 0}), false, true},
        {"one opaque colour", filled(400, 300, rgb, {10, 20, 30}), true, true},
        {"16-bit gray, flat", filled(20, 20, {ColorModel::gray, Sample::uint16, Alpha::none}, {0, 128}), true, true},
        {"a gradient", gradient, true, false},
        {"a speck beyond the glance", speck, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto verdict = PictureInspection::inspect(row.picture);
        EXPECT_EQ(verdict.drewAnything, row.drewAnything);
        EXPECT_EQ(verdict.flat, row.flat);
        // showsSomething must agree with inspect: true only for a picture that drew something and
        // is not one flat colour.
        EXPECT_EQ(PictureInspection::showsSomething(row.picture), row.drewAnything && !row.flat);
    }
}

}  // namespace
