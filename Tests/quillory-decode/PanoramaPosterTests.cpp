/*
 * Tests the panorama poster path: Pixels sampling, PanoramaPoster's view clamping, sizing and cube
 * texels, VideoSphere's geometry for equirectangular, cube-map and GoPro MAX layouts, and
 * GoProMax's reading of its stacked strips. Most checks use an equirectangular test card of 8 × 4
 * coloured cells, aim views at cell centres and expect the poster's centre pixel to show that
 * cell. The SphericalMovies fixture builds movies from the same card with ffmpeg once per suite
 * and skips when ffmpeg is absent. Its tests decode real frames, pose them from leveling rows, and
 * export a flat frame whose photo-sphere XMP tags exiftool reads back.
 */
#include "Decoding/GoProMax.hpp"
#include "Decoding/MovieDecoder.hpp"
#include "Decoding/PanoramaPoster.hpp"
#include "Decoding/VideoSphere.hpp"
#include "Platform/Image/PictureDestination.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <numbers>
#include <unistd.h>

namespace {

using PanoramaPoster::Colour;
using PanoramaPoster::Pixels;
using Folder = TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::run;

// The test card: an equirectangular picture of 8 x 4 cells, each 45 degrees of longitude and of
// latitude, each of its own colour.
constexpr int cardWidth = 256, cardHeight = 128;

// Every cell has its own colour. Red steps 32 per column (16 to 240) and green 64 per row (32 to
// 224). Blue alternates 220 and 40 like a checkerboard, so any neighbouring cell differs in blue
// too.
Colour cellColour(int column, int row) {
    return {static_cast<std::uint8_t>(32 * column + 16), static_cast<std::uint8_t>(64 * row + 32),
            static_cast<std::uint8_t>((column + row) % 2 ? 220 : 40)};
}

// The colour the card shows at a longitude and latitude in degrees.
Colour cardColour(double longitude, double latitude) {
    // Longitude −180 maps to column 0 and each 45 degrees adds one; the clamps put longitude 180
    // and latitude −90 in the last column and row. For example, longitude 22.5 and latitude 22.5
    // give column floor(202.5 / 45) = 4 and row floor(67.5 / 45) = 1.
    const int column = std::clamp(static_cast<int>(std::floor((longitude + 180) / 45)), 0, 7);
    const int row = std::clamp(static_cast<int>(std::floor((90 - latitude) / 45)), 0, 3);
    return cellColour(column, row);
}

// 256 × 128 RGB with 32 × 32 pixels per cell and rows packed at 768 bytes.
PlatformImage::Picture card() {
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < cardHeight; ++y)
        for (int x = 0; x < cardWidth; ++x) {
            const Colour c = cellColour(x / 32, y / 32);
            pixels.insert(pixels.end(), {c.red, c.green, c.blue});
        }
    return PlatformImage::Picture::make(cardWidth, cardHeight, {}, cardWidth * 3, std::move(pixels)).value();
}

void writeCard(const std::filesystem::path& path) {
    // A binary PPM (P6, maxval 255) holding the same pixels, used as the still input for the
    // fixture's ffmpeg runs.
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << cardWidth << " " << cardHeight << "\n255\n";
    const auto picture = card();
    out.write(reinterpret_cast<const char*>(picture.pixels().data()), static_cast<std::streamsize>(picture.pixels().size()));
}

Colour centre(const PlatformImage::Picture& picture) {
    // Steps by the picture format's own bytes per pixel, and reads only the first three bytes as
    // red, green and blue.
    const std::uint8_t* p = picture.row(picture.height() / 2) + (picture.width() / 2) * picture.format().bytesPerPixel();
    return {p[0], p[1], p[2]};
}

void expectNear(const Colour& actual, const Colour& expected, int tolerance) {
    EXPECT_NEAR(actual.red, expected.red, tolerance);
    EXPECT_NEAR(actual.green, expected.green, tolerance);
    EXPECT_NEAR(actual.blue, expected.blue, tolerance);
}

// Views aimed at cell centres: pan grows to the left, so the longitude seen is -pan.
struct View {
    double pan, tilt, fov;
};
// Pans and tilts are odd multiples of 22.5, the cell centres, and the fields of view run from 10
// to 120. A pan of 22.5 looks at longitude −22.5.
const View views[] = {
    {0 - 22.5, 22.5, 75}, {22.5, -22.5, 40},  {90 + 22.5, 67.5, 60}, {-157.5, -67.5, 90},
    {157.5, 22.5, 10},    {-67.5, -22.5, 120}, {-112.5, 67.5, 30},   {67.5, -67.5, 50},
};

VideoProjection projectionOf(const std::string& kind, const View& view) {
    VideoProjection projection;
    projection.projection = kind;
    projection.defaultPan = view.pan, projection.defaultTilt = view.tilt, projection.defaultFOV = view.fov;
    return projection;
}

TEST(PanoramaPixels, SamplesBilinearlyWithClampedOrWrappedEdges) {
    // Two pixels of four bytes each: black, then white. Coordinates run 0 to 1 across the picture,
    // so the pixel centres sit at 0.25 and 0.75, and 0.5 falls halfway: 127.5 rounds to 128. At 0,
    // clamping stays on black while wrapping blends in the white pixel from the far edge.
    // Out-of-range values clamp to the edge pixel. NaN and infinity with wrapping still give a
    // colour, and an empty Pixels gives black.
    Pixels pixels{2, 1, {0, 0, 0, 0, 255, 255, 255, 0}};
    EXPECT_EQ(pixels.sample(0.5, 0.5, false), (Colour{128, 128, 128}));
    EXPECT_EQ(pixels.sample(0, 0.5, false), (Colour{0, 0, 0}));
    EXPECT_EQ(pixels.sample(0, 0.5, true), (Colour{128, 128, 128}));
    EXPECT_EQ(pixels.sample(-3, 7, false), (Colour{0, 0, 0}));
    EXPECT_EQ(pixels.sample(5, -2, false), (Colour{255, 255, 255}));
    EXPECT_EQ(pixels.sample(std::nan(""), std::numeric_limits<double>::infinity(), true), (Colour{128, 128, 128}));
    EXPECT_EQ((Pixels{}.sample(0.5, 0.5, false)), (Colour{}));
}

TEST(PanoramaPoster, ViewsAndSizes) {
    PanoramaPoster::Geometry cylinder;
    cylinder.minPan = 0, cylinder.maxPan = 360, cylinder.minTilt = -30, cylinder.maxTilt = 30, cylinder.aspect = 1.5;
    // A pan range of 0 to 360 is a full circle, so pans wrap: 370 becomes 10 and −10 becomes 350.
    const auto full = PanoramaPoster::clampView({370, 0, 40}, cylinder, 1.5);
    EXPECT_NEAR(full.pan, 10, 1e-9);
    EXPECT_NEAR(PanoramaPoster::clampView({-10, 0, 40}, cylinder, 1.5).pan, 350, 1e-9);
    // The widest poster is bounded by the 60 degrees between the tilt limits and centred between
    // them.
    const auto widest = PanoramaPoster::posterView(cylinder);
    EXPECT_NEAR(widest.fov, 60, 1e-9);
    EXPECT_NEAR(widest.tilt, 0, 1e-9);
    cylinder.minPan = -60, cylinder.maxPan = 60;
    // With pans limited to ±60, the view's edge has to stay inside. A vertical 40 at aspect 1.5
    // spans atan(1.5 × tan 20°) ≈ 28.63 degrees each side, so the centre stops at 60 − 28.63 =
    // 31.37.
    EXPECT_NEAR(PanoramaPoster::clampView({100, 0, 40}, cylinder, 1.5).pan, 31.37, 0.01);
    // A field of view below 5 is raised to 5, and NaN falls back to the widest, 60.
    EXPECT_NEAR(PanoramaPoster::clampView({0, 0, 2}, cylinder, 1.5).fov, 5, 1e-9);
    EXPECT_NEAR(PanoramaPoster::clampView({0, 0, std::nan("")}, cylinder, 1.5).fov, 60, 1e-9);

    PanoramaPoster::Geometry sphere;
    sphere.kind = static_cast<int>(PanoramaPoster::Kind::equirectangularSphere);
    sphere.width = 4000, sphere.height = 2000, sphere.minPan = -180, sphere.maxPan = 180;
    sphere.minTilt = -90, sphere.maxTilt = 90, sphere.maxFOV = 179, sphere.aspect = 16.0 / 9;
    // 4000 columns over 360 degrees give 4000 / 2π ≈ 636.6 pixels per radian at the centre. A
    // vertical 75 then needs 2 × tan 37.5° × 636.6 ≈ 977 rows, and 977 × 16 / 9 ≈ 1737 columns, at
    // full scale.
    auto size = PanoramaPoster::posterSize(sphere, {0, 0, 75});
    EXPECT_EQ(size.width, 1737);
    EXPECT_EQ(size.height, 977);
    EXPECT_EQ(size.scale, 1);
    // At 120 the full-scale width would be 2 × tan 60° × 636.6 × 16 / 9 ≈ 3920.56. It is scaled
    // down to a width of 2048, with 1152 rows at 16:9.
    size = PanoramaPoster::posterSize(sphere, {0, 0, 120});
    EXPECT_EQ(size.width, 2048);
    EXPECT_EQ(size.height, 1152);
    EXPECT_NEAR(size.scale, 2048 / 3920.56, 1e-5);
    // Asked for 179 at aspect 1, the field of view comes back as 170, below the geometry's maxFOV.
    EXPECT_NEAR(PanoramaPoster::clampView({0, 0, 179}, sphere, 1).fov, 170, 1e-9);

    // Looking along −z lands on face 0 at its centre; straight up, +y, lands on face 4.
    const auto ahead = PanoramaPoster::cubeTexel({0, 0, -1});
    EXPECT_EQ(ahead.face, 0);
    EXPECT_NEAR(ahead.u, 0.5, 1e-12);
    EXPECT_NEAR(ahead.v, 0.5, 1e-12);
    EXPECT_EQ(PanoramaPoster::cubeTexel({0, 1, 0}).face, 4);
}

TEST(PanoramaPoster, EquirectangularCardShowsTheCellAtTheViewCentre) {
    // Each view renders the card at the card's own size. The centre ray falls inside one cell, so
    // a tolerance of 2 only allows for rounding.
    for (const View& view : views) {
        SCOPED_TRACE(testing::Message() << "pan " << view.pan << " tilt " << view.tilt << " fov " << view.fov);
        auto geometry = VideoSphere::geometry(projectionOf("equirectangular", view), cardWidth, cardHeight);
        ASSERT_TRUE(geometry);
        auto poster = PanoramaPoster::render(*geometry, {card()});
        ASSERT_TRUE(poster);
        expectNear(centre(poster.value()), cardColour(-view.pan, view.tilt), 2);
    }
}

// A poster large enough to be drawn in bands: every row, down the column at the view's centre,
// shows the cell of the latitude it looks at, so a band drawn twice, shifted or left out shows.
TEST(PanoramaPoster, EveryRowOfALargePosterShowsItsLatitude) {
    // Each cell becomes 512 × 512 pixels in a 4096 × 2048 card, about 25 MB of RGB.
    constexpr int scale = 16;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(cardWidth) * scale * cardHeight * scale * 3);
    for (int y = 0; y < cardHeight * scale; ++y)
        for (int x = 0; x < cardWidth * scale; ++x) {
            const Colour c = cellColour(x / (32 * scale), y / (32 * scale));
            bytes.insert(bytes.end(), {c.red, c.green, c.blue});
        }
    auto large = PlatformImage::Picture::make(cardWidth * scale, cardHeight * scale, {},
                                              static_cast<std::size_t>(cardWidth) * scale * 3, std::move(bytes));
    ASSERT_TRUE(large);
    const View view{-22.5, 0, 120};
    auto geometry = VideoSphere::geometry(projectionOf("equirectangular", view), cardWidth * scale, cardHeight * scale);
    ASSERT_TRUE(geometry);
    // Setting the view on the geometry makes render draw exactly this pan, tilt and field of view.
    geometry->view = PanoramaPoster::ViewAngles{view.pan, view.tilt, view.fov};
    auto poster = PanoramaPoster::render(*geometry, {large.value()});
    ASSERT_TRUE(poster);
    const PlatformImage::Picture& picture = poster.value();
    ASSERT_GE(std::int64_t{picture.width()} * picture.height(), 1'000'000);
    // The tangent of half the field of view is how far the top edge lies from the centre on an
    // image plane one unit ahead. At tilt 0, row i looks at latitude atan(reach × (1 − 2(i + 0.5)
    // / height)); with fov 120 the top row looks at almost 60 degrees.
    const double reach = std::tan(view.fov * std::numbers::pi / 360);
    int checked = 0;
    for (int i = 0; i < picture.height(); ++i) {
        const double latitude = std::atan(reach * (1 - 2 * (i + 0.5) / picture.height())) * 180 / std::numbers::pi;
        // Rows that look near a cell's edge blend two cells.
        if (std::fabs(latitude / 45 - std::round(latitude / 45)) * 45 < 1) continue;
        // Down the centre column the longitude stays at 22.5, so only the row changes the cell.
        // Away from edges every sampled pixel shares one colour, so the match must be exact.
        const std::uint8_t* p = picture.row(i) + (picture.width() / 2) * 3;
        ASSERT_EQ((Colour{p[0], p[1], p[2]}), cardColour(-view.pan, latitude)) << "row " << i;
        ++checked;
    }
    // Rows within 1 degree of 0 or ±45 are fewer than a tenth, so at least 90 % must be checked.
    // This keeps the skip from hiding a broken poster.
    EXPECT_GT(checked, picture.height() * 9 / 10);
}

TEST(PanoramaPoster, EquirectangularWindowIsBlackOutsideItsCover) {
    VideoProjection projection = projectionOf("equirectangular", {0, 0, 60});
    // With a quarter cut from each side, the 128-wide frame covers the middle half of the sphere:
    // pans −90 to 90 and a coveredWidth of 0.5.
    projection.coverLeft = 0.25, projection.coverRight = 0.25;
    auto geometry = VideoSphere::geometry(projection, cardWidth / 2, cardHeight);
    ASSERT_TRUE(geometry);
    EXPECT_NEAR(geometry->minPan, -90, 1e-9);
    EXPECT_NEAR(geometry->maxPan, 90, 1e-9);
    EXPECT_NEAR(geometry->coveredWidth, 0.5, 1e-12);
    geometry->view = PanoramaPoster::ViewAngles{0, 0, 60};
    geometry->minPan = -180, geometry->maxPan = 180;  // look past the window
    geometry->view->pan = 150;
    auto poster = PanoramaPoster::render(*geometry, {card()});
    ASSERT_TRUE(poster);
    // Pan 150 looks at longitude −150, outside the covered −90 to 90, so the centre pixel is
    // black.
    EXPECT_EQ(centre(poster.value()), (Colour{}));
    projection.coverLeft = 0.6, projection.coverRight = 0.5;
    // Cuts of 0.6 and 0.5 add up to more than the whole width, so no geometry is made.
    EXPECT_FALSE(VideoSphere::geometry(projection, 100, 100));
}

TEST(VideoSphere, GeometriesOfTheLayouts) {
    VideoProjection gopro;
    gopro.projection = "eac-gopro";
    // 1472 rows are two strips of 736-pixel faces. The flat height of 1156 matches 736 × π / 2
    // rounded, the width is twice that, and the overlap is given as a fraction of the face, 32 /
    // 736.
    auto g = VideoSphere::geometry(gopro, 2272, 1472);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 2312);
    EXPECT_EQ(g->height, 1156);
    EXPECT_NEAR(g->overlap, 32.0 / 736, 1e-12);
    EXPECT_NEAR(VideoSphere::geometry(gopro, 2304, 1472)->overlap, 96.0 / 736, 1e-12);
    // Other widths, a 16:9 frame and a zero width are refused.
    EXPECT_FALSE(VideoSphere::geometry(gopro, 2400, 1472));
    EXPECT_FALSE(VideoSphere::geometry(gopro, 1920, 1080));
    EXPECT_FALSE(VideoSphere::geometry(gopro, 0, 1472));

    VideoProjection cube;
    cube.projection = "cubemap";
    cube.padding = 4;
    // A 3 × 2 grid of 1000-pixel faces. Padding 4 is 0.004 of a face each way, 1558 matches (1000
    // − 2 × 4) × π / 2 rounded, and the width is twice that.
    g = VideoSphere::geometry(cube, 3000, 2000);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->paddingX, 0.004, 1e-12);
    EXPECT_NEAR(g->paddingY, 0.004, 1e-12);
    EXPECT_EQ(g->width, 3116);
    EXPECT_EQ(g->height, 1558);

    VideoProjection odd;
    odd.projection = "equirectangular";
    // Out-of-range or non-finite values fall back: aspect 5 to 16:9, an infinite field of view to
    // 75, NaN cover to 0 and an infinite pitch to 0.
    odd.viewAspect = 5, odd.defaultFOV = std::numeric_limits<double>::infinity();
    odd.coverLeft = std::nan(""), odd.posePitch = -std::numeric_limits<double>::infinity();
    g = VideoSphere::geometry(odd, 400, 200);
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->aspect, 16.0 / 9, 1e-12);
    EXPECT_EQ(g->defaultFOV, 75);
    EXPECT_EQ(g->coveredLeft, 0);
    EXPECT_EQ(g->posePitch, 0);
    // decodeEdge still gives a size, no larger than the frame's 400-pixel width.
    EXPECT_TRUE(VideoSphere::decodeEdge(odd, 400, 200));
    EXPECT_LE(*VideoSphere::decodeEdge(odd, 400, 200), 400);
    odd.projection = "fisheye";
    EXPECT_FALSE(VideoSphere::geometry(odd, 400, 200));
}

TEST(VideoSphere, PosesFromLevelingRows) {
    VideoProjection projection;
    projection.projection = "equirectangular";
    // Rows are time, pitch and roll, and the two-number row is skipped. Time 1 is halfway between
    // times 0 and 2, so pitch goes from 1 to 3 and gives 2. Roll goes from 170 to −170 the short
    // way, through 180 rather than 0.
    projection.leveling = std::vector<std::vector<double>>{{0, 1, 170}, {5, 1}, {2, 3, -170}};
    auto posed = VideoSphere::posed(projection, 1);
    EXPECT_NEAR(*posed.posePitch, 2, 1e-9);
    EXPECT_NEAR(*posed.poseRoll, 180, 1e-9);
    // Before the first row, that row's values hold: pitch 1, roll 170.
    posed = VideoSphere::posed(projection, -5);
    EXPECT_NEAR(*posed.posePitch, 1, 1e-9);
    EXPECT_NEAR(*posed.poseRoll, 170, 1e-9);
}

// A stacked frame whose six faces are solid colours: strip s, slot k is faceColour(s, k).
Colour faceColour(int strip, int slot) { return {static_cast<std::uint8_t>(40 + 80 * slot), static_cast<std::uint8_t>(60 + 120 * strip), 90}; }

TEST(GoProMax, SamplesTheStackedStrips) {
    // 200 x 128: faces of 64, side bands of 2 x 34 columns, an overlap of 8.
    const int W = 200, H = 128, m = 64, K = 34;
    // The overlap depends on the frame's size: 8 for this 200 × 128 frame, and 32 and 96 for the
    // two full-size widths.
    EXPECT_EQ(GoProMax::defaultOverlap(W, H), 8);
    EXPECT_EQ(GoProMax::defaultOverlap(2272, 1472), 32);
    EXPECT_EQ(GoProMax::defaultOverlap(2304, 1472), 96);
    // Four bytes per pixel; the fourth is left at zero. Each 64-row strip holds a 68-column side
    // band, the 64-column middle face and a second 68-column side band. Each band is one side face
    // stored as two 34-column halves. Red marks the slot (40, 120, 200) and green the strip (60,
    // 180).
    Pixels pixels{W, H, std::vector<std::uint8_t>(W * H * 4)};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int slot = x < 2 * K ? 0 : x < 2 * K + m ? 1 : 2;
            Colour c = faceColour(y / m, slot);
            // The second half of each side band is darker, to see which half is read.
            if (slot != 1 && (x - (slot == 0 ? 0 : 2 * K + m)) >= K) c.blue = 250;
            std::uint8_t* p = &pixels.data[(y * W + x) * 4];
            p[0] = c.red, p[1] = c.green, p[2] = c.blue;
        }
    // Only a ray's direction counts: −z and seven times it both read strip 0's middle face.
    EXPECT_EQ(GoProMax::sample(pixels, {0, 0, -1}), faceColour(0, 1));
    EXPECT_EQ(GoProMax::sample(pixels, {0, 0, -7}), faceColour(0, 1));
    // Straight up reads strip 1's last band. Blue is not compared, since it depends on which half
    // is read.
    const Colour up = GoProMax::sample(pixels, {0, 1, 0});
    EXPECT_EQ(up.red, faceColour(1, 2).red);
    EXPECT_EQ(up.green, faceColour(1, 2).green);
    EXPECT_EQ(GoProMax::sample(pixels, {0, 0, 1}), faceColour(1, 1));
    // The left face, from its far side (first half) to its near side (second half), cross-fading between.
    EXPECT_EQ(GoProMax::sample(pixels, {-1, 0, 0.5}).blue, 90);
    EXPECT_EQ(GoProMax::sample(pixels, {-1, 0, -0.5}).blue, 250);
    // Straight sideways falls between the halves, so they blend and blue lands strictly between 90
    // and 250.
    const std::uint8_t middle = GoProMax::sample(pixels, {-1, 0, 0}).blue;
    EXPECT_GT(middle, 90);
    EXPECT_LT(middle, 250);
    // Without overlap the halves switch at the face's middle.
    EXPECT_EQ(GoProMax::sample(pixels, {-1, 0, 0.01}, 0).blue, 90);
    EXPECT_EQ(GoProMax::sample(pixels, {-1, 0, -0.01}, 0).blue, 250);
}

// folder_ is shared by every test of the suite. It is made once in SetUpTestSuite and left null
// when ffmpeg is missing, so SetUp skips each test. TearDownTestSuite deletes it.
class SphericalMovies : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return;
        folder_ = new Folder();
        const auto cardPath = folder_->path() / "card.ppm";
        writeCard(cardPath);
        // A looped still at 4 frames per second for 0.5 seconds gives frames at 0 and 0.25, both
        // showing the card.
        const std::string input = "ffmpeg -v error -y -loop 1 -framerate 4 -t 0.5 -i " + quoted(cardPath);
        // Our cube map's top and bottom faces are turned half a turn against the filter's.
        run(input + " -vf v360=e:c3x2:w=192:h=128:out_frot=002200 -c:v png " + quoted(folder_->path() / "cube.mov"));
        // The two strips of an equi-angular cube map, each side face stored as two overlapping
        // halves (36 of its 64 columns, scaled to 34), on two video tracks.
        std::string graph = "[0:v]v360=e:eac:w=192:h=128,split=2[s0][s1];";
        // Per strip, five crops of its 64-row band: columns 0–36 and 28–64 (the first side face as
        // two halves sharing 8 columns), the 64-column middle face, then 128–164 and 156–192 for
        // the last side face. Each half is squeezed from 36 to 34 columns, and the five are
        // stacked into 34 + 34 + 64 + 34 + 34 = 200 columns.
        for (int strip = 0; strip < 2; ++strip) {
            const std::string s = std::to_string(strip), y = std::to_string(64 * strip);
            graph += "[s" + s + "]split=5[a" + s + "][b" + s + "][c" + s + "][d" + s + "][e" + s + "];";
            graph += "[a" + s + "]crop=36:64:0:" + y + ",scale=34:64[A" + s + "];";
            graph += "[b" + s + "]crop=36:64:28:" + y + ",scale=34:64[B" + s + "];";
            graph += "[c" + s + "]crop=64:64:64:" + y + "[C" + s + "];";
            graph += "[d" + s + "]crop=36:64:128:" + y + ",scale=34:64[D" + s + "];";
            graph += "[e" + s + "]crop=36:64:156:" + y + ",scale=34:64[E" + s + "];";
            graph += "[A" + s + "][B" + s + "][C" + s + "][D" + s + "][E" + s + "]hstack=5[strip" + s + "]";
            if (strip == 0) graph += ";";
        }
        // Each labelled strip is mapped as its own video stream, giving a movie of two 200 × 64
        // tracks.
        run(input + " -filter_complex '" + graph + "' -map '[strip0]' -map '[strip1]' -c:v png " +
            quoted(folder_->path() / "gopro.mov"));
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        if (!folder_) GTEST_SKIP() << "ffmpeg is not installed";
    }
    static Folder* folder_;
};
Folder* SphericalMovies::folder_ = nullptr;

TEST_F(SphericalMovies, CubeMapAndEACMoviesShowTheCardsCells) {
    // Each view is decoded at 256 and time 0. The wider tolerance of 16 allows for the card being
    // resampled into 64-pixel faces and back.
    for (const std::string kind : {"cubemap", "eac-gopro"}) {
        const auto movie = folder_->path() / (kind == "cubemap" ? "cube.mov" : "gopro.mov");
        for (const View& view : views) {
            SCOPED_TRACE(testing::Message() << kind << " pan " << view.pan << " tilt " << view.tilt << " fov " << view.fov);
            auto decoded = MovieDecoder::decode(movie, 256, std::nullopt, projectionOf(kind, view), 0.0);
            ASSERT_TRUE(decoded) << MovieDecoder::description(decoded.error());
            expectNear(centre(decoded->picture), cardColour(-view.pan, view.tilt), 16);
        }
    }
}

TEST_F(SphericalMovies, GoProMaxNeedsBothTracks) {
    const auto single = folder_->path() / "single.mov";
    // Copies only the first stream, strip 0, without re-encoding.
    run("ffmpeg -v error -y -i " + quoted(folder_->path() / "gopro.mov") + " -map 0:0 -c copy " + quoted(single));
    // One strip-sized track is taken for one lens of two, and its frame is refused before any grab.
    auto opened = MovieDecoder::open(single, projectionOf("eac-gopro", {0, 0, 75}));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->facts.goPro);
    EXPECT_EQ(opened->facts.height, 128);
    // With no time given and at 0 seconds alike, the decode fails with the same no-video-track
    // message.
    for (const std::optional<double> seconds : {std::optional<double>{}, std::optional<double>{0.0}}) {
        auto poster = MovieDecoder::decode(single, 128, std::nullopt, projectionOf("eac-gopro", {0, 0, 75}), seconds);
        ASSERT_FALSE(poster);
        EXPECT_EQ(MovieDecoder::description(poster.error()), "the file has no video track this computer can read");
    }
    auto lone = MovieDecoder::goProFrame(single, 0);
    ASSERT_FALSE(lone);
    EXPECT_EQ(MovieDecoder::description(lone.error()), "the file has no video track this computer can read");
    // Without that projection it is an ordinary movie.
    EXPECT_TRUE(MovieDecoder::decode(single, 128, std::nullopt, std::nullopt, 0.0));
    opened = MovieDecoder::open(folder_->path() / "gopro.mov", projectionOf("eac-gopro", {0, 0, 75}));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->facts.goPro);
    EXPECT_EQ(opened->facts.height, 128);

    auto asset = Media::MovieAsset::open(folder_->path() / "gopro.mov");
    ASSERT_TRUE(asset);
    // The frame joins both 200 × 64 strips into one 200 × 128 picture, the layout GoProMax::sample
    // reads.
    auto frame = GoProMax::frame(asset.value(), asset->duration(), 0, 0.0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image.width(), 200);
    EXPECT_EQ(frame->image.height(), 128);
    auto alone = Media::MovieAsset::open(single);
    ASSERT_TRUE(alone);
    auto refused = GoProMax::frame(alone.value(), alone->duration(), 0, std::nullopt);
    ASSERT_FALSE(refused);
    // The error is a variant; here it must hold a MovieError of kind noVideoTrack, and std::get
    // throws if it holds another type.
    EXPECT_EQ(std::get<MovieDecoder::MovieError>(refused.error()).kind, MovieDecoder::MovieError::Kind::noVideoTrack);
}

// The camera's leveling rows pose the poster at the frame's time, as PosePitch and PoseRoll do.
TEST_F(SphericalMovies, GoProMaxPosterIsPosedAtTheFramesTime) {
    const auto movie = folder_->path() / "gopro.mov";
    // Decodes at 128 and returns the poster's bytes so that two posters can be compared exactly. A
    // failed decode records the failure and gives an empty vector.
    auto poster = [&](const VideoProjection& projection, double seconds) {
        auto decoded = MovieDecoder::decode(movie, 128, std::nullopt, projection, seconds);
        EXPECT_TRUE(decoded) << MovieDecoder::description(decoded.error());
        if (!decoded) return std::vector<std::uint8_t>{};
        EXPECT_EQ(decoded->lensSeconds, seconds);
        const auto pixels = decoded->picture.pixels();
        return std::vector<std::uint8_t>(pixels.begin(), pixels.end());
    };
    const View ahead{0, 0, 75};
    auto posed = [&](std::optional<double> pitch, std::optional<double> roll) {
        VideoProjection projection = projectionOf("eac-gopro", ahead);
        projection.posePitch = pitch, projection.poseRoll = roll;
        return projection;
    };
    // Each row is compared with the same poster posed by hand. Halfway: at 0.25, pitch moves from
    // 0 at time 0 toward 60 at 0.5, giving 30. Before or after the rows, the nearest row's values
    // hold. Rolls of 170 and −170 meet at 180. The two-number row is dropped, leaving pitch 10 and
    // roll 25.
    const struct {
        const char* name;
        std::vector<std::vector<double>> leveling;
        double seconds;  // the movie has frames at 0 and 0.25
        double pitch, roll;
    } rows[]{
        {"level pitch", {{0, 45, 0}, {100, 45, 0}}, 0, 45, 0},
        {"first row before its time", {{0.1, -30, 0}, {100, 45, 0}}, 0, -30, 0},
        {"last row after its time", {{0, 45, 0}, {0.2, -30, 0}}, 0.25, -30, 0},
        {"halfway", {{0, 0, 0}, {0.5, 60, 0}}, 0.25, 30, 0},
        {"roll the short way", {{0, 0, 170}, {0.5, 0, -170}}, 0.25, 0, 180},
        {"rows of two numbers ignored", {{0, 20}, {0, 10, 25}}, 0, 10, 25},
    };
    // Both frames of the movie show the same card, so the unposed poster at 0 also serves as the
    // reference for rows at 0.25. Each posed poster must differ from it.
    const auto unposed = poster(posed(std::nullopt, std::nullopt), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VideoProjection leveled = projectionOf("eac-gopro", ahead);
        leveled.leveling = row.leveling;
        const auto byRows = poster(leveled, row.seconds);
        EXPECT_EQ(byRows, poster(posed(row.pitch, row.roll), row.seconds));
        EXPECT_NE(byRows, unposed);
    }
    // Leveling rows replace the request's own pose.
    VideoProjection both = posed(-20, 5);
    both.leveling = std::vector<std::vector<double>>{{0, 45, 0}};
    EXPECT_EQ(poster(both, 0), poster(posed(45, 0), 0));
}

TEST_F(SphericalMovies, GoProMaxFrameForExport) {
    auto frame = MovieDecoder::goProFrame(folder_->path() / "gopro.mov", 0);
    ASSERT_TRUE(frame) << MovieDecoder::description(frame.error());
    // The raw frame is the two 200 × 64 strips. Turned flat it is 256 × 128: four 64-pixel faces
    // across and two down.
    EXPECT_EQ(frame->picture.width(), 200);
    EXPECT_EQ(frame->picture.height(), 128);
    EXPECT_FALSE(frame->blank);
    EXPECT_GE(frame->seconds, 0);
    auto flat = VideoSphere::equirect(projectionOf("eac-gopro", {0, 0, 75}), frame->picture);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->width(), 256);
    EXPECT_EQ(flat->height(), 128);
    // The cube-map movie does not have the two-strip shape and is refused with its own message.
    auto plain = MovieDecoder::goProFrame(folder_->path() / "cube.mov", 0);
    ASSERT_FALSE(plain);
    EXPECT_EQ(MovieDecoder::description(plain.error()),
              "no frame of the video could be drawn: the movie isn't a GoPro MAX's two strips");
}

TEST_F(SphericalMovies, ExportedFramesCarryPhotoSphereTags) {
    if (std::system("command -v exiftool >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
    auto asset = Media::MovieAsset::open(folder_->path() / "gopro.mov");
    ASSERT_TRUE(asset);
    auto frame = GoProMax::frame(asset.value(), asset->duration(), 0, 0.0);
    ASSERT_TRUE(frame);
    VideoProjection projection = projectionOf("eac-gopro", {30, 0, 90});
    projection.posePitch = 10;
    auto flat = VideoSphere::equirect(projection, frame->image);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->width(), 4 * 64);
    EXPECT_EQ(flat->height(), 2 * 64);
    // The flat frame is the card again, the pose applied: compare away from cell edges.
    projection.posePitch = 0;
    // Cell centres sit at 32 × cell + 16 pixels, 16 from every edge of the 32-pixel cell.
    const auto unposed = VideoSphere::equirect(projection, frame->image).value();
    const auto atCell = [&](int column, int row) {
        const std::uint8_t* p = unposed.row(row * 32 + 16) + (column * 32 + 16) * 3;
        return Colour{p[0], p[1], p[2]};
    };
    for (int column = 0; column < 8; ++column)
        for (int row = 0; row < 4; ++row) {
            SCOPED_TRACE(testing::Message() << "cell " << column << ", " << row);
            expectNear(atCell(column, row), cellColour(column, row), 16);
        }
    projection.posePitch = 10;

    // The tags report a pose of 0 because the pitch is already in the pixels. Heading 330 is −30
    // wrapped into 0–360, and 106.2602 equals 2 × atan(4/3 × tan 45°) for the vertical 90.
    auto tags = VideoSphere::exportMetadata(projection, flat->width(), flat->height());
    ASSERT_TRUE(tags);
    const auto path = folder_->path() / "flat.jpg";
    // O_EXCL requires a new file rather than one left from before. The descriptor is closed before
    // the result is checked, so an early failure leaves it closed.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    auto written = PlatformImage::writePicture(flat.value(), PlatformImage::DestinationFormat::jpeg, file,
                                               {.quality = 0.9, .xmp = VideoSphere::xmpPacket(*tags)});
    ::close(file);
    ASSERT_TRUE(written);
    const auto listing = folder_->path() / "tags.txt";
    // -S prints Tag: value lines and -n prints numbers without formatting, so each expected line
    // can be searched as plain text.
    const std::string listTags = "exiftool -S -n -XMP-GPano:all " + quoted(path) + " > " + quoted(listing);
    ASSERT_EQ(std::system(listTags.c_str()), 0);
    std::ifstream in(listing);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {"ProjectionType: equirectangular", "UsePanoramaViewer: True", "CroppedAreaImageWidthPixels: 256",
                             "CroppedAreaImageHeightPixels: 128", "FullPanoWidthPixels: 256", "FullPanoHeightPixels: 128",
                             "CroppedAreaLeftPixels: 0", "CroppedAreaTopPixels: 0", "PosePitchDegrees: 0",
                             "PoseRollDegrees: 0", "PoseHeadingDegrees: 0", "InitialViewHeadingDegrees: 330",
                             "InitialViewPitchDegrees: 0", "InitialHorizontalFOVDegrees: 106.2602"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(VideoSphere, ExportTagValues) {
    // The tags are computed from the projection and a frame size alone, with no picture.
    VideoProjection projection;
    projection.projection = "cubemap";
    projection.posePitch = 10;
    auto find = [](const VideoSphere::Tags& tags, const std::string& name) -> std::optional<std::string> {
        for (const auto& [key, value] : tags)
            if (key == name) return value;
        return std::nullopt;
    };
    auto tags = VideoSphere::exportMetadata(projection, 400, 200);
    ASSERT_TRUE(tags);
    // Tags are name–value pairs kept in sorted order.
    EXPECT_TRUE(std::is_sorted(tags->begin(), tags->end()));
    EXPECT_EQ(find(*tags, "PosePitchDegrees"), "10");
    // 91.3085 matches 2 × atan(4/3 × tan 37.5°), with 75 as the default field of view.
    EXPECT_EQ(find(*tags, "InitialHorizontalFOVDegrees"), "91.3085");
    EXPECT_EQ(find(*tags, "InitialViewHeadingDegrees"), "0");
    projection.defaultPan = -30;
    // A pan of −30 gives a heading of 30.
    EXPECT_EQ(find(*VideoSphere::exportMetadata(projection, 400, 200), "InitialViewHeadingDegrees"), "30");
    projection.defaultFOV = 200;
    // A field of view of 200 leaves the tag out.
    EXPECT_FALSE(find(*VideoSphere::exportMetadata(projection, 400, 200), "InitialHorizontalFOVDegrees"));
    projection.projection = "equirectangular";
    projection.coverLeft = 0.25, projection.coverRight = 0.25;
    tags = VideoSphere::exportMetadata(projection, 200, 200);
    // Half the width is covered, so the 200-pixel frame belongs to a 400-pixel panorama starting
    // 0.25 × 400 = 100 pixels in.
    EXPECT_EQ(find(*tags, "FullPanoWidthPixels"), "400");
    EXPECT_EQ(find(*tags, "CroppedAreaLeftPixels"), "100");
    // A zero width or an unsupported projection gives no tags.
    EXPECT_FALSE(VideoSphere::exportMetadata(projection, 0, 200));
    projection.projection = "fisheye";
    EXPECT_FALSE(VideoSphere::exportMetadata(projection, 200, 200));
}

}  // namespace
