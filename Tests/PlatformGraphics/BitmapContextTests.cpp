#include "Platform/Graphics/BitmapContext.hpp"

#include "TestSupport/ProcessMemory.hpp"
#include "TestSupport/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

using namespace PlatformGraphics;

namespace {

std::array<int, 4> pixelAt(const Bitmap& bitmap, int x, int yFromTop) {
    std::size_t at = (static_cast<std::size_t>(yFromTop) * static_cast<std::size_t>(bitmap.width) + static_cast<std::size_t>(x)) * 4;
    return {bitmap.pixels[at], bitmap.pixels[at + 1], bitmap.pixels[at + 2], bitmap.pixels[at + 3]};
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
    // A window holds no more than a context, but its canvas may be as large as any picture: what is
    // drawn lands on the canvas's pixels there, wherever they lie.
    EXPECT_FALSE(BitmapContext::window(40000, 10, {0, 0, BitmapContext::maxSide + 1, 10}));
    EXPECT_FALSE(BitmapContext::window(BitmapContext::maxCanvasSide + 1, 10, {0, 0, 10, 10}));
    EXPECT_FALSE(BitmapContext::measuring(10, BitmapContext::maxCanvasSide + 1));
    auto window = BitmapContext::window(40000, 30000, {39990, 29990, 10, 10});
    ASSERT_TRUE(window);
    window->fill({39995, 5, 1, 1}, {1, 0, 0, 1});  // y up: the window's sixth row from its bottom
    Bitmap bitmap = window->bitmap();
    EXPECT_EQ(pixelAt(bitmap, 5, 4)[0], 255);
    EXPECT_EQ(pixelAt(bitmap, 4, 4)[3], 0);
    auto measuring = BitmapContext::measuring(40000, 30000);
    ASSERT_TRUE(measuring);
    measuring->fill({39995, 5, 1, 1}, {1, 0, 0, 1});
    const auto ink = measuring->inkExtent();
    ASSERT_TRUE(ink);
    EXPECT_EQ((std::vector<int>{ink->x, ink->y, ink->width, ink->height}), (std::vector<int>{39995, 29994, 1, 1}));
}

// Flatness read in place: one colour everywhere, whatever the alpha; one pixel of another colour
// (the last, so that the whole canvas is read) is enough to break it.
TEST(BitmapContext, FlatnessAndTransformAreReadInPlace) {
    auto context = BitmapContext::create(30, 20);
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->isFlat());  // transparent black
    context->fill({0, 0, 30, 20}, {0.2, 0.4, 0.6, 1});
    EXPECT_TRUE(context->isFlat());
    context->fill({29, 0, 1, 1}, {0.2, 0.4, 0.61, 1});
    EXPECT_FALSE(context->isFlat());

    // The transform reaches the pixels, rows from the top: a flip to y downward, a doubling and
    // two moves give (x, y) -> (2x + 11, y + 4).
    ASSERT_TRUE(context->concatenate({2, 0, 0, -1, 5, 20}));
    ASSERT_TRUE(context->concatenate({1, 0, 0, 1, 3, 4}));
    const Matrix m = context->transform();
    EXPECT_EQ((std::array<double, 6>{m.a, m.b, m.c, m.d, m.tx, m.ty}), (std::array<double, 6>{2, 0, 0, 1, 11, 4}));
}

// An image drawn without interpolation asks only for the rows it samples; a sampled row it did not
// ask for would stay transparent and leave the white canvas showing through. Every row has its own
// opaque colour (blue 200), so every canvas pixel the image fully covers must carry one of them.
TEST(BitmapContext, ImagesDrawnSharpAskOnlyForTheRowsTheySample) {
    struct Case {
        const char* name;
        int canvasWidth, canvasHeight;
        Matrix page;  // concatenated before the image is drawn
        int imageHeight;
        Rect into;
        bool fewerRows;  // whether fewer rows than the image has must be asked for
    };
    const Case cases[] = {
        {"a tall image shrunk to a thumbnail", 8, 384, {1, 0, 0, 1, 0, 0}, 3000, {0, 0, 8, 384}, true},
        {"the same under a picture's y-down page", 8, 384, {1, 0, 0, -384.0 / 3000, 0, 384}, 3000, {0, 0, 8, 3000}, true},
        {"an odd scale at a fractional offset", 9, 101, {1, 0, 0, 1, 0, 0}, 1237, {0.3, 2.7, 8.1, 95.55}, true},
        {"an image larger than the canvas, cut off", 8, 50, {1, 0, 0, 1, 0, 0}, 999, {0, -60.25, 8, 170.5}, true},
        {"a picture frame scaled by a third", 8, 200, {1, 0, 0, -1.0 / 3, 0, 200}, 600, {0, 0, 8, 600}, false},
        {"a small image enlarged", 8, 100, {1, 0, 0, 1, 0, 0}, 7, {0, 0, 8, 100}, false},
        {"a mirrored placement", 8, 64, {1, 0, 0, -1, 0, 64}, 640, {0, 0, 8, 64}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = BitmapContext::create(c.canvasWidth, c.canvasHeight);
        ASSERT_TRUE(context);
        context->fill({0, 0, double(c.canvasWidth), double(c.canvasHeight)}, {1, 1, 1, 1});
        ASSERT_TRUE(context->concatenate(c.page));
        const Matrix toCanvas = context->transform();
        std::vector<bool> asked(static_cast<std::size_t>(c.imageHeight), false);
        const int width = 3;
        ASSERT_TRUE(context->drawImageRows(width, c.imageHeight, c.into, Interpolation::none, [&](int y, std::uint32_t* row) {
            asked[static_cast<std::size_t>(y)] = true;
            for (int x = 0; x < width; ++x) row[x] = 0xFF000000u | std::uint32_t(y & 0xFF) << 16 | std::uint32_t(y >> 8) << 8 | 200;
        }));
        const auto count = std::count(asked.begin(), asked.end(), true);
        if (c.fewerRows) EXPECT_LT(count, c.imageHeight);

        // The canvas rows and columns the image's rectangle covers whole (the canvas's y grows downward).
        const auto canvasY = [&](double y) { return c.canvasHeight - (toCanvas.d * y + toCanvas.ty); };
        const double y0 = canvasY(c.into.y), y1 = canvasY(c.into.y + c.into.height);
        const double x0 = toCanvas.a * c.into.x + toCanvas.tx, x1 = toCanvas.a * (c.into.x + c.into.width) + toCanvas.tx;
        const int firstRow = std::max(0, int(std::ceil(std::min(y0, y1))));
        const int lastRow = std::min(c.canvasHeight, int(std::floor(std::max(y0, y1))));
        const int firstColumn = std::max(0, int(std::ceil(std::min(x0, x1))));
        const int lastColumn = std::min(c.canvasWidth, int(std::floor(std::max(x0, x1))));
        ASSERT_LT(firstRow, lastRow);
        const Bitmap bitmap = context->bitmap();
        int covered = 0;
        for (int y = firstRow; y < lastRow; ++y) {
            for (int x = firstColumn; x < lastColumn; ++x, ++covered) {
                const auto pixel = pixelAt(bitmap, x, y);
                ASSERT_EQ(pixel[2], 200) << "canvas pixel " << x << "," << y;
                const int row = pixel[0] | pixel[1] << 8;
                ASSERT_LT(row, c.imageHeight);
                ASSERT_TRUE(asked[static_cast<std::size_t>(row)]);
            }
        }
        EXPECT_GT(covered, 0);
    }
}

// A star of 2,401 points whose edges cross one another, filled and stroked with a wide pen and
// with clips and blend modes in force, under a scale: drawn in bands with an interruption that never
// stops, it gives the very pixels of one call; an interruption that stops at once after the first
// band leaves the rest of the canvas as it was.
TEST(BitmapContext, CostlyShapesAreDrawnInBandsThatTheInterruptionCuts) {
    struct Case {
        const char* name;
        bool stroke;
        BlendMode mode;
        bool clip;
    };
    const Case cases[] = {
        {"fill", false, BlendMode::normal, false},
        {"wide stroke", true, BlendMode::normal, false},
        {"fill inverting", false, BlendMode::difference, false},
        {"stroke over a clip", true, BlendMode::darken, true},
        {"fill clearing what it leaves", false, BlendMode::destinationAtop, true},
    };
    const auto draw = [](const Case& shape, std::function<bool(double)> stop, bool* cut) {
        auto context = BitmapContext::create(240, 240);
        context->fill({0, 0, 240, 240}, {1, 1, 0.5});
        context->concatenate({0.6, 0, 0, 0.6, 0, 0});
        context->setInterruption(std::move(stop));
        if (shape.clip) {
            context->beginPath();
            context->addEllipse({20, 30, 360, 300});
            context->clipToPath(FillRule::winding);
        }
        context->setBlendMode(shape.mode);
        context->beginPath();
        for (int i = 0; i < 2401; ++i) {
            const double angle = i * M_PI * (1 - 1.0 / 97);
            context->lineTo(200 + 190 * std::cos(angle), 200 + 190 * std::sin(angle));
        }
        context->closePath();
        if (shape.stroke) context->strokePath(Color{0.1, 0.3, 0.7}, 9, LineCap::square);
        else context->fillPath(Color{0.1, 0.3, 0.7}, FillRule::winding);
        if (cut) *cut = context->interrupted();
        return context->bitmap();
    };
    for (const Case& shape : cases) {
        SCOPED_TRACE(shape.name);
        bool cut = true;
        int asked = 0;
        const Bitmap whole = draw(shape, nullptr, nullptr);
        EXPECT_EQ(draw(shape, [&](double) { return ++asked < 0; }, &cut).pixels, whole.pixels);
        EXPECT_FALSE(cut);
        EXPECT_GT(asked, 1);
        asked = 0;
        const Bitmap stopped = draw(shape, [&](double) { return ++asked > 1; }, &cut);
        EXPECT_TRUE(cut);
        EXPECT_EQ(asked, 2);
        EXPECT_NE(stopped.pixels, whole.pixels);
        EXPECT_EQ(pixelAt(stopped, 120, 230), (std::array<int, 4>{255, 255, 128, 255}));
    }
}

// A picture drawn on a measuring context leaves the ink of its rectangle there and nothing of its
// pixels: its rows are never asked for, and letting go of it afterwards copies none of them (the
// drawing library's recording kept a copy of a picture drawn into it, made in full when the picture
// went).
TEST(BitmapContext, APictureMeasuredKeepsNothingOfItsPixels) {
    if (TestSupport::addressSanitized) GTEST_SKIP() << "the sanitizer keeps freed memory resident";
    constexpr int side = 4096;  // 64 MiB of pixels
    auto image = Image::make(side, side, [](int, std::uint32_t* row) { std::fill(row, row + side, 0xff336699u); });
    ASSERT_TRUE(image);
    std::optional<PixelRect> ink, rowsInk;
    int rowsAsked = 0;
    {
        auto measuring = BitmapContext::measuring(3 * side, 2 * side);
        ASSERT_TRUE(measuring);
        ASSERT_TRUE(measuring->drawImage(*image, {100, 200, side, side}, Interpolation::good));
        ink = measuring->inkExtent();
        auto rows = BitmapContext::measuring(3 * side, 2 * side);
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->drawImageRows(side, side, {side, 0, side / 2, side / 2}, Interpolation::none,
                                        [&](int, std::uint32_t*) { ++rowsAsked; }));
        rowsInk = rows->inkExtent();
    }
    ASSERT_TRUE(ink && rowsInk);
    // y up: the rectangle's top lies side + 200 above the bottom of a canvas 2 * side tall.
    EXPECT_EQ((std::vector<int>{ink->x, ink->y, ink->width, ink->height}),
              (std::vector<int>{100, side - 200, side, side}));
    EXPECT_EQ((std::vector<int>{rowsInk->x, rowsInk->y, rowsInk->width, rowsInk->height}),
              (std::vector<int>{side, side + side / 2, side / 2, side / 2}));
    EXPECT_EQ(rowsAsked, 0);
    const std::size_t growth = TestSupport::peakGrowth([&] { image.reset(); });
    EXPECT_LT(growth, std::size_t{8} << 20) << "bytes made as the picture went";
}
