/*
 * Tests the feature-print path: FeaturePrint::downsample brings a bitmap to at most 96 pixels on
 * its long side, normalize centres it on a 512 x 512 canvas between mirrored bars, and generate
 * produces prints whose distance tells scaled copies from other pictures. The last test drives
 * BatchOperations::analyzeItem, which takes each item from its file path or, when a catalog
 * thumbnail reference and fetched bytes exist, from those bytes, and reports keywords, a print and
 * its size, or an error. The helpers draw synthetic bitmaps whose rows are all distinct, so that
 * mirror positions can be checked by plain row equality.
 */
#include "Analysis/FeaturePrint.hpp"

#include "Operations/BatchOperations.hpp"
#include "TestSupport/AnalysisFixtures.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/VisionFixtures.hpp"
#include "Platform/Vision/ImageFeaturePrint.hpp"
#include "Support/Base64.hpp"

#include <gtest/gtest.h>

using namespace AnalysisFixtures;
using namespace TestSupport;
using namespace VisionFixtures;
using PlatformVision::Bitmap;
using BatchOperations::analyzeItem;

namespace {

// A picture whose every row differs from its neighbours: rows are told apart by their red.
Bitmap rowRamp(int width, int height) {
    // Starts from Bitmap::blank, so the blue channel keeps whatever blank gives; only red, green
    // and alpha are written.
    Bitmap bitmap = Bitmap::blank(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* p = bitmap.pixel(x, y);
            // Red rises from 0 on the first row to 255 on the last; max(1, ...) keeps a one-row
            // bitmap from dividing by zero. With height 10, row 9 gets 255 * 9 / 9 = 255.
            p[0] = static_cast<std::uint8_t>(255 * y / std::max(1, height - 1));
            p[1] = static_cast<std::uint8_t>(255 * x / std::max(1, width - 1));
            // Every pixel is opaque, so any transparent canvas pixel must come from outside the
            // picture and its bars.
            p[3] = 255;
        }
    return bitmap;
}

bool rowsEqual(const Bitmap& canvas, int a, int b) {
    // Compares width * 4 bytes, one RGBA row, of row a against row b.
    return std::equal(canvas.pixel(0, a), canvas.pixel(0, a) + canvas.width * 4, canvas.pixel(0, b));
}

// True when every pixel in columns [from, to) has alpha 0, which marks canvas rows that neither
// the picture nor a bar covers.
bool rowTransparent(const Bitmap& canvas, int row, int from, int to) {
    for (int x = from; x < to; ++x)
        if (canvas.pixel(x, row)[3] != 0) return false;
    return true;
}

// Sky, a ground band from 60% of the height down, and a red block, all placed in proportion to the
// size, so copies drawn at different sizes show the same picture. At 960 x 720, at(0, 0.6) gives
// "0,432".
Bitmap scene(int width, int height) {
    auto at = [&](double fx, double fy) {
        return std::to_string(static_cast<int>(fx * width)) + "," + std::to_string(static_cast<int>(fy * height));
    };
    return drawn(width, height, "skyblue",
                 {"-fill", "forestgreen", "-draw", "rectangle " + at(0, 0.6) + " " + at(1, 1), "-fill", "firebrick",
                  "-draw", "rectangle " + at(0.2, 0.35) + " " + at(0.4, 0.7)});
}

}  // namespace

TEST(FeaturePrint, DownsamplesToNinetySixOnTheLongSide) {
    struct Row {
        int width, height, toWidth, toHeight;
    };
    // 50 x 50 is already small and stays. 960 x 480 is scaled by 96 / 960 to 96 x 48. 97 x 10
    // gives 10 * 96 / 97 = 9.9, kept as 10. 10 x 4000 gives 0.24 across, which is held at 1.
    const Row rows[] = {{50, 50, 50, 50}, {960, 480, 96, 48}, {97, 10, 96, 10}, {10, 4000, 1, 96}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        auto small = FeaturePrint::downsample(Bitmap::blank(row.width, row.height));
        ASSERT_TRUE(small);
        EXPECT_EQ(small->width, row.toWidth);
        EXPECT_EQ(small->height, row.toHeight);
    }
    // An empty bitmap yields no result rather than a zero-sized one.
    EXPECT_FALSE(FeaturePrint::downsample(Bitmap{}));
}

TEST(FeaturePrint, TheCanvasCentresThePictureBetweenMirroredBars) {
    {
        SCOPED_TRACE("50 x 50 fills the canvas");
        // A square picture is scaled to the whole canvas, so neither its first nor its last row is
        // transparent.
        auto canvas = *FeaturePrint::normalize(rowRamp(50, 50));
        EXPECT_FALSE(rowTransparent(canvas, 0, 0, 512));
        EXPECT_FALSE(rowTransparent(canvas, 511, 0, 512));
    }
    {
        // 960 x 480 scales to 512 x 256 and sits at (512 - 256) / 2 = 128. Bar row 127 - k mirrors
        // picture row 128 + k, so with k = 127 row 0 matches row 255.
        SCOPED_TRACE("960 x 480: 512 x 256 at row 128, bars of 128 rows");
        auto canvas = *FeaturePrint::normalize(rowRamp(960, 480));
        EXPECT_TRUE(rowsEqual(canvas, 127, 128));  // mirrored about the picture's top edge
        EXPECT_TRUE(rowsEqual(canvas, 0, 255));
        EXPECT_TRUE(rowsEqual(canvas, 384, 383));  // and about its bottom edge
        EXPECT_TRUE(rowsEqual(canvas, 511, 256));
        // Two rows inside the picture differ, which shows the ramp really tells rows apart.
        EXPECT_FALSE(rowsEqual(canvas, 130, 380));
    }
    {
        // 10 * 512 / 97 = 52.8 rounds to 53 rows, placed at row 230. Each mirror reaches back only
        // one picture height: 229 - 52 = 177 mirrors row 282, and row 176 stays transparent.
        // Below, 283 + 52 = 335 mirrors row 230 and row 336 is transparent.
        SCOPED_TRACE("97 x 10: 512 x 53 at row 230, bars of 230 and 229 rows");
        auto canvas = *FeaturePrint::normalize(rowRamp(97, 10));
        EXPECT_TRUE(rowsEqual(canvas, 229, 230));
        EXPECT_TRUE(rowsEqual(canvas, 177, 282));
        EXPECT_TRUE(rowTransparent(canvas, 176, 0, 512));
        EXPECT_TRUE(rowsEqual(canvas, 283, 282));
        EXPECT_TRUE(rowsEqual(canvas, 335, 230));
        EXPECT_TRUE(rowTransparent(canvas, 336, 0, 512));
        EXPECT_FALSE(rowTransparent(canvas, 230, 0, 512));
    }
    {
        SCOPED_TRACE("a tall picture gets bars left and right");
        // 48 x 96 scales to 256 x 512 at column (512 - 256) / 2 = 128, so column 127 - k mirrors
        // column 128 + k and column 0 matches column 255.
        auto canvas = *FeaturePrint::normalize(rowRamp(48, 96));
        // 256 x 512 at column 128; column 127 mirrors column 128.
        for (int y : {0, 300, 511}) {
            EXPECT_TRUE(std::equal(canvas.pixel(127, y), canvas.pixel(127, y) + 4, canvas.pixel(128, y)));
            EXPECT_TRUE(std::equal(canvas.pixel(0, y), canvas.pixel(0, y) + 4, canvas.pixel(255, y)));
        }
    }
}

TEST(FeaturePrint, PrintsOfScaledCopiesAreNearAndOfOtherPicturesFar) {
    // sourceEdge records the long side of the picture the print was made from, 960 here.
    auto large = FeaturePrint::generate(pictureOf(scene(960, 720)));
    auto small = FeaturePrint::generate(pictureOf(scene(240, 180)));
    auto other = FeaturePrint::generate(pictureOf(drawn(400, 300, "white", largeText("QUIET", 120, 10, 200))));
    ASSERT_TRUE(large.print && small.print && other.print);
    EXPECT_EQ(large.print->sourceEdge, 960);
    EXPECT_EQ(small.print->sourceEdge, 240);
    EXPECT_EQ(large.print->data.size(), PlatformVision::featurePrintBytes);
    // Scaled copies of one scene must lie within 0.1 of each other, and a text picture must lie
    // more than 0.6 away.
    double near = *PlatformVision::featurePrintDistance(large.print->data, small.print->data);
    double far = *PlatformVision::featurePrintDistance(large.print->data, other.print->data);
    EXPECT_LT(near, 0.1);
    EXPECT_GT(far, 0.6);
}

TEST(FeaturePrint, AnalysisItemsFromFilesAndCatalogBytes) {
    TemporaryDirectory folder;
    ASSERT_TRUE(drawFile(folder / "scene.png", 120, 80, "orange"));
    writeBytes(folder / "notes.txt", {'h', 'e', 'l', 'l', 'o'});
    std::vector<std::uint8_t> png;
    {
        int status = 0;
        // This run overload returns convert's standard output, here a PNG written to "png:-", and
        // reports the exit status through status.
        png = run({"convert", "-size", "64x32", "xc:navy", "png:-"}, status);
        ASSERT_EQ(status, 0);
    }
    AnalyzeRequest request;
    // Paths, thumbnail references and fetched bytes line up by index. Item 3 has a reference and
    // fetched bytes, so its "ignored" path is not read. Item 4 has a reference but no bytes. Item
    // 5 repeats item 0 and is not analysed here.
    request.paths = {(folder / "scene.png").string(), (folder / "missing.png").string(), (folder / "notes.txt").string(),
                     "ignored", "ignored", (folder / "scene.png").string()};
    request.thumbs = std::vector<std::optional<ThumbRef>>{std::nullopt, std::nullopt, std::nullopt,
                                                          ThumbRef{"c.qlry", "1"}, ThumbRef{"c.qlry", "2"},
                                                          std::nullopt};
    std::vector<std::optional<std::vector<std::uint8_t>>> fetched{std::nullopt, std::nullopt, std::nullopt, png,
                                                                  std::nullopt, std::nullopt};

    auto file = analyzeItem(0, request, fetched);
    EXPECT_FALSE(file.error);
    ASSERT_TRUE(file.keywords);
    EXPECT_EQ(file.keywords->colors.front(), "orange");
    // featurePrintSize is the long edge of the 120 x 80 picture.
    EXPECT_EQ(file.featurePrintSize, 120);
    EXPECT_EQ(Base64::decode(*file.featurePrint)->size(), PlatformVision::featurePrintBytes);
    EXPECT_FALSE(file.featurePrintReason);

    auto missing = analyzeItem(1, request, fetched);
    // A path that can't be opened reports the system error text together with its errno.
    EXPECT_EQ(missing.error, "the thumbnail could not be read: No such file or directory [POSIX 2]");
    EXPECT_FALSE(missing.keywords);

    auto notPicture = analyzeItem(2, request, fetched);
    EXPECT_EQ(notPicture.error, "the thumbnail bytes did not decode");
    // Bytes that don't decode leave every output empty, not just the keywords.
    EXPECT_FALSE(notPicture.keywords || notPicture.featurePrint || notPicture.featurePrintReason);

    auto catalog = analyzeItem(3, request, fetched);
    EXPECT_FALSE(catalog.error);
    // The catalog bytes are the 64 x 32 navy PNG, so its long edge is 64 and its first colour
    // keyword is "blue".
    EXPECT_EQ(catalog.featurePrintSize, 64);
    EXPECT_EQ(catalog.keywords->colors.front(), "blue");

    auto notInCatalog = analyzeItem(4, request, fetched);
    // A thumbnail reference with no fetched bytes is an error, even though item 4 also has a path.
    EXPECT_EQ(notInCatalog.error, "the thumbnail is not in the catalog");
    EXPECT_FALSE(notInCatalog.keywords);

    // Without fetched bytes every item comes from its path.
    EXPECT_EQ(analyzeItem(3, request, std::nullopt).error,
              "the thumbnail could not be read: No such file or directory [POSIX 2]");
}
