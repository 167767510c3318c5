/*
 * Checks the PlatformVision bitmap operations: resampling to other sizes at high and low
 * interpolation, drawing one bitmap over another with mirroring and a clip rectangle, and gray
 * conversion over black. Each pixel is four RGBA bytes in rgba, reached at index i*4 or through
 * pixel(x, y). Inputs are built with blank or the filled helper.
 */
#include "Platform/Vision/Bitmap.hpp"

#include <gtest/gtest.h>

using namespace PlatformVision;

namespace {

Bitmap filled(int width, int height, std::array<std::uint8_t, 4> colour) {
    Bitmap bitmap = Bitmap::blank(width, height);
    for (int i = 0; i < width * height; ++i) std::copy(colour.begin(), colour.end(), bitmap.rgba.begin() + i * 4);
    return bitmap;
}

}  // namespace

// A uniform picture must stay exactly uniform at every scale, so weights that do not sum to one,
// or rounding that drifts, fail here. 97 to 96 shrinks by barely one pixel, 300×200 to 100×67
// leaves a fractional row, and 5×7 collapses to 1×1.
TEST(Bitmap, ResamplingKeepsAUniformColourAtEverySize) {
    struct Row {
        const char* name;
        int fromWidth, fromHeight, toWidth, toHeight;
        Interpolation interpolation;
    };
    const Row rows[] = {
        {"shrink high", 97, 10, 96, 10, Interpolation::high},
        {"shrink by a third", 300, 200, 100, 67, Interpolation::high},
        {"enlarge high", 96, 48, 512, 256, Interpolation::high},
        {"stretch low", 13, 200, 48, 48, Interpolation::low},
        {"to one pixel", 5, 7, 1, 1, Interpolation::high},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bitmap result = resampled(filled(row.fromWidth, row.fromHeight, {200, 100, 50, 255}), row.toWidth,
                                  row.toHeight, row.interpolation);
        ASSERT_EQ(result.width, row.toWidth);
        ASSERT_EQ(result.height, row.toHeight);
        for (int i = 0; i < row.toWidth * row.toHeight; ++i) {
            ASSERT_EQ(result.rgba[i * 4], 200);
            ASSERT_EQ(result.rgba[i * 4 + 1], 100);
            ASSERT_EQ(result.rgba[i * 4 + 2], 50);
            ASSERT_EQ(result.rgba[i * 4 + 3], 255);
        }
    }
}

TEST(Bitmap, ShrinkingAveragesWhatATargetPixelCovers) {
    // Black and white columns: the high-quality shrink to one column is their mean, the low one a
    // pick of either.
    Bitmap stripes = Bitmap::blank(4, 2);
    // Even columns become opaque white. Odd columns keep zero colour and get only alpha 255, so
    // they are opaque black.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; x += 2) std::fill_n(stripes.pixel(x, y), 4, 255);
    for (int x = 1; x < 4; x += 2)
        for (int y = 0; y < 2; ++y) stripes.pixel(x, y)[3] = 255;
    Bitmap mean = resampled(stripes, 1, 1, Interpolation::high);
    // Equal halves of 0 and 255 average 127.5, hence 128 within 1.
    EXPECT_NEAR(mean.rgba[0], 128, 1);
    EXPECT_EQ(mean.rgba[3], 255);
    Bitmap pick = resampled(stripes, 1, 1, Interpolation::low);
    EXPECT_TRUE(pick.rgba[0] == 0 || pick.rgba[0] == 255);
}

TEST(Bitmap, DrawsMirroredCopiesOnlyInsideTheClip) {
    Bitmap strip = Bitmap::blank(3, 1);
    for (int x = 0; x < 3; ++x) {
        strip.pixel(x, 0)[0] = static_cast<std::uint8_t>(10 * (x + 1));
        strip.pixel(x, 0)[3] = 255;
    }
    struct Row {
        const char* name;
        int x;
        Mirror mirror;
        Rect clip;
        std::array<int, 5> red;  // the canvas row after drawing
    };
    // The narrow clip keeps only columns 0 and 1, so of the drawn columns 1 to 3 only column 1
    // changes, taking the mirrored strip's first value, 30. At x = -2 only the strip's third pixel
    // lands on the canvas, in column 0.
    const Row rows[] = {
        {"plain", 1, Mirror::none, {0, 0, 5, 1}, {0, 10, 20, 30, 0}},
        {"mirrored", 1, Mirror::leftRight, {0, 0, 5, 1}, {0, 30, 20, 10, 0}},
        {"clipped", 1, Mirror::leftRight, {0, 0, 2, 1}, {0, 30, 0, 0, 0}},
        {"hanging off the left", -2, Mirror::none, {0, 0, 5, 1}, {30, 0, 0, 0, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bitmap canvas = Bitmap::blank(5, 1);
        drawOver(canvas, strip, row.x, 0, row.mirror, row.clip);
        for (int x = 0; x < 5; ++x) EXPECT_EQ(canvas.pixel(x, 0)[0], row.red[x]) << "column " << x;
    }
}

TEST(Bitmap, GrayIsLuminanceOverBlack) {
    struct Row {
        const char* name;
        std::array<std::uint8_t, 4> colour;
        int gray;
    };
    const Row rows[] = {
        {"white", {255, 255, 255, 255}, 255},
        {"black", {0, 0, 0, 255}, 0},
        {"transparent", {0, 0, 0, 0}, 0},
        {"red", {255, 0, 0, 255}, 77},
        {"half-covered white", {128, 128, 128, 128}, 128},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // gray[3] is the fourth pixel of the 2×2 result. Half-covered white gives 128 rather than
        // 64, so colour bytes are taken as already multiplied by alpha.
        EXPECT_EQ(grayOver(filled(2, 2, row.colour)).gray[3], row.gray);
    }
}
