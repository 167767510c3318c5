/*
 * Tests for picture signatures. They check the content box that trims flat borders and the 20 × 20
 * grid of gray cells. They also check how a file's signature source follows orientation and stereo
 * eyes, and thumbnails decoded from bytes. The local helpers build one-byte-per-pixel gray buffers
 * in memory for the content box, while the other tests draw real files or bytes with the peer tool
 * and pass them through the decoders.
 */
#include "Analysis/Signature.hpp"

#include "Decoding/ImageDecoder.hpp"
#include "Operations/BatchOperations.hpp"
#include "TestSupport/AnalysisFixtures.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace AnalysisFixtures;
using namespace TestSupport;
using namespace VisionFixtures;
using Signature::Box;

namespace {

// Row-major buffer of width × height bytes, every one set to background; width is widened to
// size_t first so the product is taken in size_t.
std::vector<std::uint8_t> grayPicture(int width, int height, std::uint8_t background) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, background);
}

// Fills the half-open box, top up to but not including bottom and left up to but not including
// right, at index y × width + x; nothing is clipped, so the box must lie inside the picture.
void paint(std::vector<std::uint8_t>& gray, int width, Box box, std::uint8_t value) {
    for (int y = box.top; y < box.bottom; ++y)
        for (int x = box.left; x < box.right; ++x) gray[static_cast<std::size_t>(y) * width + x] = value;
}

// Integer mean of the bytes, summed into an int and truncated by the division; the callers pass
// 400-cell grids, so the size is never zero.
int meanOf(const std::vector<std::uint8_t>& bytes) {
    return static_cast<int>(std::accumulate(bytes.begin(), bytes.end(), 0) / static_cast<long>(bytes.size()));
}

}  // namespace

// The rows mean a uniform picture keeps its middle third: 96 / 3 = 32, so 32 to 64 on each axis. A
// 2-pixel band in a 90-pixel picture is not trimmed past 30 and 60. A 1-pixel dot in 5 × 5 gives a
// box under 4 wide, so the whole picture comes back. Dots at opposite corners leave nothing to
// trim.
TEST(Signature, TheContentBoxTrimsFlatBordersByAtMostAThird) {
    struct Row {
        const char* name;
        int width, height;
        std::vector<std::pair<Box, std::uint8_t>> painted;
        Box expected;
    };
    const Row rows[] = {
        {"uniform gray keeps its middle third", 96, 96, {}, {32, 32, 64, 64}},
        {"a 10 % mat is cut away", 100, 100, {{{10, 10, 90, 90}, 200}}, {10, 10, 90, 90}},
        {"a narrow band stops at the thirds", 90, 90, {{{44, 0, 46, 90}, 255}}, {30, 0, 60, 90}},
        {"a box thinner than 4 is the whole picture", 5, 5, {{{2, 2, 3, 3}, 255}}, {0, 0, 5, 5}},
        {"content at the corners keeps everything", 60, 30, {{{0, 0, 1, 1}, 255}, {{59, 29, 60, 30}, 255}},
         {0, 0, 60, 30}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row uses background 40, so only the painted boxes differ from the flat border.
        auto gray = grayPicture(row.width, row.height, 40);
        for (const auto& [box, value] : row.painted) paint(gray, row.width, box, value);
        EXPECT_EQ(Signature::contentBox(gray, row.width, row.height), row.expected);
    }
}

// A grid holds 400 cells; the uniform row shows mid gray (gray50) lands near 127.
TEST(Signature, GridsAreTwentyByTwentyGrayCells) {
    {
        SCOPED_TRACE("uniform gray");
        auto grid = Signature::grid(plainPicture(96, 96, "gray50"));
        ASSERT_TRUE(grid);
        ASSERT_EQ(grid->size(), 400u);
        for (auto cell : *grid) EXPECT_NEAR(cell, 127, 2);
    }
    {
        SCOPED_TRACE("black, and transparent that signs as black");
        // A fully transparent picture yields the same all-zero grid as a black one.
        EXPECT_EQ(*Signature::grid(plainPicture(30, 40, "black")), std::vector<std::uint8_t>(400, 0));
        EXPECT_EQ(*Signature::grid(plainPicture(30, 40, "none")), std::vector<std::uint8_t>(400, 0));
    }
    {
        SCOPED_TRACE("rows from the top: white above, black below");
        // Cell 0 is the top-left cell and cell 399 the bottom-right, so the grid runs in rows from
        // the top.
        auto grid = *Signature::grid(pictureOf(drawn(60, 60, "white", {"-fill", "black", "-draw", "rectangle 0,30 59,59"})));
        EXPECT_GT(grid[0], 200);
        EXPECT_LT(grid[399], 50);
    }
    {
        SCOPED_TRACE("a black mat does not change the signature much");
        auto plain = *Signature::grid(
            pictureOf(drawn(80, 80, "white", {"-fill", "navy", "-draw", "polygon 0,0 79,0 0,79"})));
        // The same triangle sits inside a 10-pixel black mat, a tenth of 100, which the content
        // box cuts away like the mat row above; the mean cell difference stays under 12.
        auto matted = *Signature::grid(pictureOf(drawn(100, 100, "black", {"-fill", "white", "-draw", "rectangle 10,10 89,89",
                                                                           "-fill", "navy", "-draw", "polygon 10,10 89,10 10,89"})));
        int difference = 0;
        for (int i = 0; i < 400; ++i) difference += std::abs(plain[i] - matted[i]);
        EXPECT_LT(difference / 400, 12);
    }
}

// A 300 × 200 file is scaled to 96 × 64 (200 × 96 / 300 = 64), keeping its aspect; the second
// argument is the orientation to apply.
TEST(Signature, SourcePicturesOfFiles) {
    TemporaryDirectory folder;
    ASSERT_TRUE(drawFile(folder / "halves.png", 300, 200, "white", {"-fill", "black", "-draw", "rectangle 0,100 299,199"}));
    writeBytes(folder / "notes.txt", {'n', 'o'});

    auto plain = BatchOperations::signatureSource(folder / "halves.png", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->blank);
    EXPECT_EQ(plain->picture.width(), 96);
    EXPECT_EQ(plain->picture.height(), 64);
    auto upright = *Signature::grid(plain->picture);
    EXPECT_GT(upright[0], 200);
    EXPECT_LT(upright[399], 50);

    // Turned half round: black on top now.
    auto turned = BatchOperations::signatureSource(folder / "halves.png", 3, std::nullopt, std::nullopt);
    ASSERT_TRUE(turned);
    auto turnedGrid = *Signature::grid(turned->picture);
    EXPECT_LT(turnedGrid[0], 50);
    EXPECT_GT(turnedGrid[399], 200);
    // A quarter turn stands the picture on its side.
    auto side = BatchOperations::signatureSource(folder / "halves.png", 6, std::nullopt, std::nullopt);
    ASSERT_TRUE(side);
    EXPECT_EQ(side->picture.width(), 64);
    EXPECT_EQ(side->picture.height(), 96);

    // A text file and a missing file both give no source.
    EXPECT_FALSE(BatchOperations::signatureSource(folder / "notes.txt", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(BatchOperations::signatureSource(folder / "missing.png", std::nullopt, std::nullopt, std::nullopt));
    // Half white and half black averages about 127, so the mean is above 100.
    EXPECT_GT(meanOf(upright), 100);
}

// The .jps copy has the same bytes as the .jpg, so only the extension makes the decoder treat it
// as a stereo pair.
TEST(Signature, AStereoPictureIsSignedByTheEyeThatDecodeShows) {
    TemporaryDirectory folder;
    // White on the left, black on the right; a ".jps" file shows one half of it as its eye.
    ASSERT_TRUE(drawFile(folder / "pair.jpg", 200, 100, "white", {"-fill", "black", "-draw", "rectangle 100,0 199,99"}));
    std::filesystem::copy_file(folder / "pair.jpg", folder / "pair.jps");

    for (std::optional<std::int64_t> orientation : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{6}}) {
        SCOPED_TRACE(orientation ? "turned" : "as stored");
        // The decoder at Signature::pictureEdge with the same orientation is the reference: the
        // signature source must match its size and grid, both as stored and turned.
        auto shown = ImageDecoder::decode(folder / "pair.jps", Signature::pictureEdge, orientation, std::nullopt);
        ASSERT_TRUE(shown);
        auto eye = BatchOperations::signatureSource(folder / "pair.jps", orientation, std::nullopt, std::nullopt);
        ASSERT_TRUE(eye);
        EXPECT_EQ(eye->picture.width(), shown->picture.width());
        EXPECT_EQ(eye->picture.height(), shown->picture.height());
        EXPECT_EQ(Signature::grid(eye->picture), Signature::grid(shown->picture));
    }

    // The same bytes without stereo are signed whole: both halves.
    auto whole = BatchOperations::signatureSource(folder / "pair.jpg", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->picture.width(), 96);
    EXPECT_EQ(whole->picture.height(), 48);
    auto eye = BatchOperations::signatureSource(folder / "pair.jps", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(eye);
    // One 100 × 100 half of the pair scales to 96 × 96, and being a single flat half its grid
    // differs from the two-tone whole.
    EXPECT_EQ(eye->picture.width(), 96);
    EXPECT_EQ(eye->picture.height(), 96);
    EXPECT_NE(Signature::grid(eye->picture), Signature::grid(whole->picture));
}

TEST(Signature, CatalogThumbnailBytes) {
    int status = 0;
    // ImageMagick writes a 200 × 100 white PNG to standard output, and status receives its exit
    // code.
    auto png = run({"convert", "-size", "200x100", "xc:white", "png:-"}, status);
    ASSERT_EQ(status, 0);
    auto picture = Signature::thumbnailImage(png);
    ASSERT_TRUE(picture);
    // Thumbnails also keep the aspect: 200 × 100 becomes 96 × 48; three arbitrary bytes decode to
    // nothing.
    EXPECT_EQ(picture->width(), 96);
    EXPECT_EQ(picture->height(), 48);
    EXPECT_FALSE(Signature::thumbnailImage(std::vector<std::uint8_t>{1, 2, 3}));
}
