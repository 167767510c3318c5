/*
 * Draws contact sheets from previews whose thumbnails are solid-colour pictures, then checks the
 * sheet by sampling pixels. The helpers read the bitmap as four bytes a pixel and compare colours
 * within a tolerance. bandHasInk scans a rectangle for anything other than the sheet's ground
 * colour. The tests cover the clamping of requested sides, the grid's cell geometry at 800 by 600,
 * thumbnails that fail or run past the shared budget, the empty-sheet note, clipping of a long
 * name, and PNG encoding.
 */
#include "Platform/Graphics/BitmapContext.hpp"
#include "TestSupport/CatalogPreviewFixtures.hpp"
#include "CatalogPreview/ContactSheet.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Support/ProcessorTime.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace CatalogPreviewFixtures;

namespace {

// Channels are ints so a difference can go negative before std::abs. near holds only when every
// channel is within the tolerance, 3 by default.
struct Pixel {
    int red, green, blue;
    bool near(const Pixel& other, int tolerance = 3) const {
        return std::abs(red - other.red) <= tolerance && std::abs(green - other.green) <= tolerance && std::abs(blue - other.blue) <= tolerance;
    }
};

// A pixel of the sheet, counted from its top-left corner.
Pixel pixelAt(const PlatformGraphics::Bitmap& sheet, double x, double y) {
    // Rows lie exactly width pixels apart with no padding, and fractional coordinates are cut
    // toward zero: (2.9, 1) on an 800-wide sheet reads from byte (1 * 800 + 2) * 4 = 3208.
    std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(sheet.width) + static_cast<std::size_t>(x)) * 4;
    return {sheet.pixels[at], sheet.pixels[at + 1], sheet.pixels[at + 2]};
}

// The sheet's background colour, matched both by pixel checks and by bandHasInk.
const Pixel ground{242, 242, 244};

Pixel colourOf(int i) {
    // Each index gets its own colour, and every channel stays within 0..255 for the 24 indices
    // used: i = 7 gives (96, 158, 3), the blue being 259 % 256.
    return {40 + 8 * i, 200 - 6 * i, (i * 37) % 256};
}

CatalogPreview previewWith(int count, int width, int height) {
    // The name and counts are fixed so the header text is the same in every test. Thumbnail i has
    // id "t" + i and is a solid PNG in colourOf(i); a count of 0 gives no thumbnails.
    CatalogPreview preview{"Trip", 1234, 5, {}, {}};
    for (int i = 0; i < count; ++i) {
        Pixel colour = colourOf(i);
        preview.thumbIds.push_back("t" + std::to_string(i));
        preview.thumbnails.push_back(solidPNG(width, height, static_cast<std::uint8_t>(colour.red), static_cast<std::uint8_t>(colour.green),
                                              static_cast<std::uint8_t>(colour.blue)));
    }
    return preview;
}

bool bandHasInk(const PlatformGraphics::Bitmap& sheet, int top, int bottom, int left, int right) {
    // The bounds are half-open, rows top..bottom-1 and columns left..right-1. The scan stops at
    // the first pixel more than 8 from ground on any channel, a looser tolerance than near's
    // default.
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (!pixelAt(sheet, x, y).near(ground, 8)) return true;
    return false;
}

}  // namespace

TEST(ContactSheet, ClampsRequestedSides) {
    struct Row {
        std::int64_t value;
        int expected;
    } rows[] = {{0, 800}, {-5, 800}, {10, 64}, {64, 64}, {65, 65}, {4096, 4096}, {5000, 4096}, {INT64_MAX, 4096}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(ContactSheet::clamped(row.value, 800), row.expected);
    }
}

TEST(ContactSheet, FifteenOfTwentyFourThumbnailsFitAt800By600) {
    // Only 15 of the 24 thumbnails fit: five columns of 142.4-pixel cells 10 apart span 24 + 5 *
    // 142.4 + 4 * 10 = 776. Three rows starting at y 83 end near 530, and a fourth would reach
    // past 600.
    auto preview = previewWith(24, 64, 32);
    // The undecodable thumbnail leaves its cell empty, and those after it keep their own cells
    // rather than moving up.
    preview.thumbnails[7] = bytes("not a picture");
    auto sheet = ContactSheet::draw(preview, 800, 600);
    ASSERT_TRUE(sheet);
    ASSERT_EQ(sheet->width, 800);
    ASSERT_EQ(sheet->height, 600);
    const double side = 142.4, pitch = 152.4;
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        // Cell i lies in column i % 5 and row i / 5. For i = 7 the centre is x = 24 + 2 * 152.4 +
        // 71.2 ≈ 400 and y = 83 + 152.4 + 71.2 = 306.6.
        double centreX = 24 + pitch * (i % 5) + side / 2;
        double centreY = 83 + pitch * (i / 5) + side / 2;
        Pixel expected = i == 7 ? ground : colourOf(i);
        EXPECT_TRUE(pixelAt(*sheet, centreX, centreY).near(expected));
        // The thumbnails are twice as wide as high: above them the cell shows the ground.
        EXPECT_TRUE(pixelAt(*sheet, centreX, centreY - side / 4 - 4).near(ground));
    }
    // No fourth row.
    EXPECT_FALSE(bandHasInk(*sheet, 83 + static_cast<int>(3 * pitch), 600, 0, 800));
    // The title and the counts are there.
    EXPECT_TRUE(bandHasInk(*sheet, 25, 47, 24, 200));
    // Title ink must lie in rows 25 to 46 and the counts line in rows 55 to 67, both between x 24
    // and 200.
    EXPECT_TRUE(bandHasInk(*sheet, 55, 68, 24, 200));
}

// Thumbnails are decoded on several threads, those in WebP there and those in PNG by the general
// road afterwards: each still lands in its own cell.
TEST(ContactSheet, ThumbnailsOfEveryRoadLandInTheirCells) {
    // Even indices 0, 2, ..., 14 are swapped for WebP pictures of the same colour, and the odd
    // ones stay PNG, so both decoding paths must keep thumbnail order.
    auto preview = previewWith(15, 64, 32);
    for (int i = 0; i < 15; i += 2) {
        Pixel colour = colourOf(i);
        preview.thumbnails[static_cast<std::size_t>(i)] =
            solidWebP(64, 32, {static_cast<std::uint8_t>(colour.red), static_cast<std::uint8_t>(colour.green), static_cast<std::uint8_t>(colour.blue), 255});
    }
    auto sheet = ContactSheet::draw(preview, 800, 600);
    ASSERT_TRUE(sheet);
    const double side = 142.4, pitch = 152.4;
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(pixelAt(*sheet, 24 + pitch * (i % 5) + side / 2, 83 + pitch * (i / 5) + side / 2).near(colourOf(i)));
    }
}

// The sheet's thumbnails share one budget: one whose header shows more than its cell or its share
// can hold is left out as a damaged one is, and the others are drawn as ever.
TEST(ContactSheet, AThumbnailPastTheBudgetIsLeftOutAsADamagedOneIs) {
    // The odd thumbnails differ between the two previews, a costly GIF in one and bytes that are
    // no picture in the other; the even ones are identical.
    auto hostile = previewWith(24, 64, 32);
    auto damaged = hostile;
    for (std::size_t i = 1; i < hostile.thumbnails.size(); i += 2) {
        hostile.thumbnails[i] = gif(24, 16, 6155, 4096);  // built whole, it took over 3 s
        damaged.thumbnails[i] = bytes("not a picture");
    }
    const auto start = ProcessorTime::thisProcess();
    auto drawn = ContactSheet::drawPNG(hostile, 800, 600);
    EXPECT_LT(ProcessorTime::thisProcess() - start, std::chrono::seconds(5));
    ASSERT_TRUE(drawn);
    // The encoded sheets must match byte for byte, so a thumbnail cut off by the budget leaves
    // exactly the trace an undecodable one does.
    EXPECT_EQ(*drawn, ContactSheet::drawPNG(damaged, 800, 600));
}

TEST(ContactSheet, TwoThumbnailsShareOneRow) {
    // With two thumbnails each column is (752 - 10) / 2 = 371 wide: cell 0 spans x 24..395, the
    // gap 395..405, cell 1 405..776. Square thumbnails fill their cells, so y 83 + 374 is below
    // the row.
    auto sheet = ContactSheet::draw(previewWith(2, 40, 40), 800, 600);
    ASSERT_TRUE(sheet);
    // Two columns of 371 with a gap of 10.
    EXPECT_TRUE(pixelAt(*sheet, 24 + 2, 83 + 2).near(colourOf(0)));
    EXPECT_TRUE(pixelAt(*sheet, 24 + 369, 83 + 369).near(colourOf(0)));
    EXPECT_TRUE(pixelAt(*sheet, 24 + 375, 83 + 100).near(ground));
    EXPECT_TRUE(pixelAt(*sheet, 24 + 383, 83 + 100).near(colourOf(1)));
    EXPECT_TRUE(pixelAt(*sheet, 24 + 750, 83 + 369).near(colourOf(1)));
    EXPECT_TRUE(pixelAt(*sheet, 24 + 100, 83 + 374).near(ground));
}

TEST(ContactSheet, WithoutThumbnailsTheNoteIsDrawn) {
    // With no thumbnails a note is drawn in rows 92 to 105, and nothing lies below row 110.
    auto empty = ContactSheet::draw(previewWith(0, 1, 1), 800, 600);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(bandHasInk(*empty, 92, 106, 24, 400));
    EXPECT_FALSE(bandHasInk(*empty, 110, 600, 0, 800));

    // The smallest sheet has no room for a grid but still draws.
    auto tiny = ContactSheet::draw(previewWith(3, 8, 8), 64, 64);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->width, 64);
}

TEST(ContactSheet, ALongNameIsCutToTheMargins) {
    // Three hundred W's run far past a 400-pixel sheet. Ink may reach x 375, but nothing may be
    // drawn from x 377 on in any row, which keeps a 24-pixel right margin.
    auto preview = previewWith(0, 1, 1);
    preview.name = std::string(300, 'W');
    auto sheet = ContactSheet::draw(preview, 400, 300);
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(bandHasInk(*sheet, 20, 50, 24, 376));
    EXPECT_FALSE(bandHasInk(*sheet, 0, 300, 377, 400));
}

TEST(ContactSheet, EncodesAsPNG) {
    auto sheet = ContactSheet::draw(previewWith(4, 20, 20), 300, 200);
    ASSERT_TRUE(sheet);
    // The sheet is encoded, then decoded again to check its type and size.
    auto png = ContactSheet::png(*sheet);
    ASSERT_TRUE(png);
    auto source = PlatformImage::PictureSource::fromBytes(*png);
    ASSERT_TRUE(source.ok());
    EXPECT_EQ(source->type(), "public.png");
    auto picture = source->thumbnail(0, {});
    ASSERT_TRUE(picture.ok());
    ASSERT_EQ(picture->width(), 300);
    ASSERT_EQ(picture->height(), 200);
    auto pixels = PlatformImage::rgba8(*picture, PlatformImage::Alpha::premultiplied);
    // The first pixel, read premultiplied, is the ground colour with alpha 255, so the sheet's
    // corner is opaque.
    EXPECT_EQ(std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + 4), (std::vector<std::uint8_t>{242, 242, 244, 255}));
}
