/*
 * Tests the QuickTime VR panorama reader against synthetic movies described as
 * TestSupport::QTVRMovie values and turned into bytes by build(). The bytes go to QTVR::read or
 * QTVR::sniff, either from memory or from files in a temporary folder. The tests check stitched
 * tiles, cube faces ordered by their quaternions, view limits, metadata properties and creation
 * times. They also check that a header inflated during a sniff is reused only for that unchanged
 * file, that sample caps apply per track, and every refusal message. A final sweep over cut and
 * byte-flipped movies requires that reading never fails badly.
 */
#include "Decoding/QTVR.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "TestSupport/QTVRMovie.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using namespace TestSupport::QTVRMovie;
using PlatformImage::Picture;
using TestSupport::Bytes;

// Builds and reads in one step; the local byte buffer outlives the read call.
Result<QTVR::Panorama, QTVR::QTVRError> readMovie(const Movie& movie) {
    const Bytes bytes = build(movie);
    return QTVR::read(Files::ByteSource(bytes));
}

std::optional<QTVR::Sniffed> sniffMovie(const Movie& movie) {
    const Bytes bytes = build(movie);
    return QTVR::sniff(Files::ByteSource(bytes));
}

// The colour at the middle of a picture's lower half (clear of the tiles' lighter top band).
std::array<int, 3> colourAt(const Picture& picture, double u = 0.5, double v = 0.75) {
    // Converting to 8-bit sRGB without alpha makes every pixel exactly three bytes, so the offset
    // x * 3 below is valid.
    const Picture rgb = PlatformImage::toSRGB8(picture, PlatformImage::Alpha::none);
    // Fractions map to pixels by truncation. On a 128 × 48 picture, u = 0.1 and v = 0.45 give x =
    // int(12.7) = 12 and y = int(21.15) = 21.
    const int x = static_cast<int>(u * (rgb.width() - 1)), y = static_cast<int>(v * (rgb.height() - 1));
    const std::uint8_t* pixel = rgb.row(y) + x * 3;
    return {pixel[0], pixel[1], pixel[2]};
}

// A tolerance of 12 per channel absorbs the colour drift of JPEG-coded tiles.
bool near(std::array<int, 3> a, std::array<std::uint8_t, 3> b) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(a[c] - b[c]) > 12) return false;
    return true;
}

// Indexed by cube slot, so face N of a correctly ordered panorama should show faceColours[N].
const std::array<std::array<std::uint8_t, 3>, 6> faceColours{
    {{220, 30, 30}, {30, 200, 30}, {30, 30, 220}, {230, 230, 30}, {220, 30, 220}, {30, 220, 220}}};

TEST(QTVR, ReadsACylinderOfTiles) {
    // Four tiles across and two down, each 32 × 24, must be stitched into one 128 × 48 picture.
    Movie movie = cylinder(4, 2, 32, 24);
    auto panorama = readMovie(movie);
    ASSERT_TRUE(panorama) << panorama.error().description();
    EXPECT_EQ(panorama->kind, QTVR::Kind::cylinder);
    ASSERT_EQ(panorama->images.size(), 1u);
    EXPECT_EQ(panorama->images[0].width(), 128);
    EXPECT_EQ(panorama->images[0].height(), 48);
    EXPECT_EQ(panorama->nodeCount, 1);
    // This movie sets no scene size, and the aspect comes out as 640 / 480.
    EXPECT_DOUBLE_EQ(panorama->aspect, 640.0 / 480);
    EXPECT_FALSE(panorama->created);
    // Tiles go row by row from the top: tile 0 top left, tile 7 bottom right.
    EXPECT_TRUE(near(colourAt(panorama->images[0], 0.1, 0.45), {40, 215, 90}));
    EXPECT_TRUE(near(colourAt(panorama->images[0], 0.9, 0.95), {240, 15, 90}));
    // No pan or tilt range: the whole circle, the tilt from the picture's proportions.
    EXPECT_EQ(panorama->view.minPan, 0);
    EXPECT_EQ(panorama->view.maxPan, 360);
    // The tilt limit is atan(half height / radius), with the radius taken as width / 2π: atan(24 /
    // 20.37) ≈ 49.7°.
    EXPECT_NEAR(panorama->view.maxTilt, std::atan(24 / (128 / (2 * M_PI))) * 180 / M_PI, 1e-9);
    EXPECT_EQ(panorama->view.minTilt, -panorama->view.maxTilt);

    // Tiles stored on their side are turned a quarter; "hcyl" never is.
    movie.flags = 0;
    auto turned = readMovie(movie);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->images[0].width(), 48);
    EXPECT_EQ(turned->images[0].height(), 128);
    // The "hcyl" type keeps its 128-wide layout even with the flags cleared.
    movie.panoType = "hcyl";
    EXPECT_EQ(readMovie(movie)->images[0].width(), 128);

    // A single tile is the picture as decoded.
    auto single = readMovie(cylinder(1, 1, 40, 30));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->images[0].width(), 40);
}

TEST(QTVR, ReadsTheDefaultNodesTiles) {
    // Two nodes of two tiles each, with the second node's tiles (indices 2 and 3) painted blue so
    // its picture is recognisable.
    Movie movie = cylinder(2, 1, 16, 16);
    Movie second = cylinder(2, 1, 16, 16);
    movie.tiles.insert(movie.tiles.end(), second.tiles.begin(), second.tiles.end());
    movie.tiles[2] = jpegTile(16, 16, {0, 0, 250});
    movie.tiles[3] = jpegTile(16, 16, {0, 0, 250});
    movie.nodes = 2;
    // The default node is matched by its ID; the blue picture proves node ID 2 chose the second
    // set of tiles.
    movie.defaultNode = 2;
    auto panorama = readMovie(movie);
    ASSERT_TRUE(panorama) << panorama.error().description();
    EXPECT_EQ(panorama->nodeCount, 2);
    EXPECT_TRUE(near(colourAt(panorama->images[0]), {0, 0, 250}));
    // A default node that no scene sample names reads node 0.
    movie.defaultNode = 9;
    // A default ID of 9 matches nothing, and the reader falls back to the first node, which is not
    // blue.
    EXPECT_FALSE(near(colourAt(readMovie(movie)->images[0]), {0, 0, 250}));
}

TEST(QTVR, ReadsACubeInSlotOrder) {
    // Two by two tiles of 32 pixels make 64-pixel faces, and there are 24 tiles in all.
    Movie movie = cube(2, 32);
    auto panorama = readMovie(movie);
    ASSERT_TRUE(panorama) << panorama.error().description();
    EXPECT_EQ(panorama->kind, QTVR::Kind::cube);
    ASSERT_EQ(panorama->images.size(), 6u);
    for (std::size_t face = 0; face < 6; ++face) {
        SCOPED_TRACE(face);
        EXPECT_EQ(panorama->images[face].width(), 64);
        EXPECT_TRUE(near(colourAt(panorama->images[face]), faceColours[face]));
    }
    // With no cube view atom, the limits are the full sphere: pan 0–360, tilt ±90, and a default
    // field of view of 60.
    EXPECT_EQ(panorama->view, (QTVR::View{0, 360, -90, 90, 0, 90, 0, 0, 60}));

    // Faces stored as back, front, right, left, top, bottom, with their orientations, come out in
    // slot order; the cube view atom replaces every limit.
    const double h = std::sqrt(0.5);
    // The list gives the slot of each stored face. Each face's four tiles are copied into the new
    // order along with that slot's quaternion, and h = √½ makes each a quarter turn.
    const std::vector<int> stored{2, 0, 1, 3, 4, 5};
    const std::array<std::array<float, 4>, 6> orientation{{{1, 0, 0, 0},
                                                           {float(h), 0, float(-h), 0},
                                                           {0, 0, 1, 0},
                                                           {float(h), 0, float(h), 0},
                                                           {float(h), float(h), 0, 0},
                                                           {float(h), float(-h), 0, 0}}};
    Movie shuffled = movie;
    shuffled.tiles.clear();
    shuffled.cubeOrientations.emplace();
    for (int face : stored) {
        for (int i = 0; i < 4; ++i) shuffled.tiles.push_back(movie.tiles[static_cast<std::size_t>(face * 4 + i)]);
        shuffled.cubeOrientations->push_back(orientation[static_cast<std::size_t>(face)]);
    }
    // A cube view atom overrides all nine limits, including the ones the default cube view fixes.
    shuffled.cubeView = View{-90, 90, -45, 45, 10, 80, 15, 5, 50};
    auto ordered = readMovie(shuffled);
    ASSERT_TRUE(ordered) << ordered.error().description();
    for (std::size_t face = 0; face < 6; ++face) {
        SCOPED_TRACE(face);
        EXPECT_TRUE(near(colourAt(ordered->images[face]), faceColours[face]));
    }
    EXPECT_EQ(ordered->view, (QTVR::View{-90, 90, -45, 45, 10, 80, 15, 5, 50}));

    // Orientations that all fall into one slot leave the stored order.
    shuffled.cubeOrientations->assign(6, {1, 0, 0, 0});
    // Six identity quaternions all claim slot 0. Because the placements collide, the stored order
    // is kept and image 0 shows stored face 2's colour.
    EXPECT_TRUE(near(colourAt(readMovie(shuffled)->images[0]), faceColours[2]));
}

TEST(QTVR, PlacesFacesByTheirOrientation) {
    const double h = std::sqrt(0.5);
    struct Row {
        const char* name;
        std::vector<double> quaternion;
        std::optional<QTVR::Placement> expected;
    };
    // The first number is the cube slot. The second is 1 for upright, 3 for upside down and 6 or 8
    // for the two quarter turns, as these rows show. Scale does not matter, but a rotation of
    // 22.5° between two faces, a quaternion of length 0.2 or a list of three values gives no
    // placement.
    const std::vector<Row> rows{
        {"identity", {1, 0, 0, 0}, QTVR::Placement{0, 1}},
        {"unnormalised", {2, 0, 0, 0}, QTVR::Placement{0, 1}},
        {"yaw to the right", {h, 0, -h, 0}, QTVR::Placement{1, 1}},
        {"up turned to the right", {h, 0, 0, -h}, QTVR::Placement{0, 6}},
        {"up turned to the left", {h, 0, 0, h}, QTVR::Placement{0, 8}},
        {"upside down", {0, 0, 0, 1}, QTVR::Placement{0, 3}},
        {"pitched up", {h, h, 0, 0}, QTVR::Placement{4, 1}},
        {"between two faces", {std::cos(M_PI / 8), 0, std::sin(M_PI / 8), 0}, std::nullopt},
        {"too short", {0.1, 0.1, 0.1, 0.1}, std::nullopt},
        {"three values", {1, 0, 0}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(QTVR::placement(row.quaternion), row.expected);
    }
}

TEST(QTVR, FillsOpenViewLimits) {
    QTVR::PanoramaData pdat;
    // A default PanoramaData sets no limits, so they come from the picture. The radius is 3600 /
    // 2π ≈ 572.96 and the half height is 300, giving a maximum tilt of ≈ 27.64°.
    const QTVR::View cylinder = QTVR::cylinderView(pdat, 3600, 600);
    EXPECT_NEAR(cylinder.maxTilt, 27.6365, 1e-4);  // atan(300 / (3600 / 2π))
    EXPECT_NEAR(cylinder.minTilt, -27.6365, 1e-4);
    // The widest field of view spans the whole tilt range, 2 × 27.6365, and it doubles as the
    // default.
    EXPECT_NEAR(cylinder.maxFOV, 55.2730, 1e-4);
    EXPECT_EQ(cylinder.defaultFOV, cylinder.maxFOV);
    // Once the data carries its own limits, cylinderView returns them untouched.
    pdat.view = {10, 100, -20, 30, 5, 40, 50, 0, 35};
    EXPECT_EQ(QTVR::cylinderView(pdat, 3600, 600), pdat.view);
}

TEST(QTVR, Properties) {
    // Reads from a real file rather than memory, because the birth-time fallback and the poster
    // need a path.
    TestSupport::TemporaryDirectory folder;
    Movie movie = cylinder(2, 1, 16, 16);
    movie.compressHeader = true;
    // QuickTime counts seconds from 1904; adding the 1904-to-1970 offset plus one day must give
    // Unix time 86400.
    movie.creationTime = 2'082'844'800 + 86400;  // 1970-01-02 00:00 UTC
    movie.sceneWidth = 100, movie.sceneHeight = 10;
    const auto path = folder.write("pano.mov", build(movie));
    auto panorama = QTVR::read(path);
    ASSERT_TRUE(panorama) << panorama.error().description();
    EXPECT_EQ(panorama->created, 86400);
    EXPECT_DOUBLE_EQ(panorama->aspect, 4.0 / 3);
    PropertyMap properties = QTVR::properties(panorama.value(), path);
    // Two 16-pixel tiles side by side give a width of 32.
    EXPECT_EQ(*properties["PixelWidth"].as<std::int64_t>(), 32);
    auto& qtvr = *properties["{QTVR}"].as<PropertyMap>();
    EXPECT_EQ(*qtvr["NodeType"].as<std::string>(), "cylinder");
    // atan(8 / (32 / 2π)) = atan(1.5708) rounds to 57.5184. The exact equality relies on
    // properties rounding to four places, as it does for the aspect of 1.3333.
    EXPECT_EQ(*qtvr["MaxTilt"].as<double>(), 57.5184);  // atan(8 / (32 / 2π)), 4 places
    EXPECT_EQ(*qtvr["ViewAspect"].as<double>(), 1.3333);
    EXPECT_EQ(*qtvr["NodeCount"].as<std::int64_t>(), 1);
    EXPECT_EQ(*qtvr["DateSource"].as<std::string>(), "container");
    auto& exif = *properties["{Exif}"].as<PropertyMap>();
    EXPECT_EQ(*exif["DateTimeOriginal"].as<std::string>(), "1970:01:02 00:00:00");
    EXPECT_EQ(*exif["OffsetTimeOriginal"].as<std::string>(), "+00:00");

    // Without a creation time the file's own birth time is the capture time, when there is one.
    panorama->created.reset();
    // Not every filesystem records a birth time, so the file-sourced date is checked only when an
    // Exif group appears.
    properties = QTVR::properties(panorama.value(), path);
    if (properties.count("{Exif}")) {
        EXPECT_EQ(*(*properties["{QTVR}"].as<PropertyMap>())["DateSource"].as<std::string>(), "file");
    }
    // For a path that does not exist there is no date at all, and DateSource is omitted rather
    // than left empty.
    properties = QTVR::properties(panorama.value(), folder / "gone.mov");
    EXPECT_FALSE(properties.count("{Exif}"));
    EXPECT_FALSE(properties["{QTVR}"].as<PropertyMap>()->count("DateSource"));

    // The geometry: the first picture's size and the view, over the whole panorama.
    const auto geometry = QTVR::geometry(panorama.value());
    // A coveredWidth of 1 and a maxPan of 360 describe a panorama that goes all the way round.
    EXPECT_EQ(geometry.kind, static_cast<int>(PanoramaPoster::Kind::cylinder));
    EXPECT_EQ(geometry.width, 32);
    EXPECT_EQ(geometry.maxPan, 360);
    EXPECT_EQ(geometry.coveredWidth, 1);
    // The poster is scaled so that its longer side is at most 50.
    auto poster = QTVR::poster(path, 50);
    ASSERT_TRUE(poster) << poster.error().description();
    EXPECT_LE(std::max(poster->width(), poster->height()), 50);
}

TEST(QTVR, CreationTimes) {
    struct Row {
        const char* name;
        Bytes mvhd;
        std::optional<double> expected;
    };
    // The body is a version-and-flags word followed by the times. A top byte of 1 selects 64-bit
    // times, so the 64-bit row's high word 0 and low word 1904-offset + 60 give 60. A zero time,
    // an all-ones 64-bit time and a body too short to hold a time all give no date.
    const std::vector<Row> rows{
        {"none", join({u32(0), u32(0), u32(0)}), std::nullopt},
        {"the epoch of 1970", join({u32(0), u32(2'082'844'800), u32(0)}), 0},
        {"64-bit", join({u32(0x01000000), u32(0), u32(2'082'844'800 + 60), u32(0)}), 60},
        {"beyond any calendar", join({u32(0x01000000), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(0)}), std::nullopt},
        {"short", join({u32(0), u32(2'082'844'800)}), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes moov = atom("moov", atom("mvhd", row.mvhd));
        Files::ByteSource source(moov);
        EXPECT_EQ(QTVR::creationDate(source, AtomReader::Atom{"moov", 8, moov.size()}), row.expected);
    }
}

TEST(QTVR, Sniffs) {
    struct Row {
        const char* name;
        std::function<void(Movie&)> change;
        std::optional<QTVR::Sniffed> expected;
    };
    // A panorama track decides, even next to an object track. Without a scene track, an "STpn"
    // handler or controller marks a 1.0 panorama and an "stna" controller marks an object movie. A
    // movie with neither scene nor panorama track is not QuickTime VR at all.
    const std::vector<Row> rows{
        {"panorama", [](Movie&) {}, QTVR::Sniffed::panorama},
        {"compressed header", [](Movie& m) { m.compressHeader = true; }, QTVR::Sniffed::panorama},
        {"object track too", [](Movie& m) { m.objectTrack = true; }, QTVR::Sniffed::panorama},
        {"object movie", [](Movie& m) { m.objectTrack = true, m.panoTrack = false; }, QTVR::Sniffed::objectMovie},
        {"1.0 track", [](Movie& m) { m.sceneTrack = false, m.extraHandler = "STpn"; }, QTVR::Sniffed::version1Panorama},
        {"1.0 controller", [](Movie& m) { m.sceneTrack = false, m.controllerType = "STpn"; }, QTVR::Sniffed::version1Panorama},
        {"object controller", [](Movie& m) { m.sceneTrack = false, m.controllerType = "stna"; }, QTVR::Sniffed::objectMovie},
        {"ordinary movie", [](Movie& m) { m.sceneTrack = false, m.panoTrack = false; }, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Movie movie;
        row.change(movie);
        EXPECT_EQ(sniffMovie(movie), row.expected);
    }
    // Bytes that are not a movie, and a path that cannot be opened, both sniff as nothing rather
    // than as an error.
    const Bytes nothing = TestSupport::bytes("not a movie at all");
    EXPECT_FALSE(QTVR::sniff(Files::ByteSource(nothing)));
    EXPECT_FALSE(QTVR::sniff("/nonexistent/pano.mov"));
}

// A compressed header inflated by the sniff serves the read that follows, of that file only and
// only while it is unchanged.
TEST(QTVR, ReadsAfterASniffTheFileAsItIs) {
    // The two- and three-column movies are 32 and 48 wide, so the width read back tells which
    // file's header was used.
    TestSupport::TemporaryDirectory folder;
    Movie two = cylinder(2, 1, 16, 16), three = cylinder(3, 1, 16, 16);
    two.compressHeader = three.compressHeader = true;
    const auto path = folder.write("pano.mov", build(two));
    const auto other = folder.write("other.mov", build(three));
    struct Row {
        const char* name;
        std::function<void()> between;  // after the sniff of `path`, before the read
        std::filesystem::path read;
        std::int64_t width;
    } rows[] = {
        {"the same file", [] {}, path, 32},
        {"another file", [] {}, other, 48},
        {"the file rewritten in place", [&] { std::ofstream(path, std::ios::binary | std::ios::trunc).write(
                                                  reinterpret_cast<const char*>(build(three).data()),
                                                  static_cast<std::streamsize>(build(three).size())); },
         path, 48},
        {"the file replaced", [&] { std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing); },
         path, 48},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The file is rewritten before every row so one row's replacement does not carry over into
        // the next row's sniff.
        folder.write("pano.mov", build(two));
        ASSERT_EQ(QTVR::sniff(path), QTVR::Sniffed::panorama);
        row.between();
        auto panorama = QTVR::read(row.read);
        ASSERT_TRUE(panorama) << panorama.error().description();
        ASSERT_FALSE(panorama->images.empty());
        // After a rewrite or a replacement, the read must see the new 48-wide contents rather than
        // the 32-wide header kept from the sniff.
        EXPECT_EQ(panorama->images.front().width(), row.width);
    }
}

// The sample cap holds for each track on its own: a scene track at the cap (or claiming more)
// leaves the panorama and picture tracks their own samples.
TEST(QTVR, CapsSamplesPerTrack) {
    // The cap is 1,048,576 samples. A scene track just below it or at it keeps its count, and a
    // claim of one more is cut to the cap.
    const struct {
        std::uint32_t sceneSamples;
        std::int64_t nodeCount;
    } rows[]{{1'048'568, 1'048'568}, {1'048'576, 1'048'576}, {1'048'577, 1'048'576}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sceneSamples);
        Movie movie = cylinder(4, 2, 16, 16);
        movie.oneByteNodeSamples = row.sceneSamples;
        auto panorama = readMovie(movie);
        ASSERT_TRUE(panorama) << panorama.error().description();
        // Whatever the scene track claims, the 4 × 2 grid of 16-pixel tiles still stitches to 64 ×
        // 32, so the other tracks kept their own samples.
        EXPECT_EQ(panorama->nodeCount, row.nodeCount);
        ASSERT_EQ(panorama->images.size(), 1u);
        EXPECT_EQ(panorama->images[0].width(), 64);
        EXPECT_EQ(panorama->images[0].height(), 32);
    }
}

// Every refusal, with the exact message the host receives.
TEST(QTVR, RefusesWithItsMessages) {
    const std::string damaged = "the QuickTime VR panorama is damaged: ";
    struct Row {
        const char* name;
        std::function<void(Movie&)> change;
        std::string message;
    };
    // The "pictures elsewhere" row also sets Cinepak tiles, yet gets the other-file message, so
    // data location is checked before the codec. Tile numbers in messages count from 1, which is
    // why tiles[1] is reported as tile 2. The expected count 65535 × 65535 = 4,294,836,225 is
    // reported in full. A claim of 0xFFFFFFF0 samples surfaces as tile 1 failing to decode, and 70
    // × 70 tiles a face is refused as too large.
    const std::vector<Row> rows{
        {"object node", [](Movie& m) { m.defaultNodeType = "obje", m.objectTrack = true; },
         "QuickTime VR object movies are not supported"},
        {"object track, no panorama track", [](Movie& m) { m.panoTrack = false, m.objectTrack = true; },
         "QuickTime VR object movies are not supported"},
        {"1.0 panorama", [](Movie& m) { m.sceneTrack = false, m.extraHandler = "STpn"; },
         "QuickTime VR 1.0 panoramas are not supported"},
        {"pictures elsewhere", [](Movie& m) { m.pictureDataInFile = false, m.tileCodec = "cvid"; },
         "the panorama's pictures are stored in another file"},
        {"Cinepak tiles", [](Movie& m) { m.tileCodec = "cvid"; }, "QuickTime VR panoramas with Cinepak tiles are not supported"},
        {"Animation tiles", [](Movie& m) { m.tileCodec = "rle "; }, "QuickTime VR panoramas with Animation tiles are not supported"},
        {"other tiles", [](Movie& m) { m.tileCodec = "avc1"; },
         "QuickTime VR panoramas with \u201C" "avc1\u201D tiles are not supported"},
        {"no tile description", [](Movie& m) { m.tileCodec.clear(); }, "QuickTime VR panoramas with unknown tiles are not supported"},
        {"undecodable tile", [](Movie& m) { m.tiles[1] = TestSupport::bytes("\xFF\xD8\xFF\xE0 broken"); },
         "tile 2 of the QuickTime VR panorama could not be decoded"},
        {"no QuickTime VR track", [](Movie& m) { m.sceneTrack = false; }, damaged + "it has no QuickTime VR track"},
        {"no panorama track", [](Movie& m) { m.panoTrack = false; }, damaged + "it has no panorama track"},
        {"picture track index past the list", [](Movie& m) { m.imageRefTrackIndex = 2; }, damaged + "its picture track is missing"},
        {"unknown type", [](Movie& m) { m.panoType = "abcd"; }, damaged + "its panorama type abcd is unknown"},
        {"too few tiles", [](Movie& m) { m.framesX = 4, m.framesY = 2, m.tiles.resize(7, m.tiles[0]); },
         damaged + "it has 7 tiles where 8 were expected"},
        {"a cube of 18 tiles", [](Movie& m) { m.panoType = "cube", m.tiles.resize(18, m.tiles[0]); }, damaged + "it has 18 cube tiles"},
        {"a 65535 x 65535 grid", [](Movie& m) { m.framesX = 65535, m.framesY = 65535; },
         damaged + "it has 2 tiles where 4294836225 were expected"},
        {"millions of samples", [](Movie& m) { m.claimedTileCount = 0xFFFFFFF0; },
         "tile 1 of the QuickTime VR panorama could not be decoded"},
        {"a cube of 70 x 70 tiles a face", [](Movie& m) { m.panoType = "cube", m.claimedTileCount = 6 * 4900; },
         damaged + "its pictures are too large"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a valid 2 × 1 cylinder, so the single change is what the reader
        // refuses.
        Movie movie = cylinder(2, 1, 16, 16);
        row.change(movie);
        auto panorama = readMovie(movie);
        ASSERT_FALSE(panorama);
        EXPECT_EQ(panorama.error().description(), row.message);
    }
    // One tile far larger than the panorama may be is refused from its header (its frame header
    // says 60000 x 60000).
    const Bytes sof{0xFF, 0xC0};
    Movie huge = cylinder(1, 1, 16, 16);
    Bytes& tile = huge.tiles[0];
    // Finds the JPEG SOF0 marker; an ASSERT that it was found guards the writes below.
    const std::size_t frame = static_cast<std::size_t>(std::search(tile.begin(), tile.end(), sof.begin(), sof.end()) - tile.begin());
    ASSERT_LT(frame, tile.size());
    const Bytes side = u16(60000);
    // Past the SOF0 marker come a 2-byte length and a 1-byte precision, so the height sits at
    // marker + 5 and the width at marker + 7, each a big-endian 16-bit value.
    std::copy(side.begin(), side.end(), tile.begin() + static_cast<std::ptrdiff_t>(frame + 5));
    std::copy(side.begin(), side.end(), tile.begin() + static_cast<std::ptrdiff_t>(frame + 7));
    EXPECT_EQ(readMovie(huge).error().description(), damaged + "its pictures are too large");
}

TEST(QTVR, RefusesDamagedMovieHeaders) {
    const std::string unreadable = "the movie's compressed header could not be read";
    Movie movie = cylinder(1, 1, 16, 16);
    movie.compressHeader = true;
    // A compressed header puts the moov inside a "cmvd" atom after a "zlib" compressor tag; each
    // row damages one part of that.
    const Bytes good = build(movie);
    struct Row {
        const char* name;
        std::function<void(Bytes&)> change;
        std::string message;
    };
    auto find = [](const Bytes& bytes, const std::string& text) {
        return static_cast<std::size_t>(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) - bytes.begin());
    };
    auto putSize = [](Bytes& bytes, std::size_t at, std::uint32_t value) {
        const Bytes field = u32(value);
        std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    };
    const std::vector<Row> rows{
        {"not zlib", [&](Bytes& b) { b[find(b, "zlib")] = 'g'; }, unreadable},
        // The stream still fills the size declared; the header it gives is then one byte short of its moov.
        {"declared one byte short", [&](Bytes& b) { const auto at = find(b, "cmvd") + 4; putSize(b, at, (b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]) - 1); }, unreadable},
        {"declared 7 bytes", [&](Bytes& b) { putSize(b, find(b, "cmvd") + 4, 7); }, unreadable},
        {"declared 64 MiB and one", [&](Bytes& b) { putSize(b, find(b, "cmvd") + 4, (64 << 20) + 1); }, unreadable},
        {"declared more than it holds", [&](Bytes& b) { putSize(b, find(b, "cmvd") + 4, 1 << 20); }, unreadable},
        {"no movie header", [&](Bytes& b) { b[find(b, "moov")] = 'x'; }, "the QuickTime VR panorama is damaged: it has no movie header"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bytes = good;
        row.change(bytes);
        auto panorama = QTVR::read(Files::ByteSource(bytes));
        ASSERT_FALSE(panorama);
        EXPECT_EQ(panorama.error().description(), row.message);
    }
    // A zlib stream that is only its first byte cannot inflate to even one byte.
    EXPECT_EQ(QTVR::inflateZlib(Bytes{0x78}, 1), std::nullopt);
    // A file that cannot be opened reports the general unreadable decode error, not a
    // damaged-panorama message.
    EXPECT_EQ(QTVR::read("/nonexistent/pano.mov").error().description(), description(DecodeError::unreadable));
}

// Every prefix of a movie, and every byte of its header turned, reads or refuses without harm.
TEST(QTVR, SurvivesCutAndDamagedMovies) {
    Movie cubic = cube(1, 8);
    // Identity orientations make the cube path also parse an orientation atom while it is being
    // cut.
    cubic.cubeOrientations = std::vector<std::array<float, 4>>(6, {1, 0, 0, 0});
    Movie compressed = cylinder(2, 1, 8, 8);
    compressed.compressHeader = true;
    for (const Movie& movie : {cubic, compressed}) {
        const Bytes good = build(movie);
        // Every seventh prefix, from empty up to one byte short of whole, is read only to check
        // that it returns.
        for (std::size_t length = 0; length < good.size(); length += 7) {
            const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
            (void)QTVR::read(Files::ByteSource(cut));
        }
        // Walks back over the last 1500 bytes in steps of 3, flipping one byte at a time by XOR
        // with 0xA5.
        for (std::size_t at = good.size() - 1; at > good.size() - 1500 && at > 0; at -= 3) {
            Bytes bent = good;
            bent[at] ^= 0xA5;
            (void)QTVR::sniff(Files::ByteSource(bent));
            auto panorama = QTVR::read(Files::ByteSource(bent));
            // When a damaged movie still reads, its geometry must have a finite default field of
            // view.
            if (panorama) {
                EXPECT_TRUE(std::isfinite(QTVR::geometry(panorama.value()).defaultFOV));
            }
        }
    }
}

}  // namespace
