/*
 * Tests for recognising equirectangular panoramas from their panorama tags and pixel size. They
 * also cover deriving the Facts (covered fractions, pose and initial view), the sizes the viewer
 * and poster decoding derive from them, and the tags written for an exported size. Tag sets are
 * built by overriding a base set with `with`, and spherePicture writes small JPEGs carrying those
 * tags in XMP, optionally turned by an EXIF orientation set with exiv2. The last tests check that
 * reading a file and reading its packet plus properties give the same sphere.
 */
#include "Decoding/Sphere.hpp"
#include "Platform/Image/PictureDestination.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Metadata/PanoramaXMP.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Sphere::Facts;
using Sphere::Tags;

// Only the projection, with no crop or full-panorama sizes, so the sizes must come from the pixel
// dimensions.
const Tags equirectangular{{"ProjectionType", "equirectangular"}};

// Takes the base by value and returns a copy in which each entry of more replaces or adds the tag
// of that name.
Tags with(Tags tags, const Tags& more) {
    for (const auto& [name, text] : more) tags[name] = text;
    return tags;
}

// An 8000 × 4000 panorama cropped to a 8000 × 2000 band starting 1000 down: 1000 / 4000 = 0.25 is
// missing above and (4000 − 1000 − 2000) / 4000 = 0.25 below.
const Tags band = with(equirectangular, {{"FullPanoWidthPixels", "8000"},
                                         {"FullPanoHeightPixels", "4000"},
                                         {"CroppedAreaImageWidthPixels", "8000"},
                                         {"CroppedAreaImageHeightPixels", "2000"},
                                         {"CroppedAreaLeftPixels", "0"},
                                         {"CroppedAreaTopPixels", "1000"}});

// Per the rows, a whole sphere needs a width-to-height ratio within 0.1 of 2 (1.9 passes, 2.11 and
// 1.6 fail). The projection is trimmed and matched in any case, and a UsePanoramaViewer of False
// or 0 rejects it. Crop values must be numbers inside the panorama, and the cropped width may
// exceed the full width by 4 of 8000 pixels but not by 16.
TEST(Sphere, RecognisesEquirectangularPicturesByTheirTags) {
    struct Row {
        const char* name;
        Tags tags;
        std::int64_t width, height;
        bool sphere;
    };
    const Row rows[] = {
        {"a whole sphere", equirectangular, 4000, 2000, true},
        {"a whole sphere must be twice as wide as high", equirectangular, 4000, 2500, false},
        {"within a tenth of 2", equirectangular, 1900, 1000, true},
        {"beyond it", equirectangular, 2110, 1000, false},
        {"trimmed and any letter case", {{"ProjectionType", " Equirectangular\n"}}, 4000, 2000, true},
        {"cylindrical", {{"ProjectionType", "cylindrical"}}, 4000, 2000, false},
        {"no projection", {{"UsePanoramaViewer", "True"}}, 4000, 2000, false},
        {"viewer off", with(equirectangular, {{"UsePanoramaViewer", "False"}}), 4000, 2000, false},
        {"viewer 0", with(equirectangular, {{"UsePanoramaViewer", "0"}}), 4000, 2000, false},
        {"viewer yes", with(equirectangular, {{"UsePanoramaViewer", "yes"}}), 4000, 2000, true},
        {"no size", equirectangular, 0, 0, false},
        {"a crop property that is no number", with(equirectangular, {{"CroppedAreaTopPixels", "abc"}}), 4000, 2000, false},
        {"left at the full width", with(band, {{"CroppedAreaLeftPixels", "8000"}}), 8000, 2000, false},
        {"a negative top", with(band, {{"CroppedAreaTopPixels", "-1"}}), 8000, 2000, false},
        {"0.05 % wider than the full panorama", with(band, {{"CroppedAreaImageWidthPixels", "8004"}}), 8004, 2000, true},
        {"0.2 % wider", with(band, {{"CroppedAreaImageWidthPixels", "8016"}}), 8016, 2000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Sphere::facts(row.tags, row.width, row.height).has_value(), row.sphere);
    }
}

// A whole sphere with no pose or view tags gives a default-constructed Facts, so the other rows
// name only the fields they change.
TEST(Sphere, ComputesCoversPoseAndInitialView) {
    struct Row {
        const char* name;
        Tags tags;
        std::int64_t width, height;
        Facts expected;
    };
    const Facts whole{};
    auto changed = [](auto change) {
        Facts facts;
        change(facts);
        return facts;
    };
    // With only a 1000-pixel cropped height in a 4000-wide picture, the full height is taken as
    // 2000 and the band is centred, leaving 500 / 2000 = 0.25 above and below. The window row
    // covers 1000 to 2000 of 4000: 0.25 is left of it and 0.5 to its right, and its middle at 1500
    // is 500 pixels, or 45 degrees, from the panorama's centre. A pitch of 95 is out of range and
    // dropped, while a roll of −180 is kept.
    const Row rows[] = {
        {"a whole sphere", equirectangular, 4000, 2000, whole},
        {"a band", band, 8000, 2000, changed([](Facts& f) { f.coverTop = 0.25, f.coverBottom = 0.25; })},
        {"only the cropped height: a band centred on the horizon",
         with(equirectangular, {{"CroppedAreaImageHeightPixels", "1000"}}), 4000, 1000,
         changed([](Facts& f) { f.coverTop = 0.25, f.coverBottom = 0.25; })},
        {"a window: the view opens in its middle",
         with(equirectangular, {{"FullPanoWidthPixels", "4000"}, {"CroppedAreaImageWidthPixels", "1000"},
                                {"CroppedAreaLeftPixels", "1000"}, {"CroppedAreaImageHeightPixels", "2000"},
                                {"FullPanoHeightPixels", "2000"}, {"CroppedAreaTopPixels", "0"}}),
         1000, 2000, changed([](Facts& f) { f.coverLeft = 0.25, f.coverRight = 0.5, f.defaultPan = 45; })},
        {"pitch out of range, roll at its end",
         with(equirectangular, {{"PosePitchDegrees", "95"}, {"PoseRollDegrees", "-180"}}), 4000, 2000,
         changed([](Facts& f) { f.roll = -180; })},
        {"the initial heading against the pose's",
         with(equirectangular, {{"PoseHeadingDegrees", "90"}, {"InitialViewHeadingDegrees", "120"}}), 4000, 2000,
         changed([](Facts& f) { f.heading = 90, f.defaultPan = -30; })},
        {"an initial heading past half a turn", with(equirectangular, {{"InitialViewHeadingDegrees", "200"}}), 4000,
         2000, changed([](Facts& f) { f.defaultPan = 160; })},
        {"an initial pitch out of range", with(band, {{"InitialViewPitchDegrees", "100"}}), 8000, 2000,
         changed([](Facts& f) { f.coverTop = 0.25, f.coverBottom = 0.25; })},
        {"an initial pitch", with(equirectangular, {{"InitialViewPitchDegrees", "+12.5 "}}), 4000, 2000,
         changed([](Facts& f) { f.defaultTilt = 12.5; })},
        {"a horizontal field of 90 degrees", with(equirectangular, {{"InitialHorizontalFOVDegrees", "90"}}), 4000,
         2000, changed([](Facts& f) { f.defaultFOV = 73.7398; })},
        {"a field of 180 degrees", with(equirectangular, {{"InitialHorizontalFOVDegrees", "180"}}), 4000, 2000, whole},
        {"a field of 0", with(equirectangular, {{"InitialHorizontalFOVDegrees", "0"}}), 4000, 2000, whole},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto facts = Sphere::facts(row.tags, row.width, row.height);
        ASSERT_TRUE(facts);
        EXPECT_EQ(*facts, row.expected);
        // No view opens at a pan of negative zero.
        if (facts->defaultPan == 0) EXPECT_FALSE(std::signbit(facts->defaultPan));
    }
    const auto bandFacts = Sphere::facts(band, 8000, 2000);
    // The band's missing quarters above and below leave tilts of ±45 degrees and half the height
    // covered, with full pan.
    const auto geometry = Sphere::geometry(Sphere::Found{*bandFacts, band, 8000, 2000}, std::nullopt);
    EXPECT_EQ(geometry.minTilt, -45);
    EXPECT_EQ(geometry.maxTilt, 45);
    EXPECT_EQ(geometry.minPan, -180);
    EXPECT_EQ(geometry.maxPan, 180);
    EXPECT_EQ(geometry.coveredHeight, 0.5);
}

TEST(Sphere, ReadsNumbersWholeAndFinite) {
    // Per the rows, a value must be a finite number filling the whole trimmed text: surrounding
    // whitespace and exponents are accepted, but trailing units, empty text, inf, nan and absent
    // names give nothing.
    const Tags tags{{"a", " 12.5\n"}, {"b", "12px"}, {"c", ""}, {"d", "inf"}, {"e", "-3e2"}, {"f", "nan"}};
    EXPECT_EQ(Sphere::number(tags, "a"), 12.5);
    EXPECT_EQ(Sphere::number(tags, "b"), std::nullopt);
    EXPECT_EQ(Sphere::number(tags, "c"), std::nullopt);
    EXPECT_EQ(Sphere::number(tags, "d"), std::nullopt);
    EXPECT_EQ(Sphere::number(tags, "e"), -300);
    EXPECT_EQ(Sphere::number(tags, "f"), std::nullopt);
    EXPECT_EQ(Sphere::number(tags, "missing"), std::nullopt);
}

TEST(Sphere, DecodesPostersNoLargerThanTheyNeed) {
    // Builds a Found for a whole sphere with only the projection tag; facts must succeed for the
    // given size, since it is dereferenced.
    const auto whole = [](std::int64_t width, std::int64_t height) {
        return Sphere::Found{*Sphere::facts(equirectangular, width, height), equirectangular, width, height};
    };
    EXPECT_EQ(Sphere::posterDecodeEdge(whole(12000, 6000), std::nullopt), 6290);
    // The expected edges follow the size and view: a 400-wide sphere is decoded at its full width,
    // and a 20-degree view of the large sphere needs more than the 6290 used without a view.
    EXPECT_EQ(Sphere::posterDecodeEdge(whole(10, 5), std::nullopt), 16);
    // A small sphere is decoded whole; a narrow view needs more of a large one.
    EXPECT_EQ(Sphere::posterDecodeEdge(whole(400, 200), std::nullopt), 400);
    EXPECT_GT(Sphere::posterDecodeEdge(whole(12000, 6000), PanoramaPoster::ViewAngles{0, 0, 20}), 6290);
}

// A 40 x 20 (or turned) JPEG whose XMP holds the tags, with an EXIF orientation when one is given.
std::filesystem::path spherePicture(const TestSupport::TemporaryDirectory& folder, const char* name, int width,
                                    int height, const Tags& tags, int orientation = 0) {
    // Three bytes per pixel, all 128, with rows width × 3 bytes apart.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 3), 128);
    auto picture = PlatformImage::Picture::make(width, height, {}, width * 3, std::move(pixels)).value();
    PlatformImage::DestinationOptions options;
    options.xmp = *PanoramaXMP::packet({tags.begin(), tags.end()});
    auto path = folder.write(name, PlatformImage::encodePicture(picture, PlatformImage::DestinationFormat::jpeg, options).value());
    // Orientation 0 writes no EXIF orientation.
    if (orientation)
        TestSupport::run("exiv2 -M'set Exif.Image.Orientation Short " + std::to_string(orientation) + "' " +
                         TestSupport::quoted(path));
    return path;
}

// The tags come back as written, and Facts picks up the pose heading.
TEST(Sphere, ReadsTheTagsAndTheDisplayedSizeOfAFile) {
    TestSupport::TemporaryDirectory folder;
    const auto whole = spherePicture(folder, "whole.jpg", 40, 20, with(equirectangular, {{"PoseHeadingDegrees", "30"}}));
    auto found = Sphere::read(whole, std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->width, 40);
    EXPECT_EQ(found->height, 20);
    EXPECT_EQ(found->facts.heading, 30);
    EXPECT_EQ(found->tags.at("PoseHeadingDegrees"), "30");

    // Stored 20 x 40 and turned a quarter by its orientation: a whole sphere as displayed, unless
    // the request asks for it upright.
    const auto turned = spherePicture(folder, "turned.jpg", 20, 40, equirectangular, 6);
    found = Sphere::read(turned, std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->width, 40);
    EXPECT_FALSE(Sphere::read(turned, 1));
    EXPECT_TRUE(Sphere::read(turned, 8));

    // A file without a projection, a missing file and a file that is not a picture all read as no
    // sphere.
    EXPECT_FALSE(Sphere::read(spherePicture(folder, "plain.jpg", 40, 20, {{"Other", "1"}}), std::nullopt));
    EXPECT_FALSE(Sphere::read(folder / "missing.jpg", std::nullopt));
    EXPECT_FALSE(Sphere::read(folder.write("text.jpg", "not a picture"), std::nullopt));
}

TEST(Sphere, MakesExportTagsForTheWrittenSize) {
    TestSupport::TemporaryDirectory folder;
    const auto whole = spherePicture(folder, "whole.jpg", 40, 20, with(equirectangular, {{"UsePanoramaViewer", "True"}}));
    // For a whole sphere, the crop and full sizes are the written size with zero offsets, and the
    // other tags are carried over.
    const Sphere::ExportTags expected{{"CroppedAreaImageHeightPixels", "1000"}, {"CroppedAreaImageWidthPixels", "2000"},
                                      {"CroppedAreaLeftPixels", "0"},           {"CroppedAreaTopPixels", "0"},
                                      {"FullPanoHeightPixels", "1000"},         {"FullPanoWidthPixels", "2000"},
                                      {"ProjectionType", "equirectangular"},    {"UsePanoramaViewer", "True"}};
    const auto wholeSphere = Sphere::read(whole, std::nullopt);
    ASSERT_TRUE(wholeSphere);
    EXPECT_EQ(Sphere::exportMetadata(*wholeSphere, 2000, 1000), expected);

    const auto banded = Sphere::read(spherePicture(folder, "band.jpg", 80, 20, band), std::nullopt);
    ASSERT_TRUE(banded);
    // The 80 × 20 band written at 4000 × 1000 scales by 4000 / 8000 = 0.5: full 4000 × 2000 and
    // top 1000 × 0.5 = 500.
    auto tags = Sphere::exportMetadata(*banded, 4000, 1000);
    ASSERT_TRUE(tags);
    const Tags written(tags->begin(), tags->end());
    EXPECT_EQ(written.at("FullPanoWidthPixels"), "4000");
    EXPECT_EQ(written.at("FullPanoHeightPixels"), "2000");
    EXPECT_EQ(written.at("CroppedAreaTopPixels"), "500");

    // A zero written width gives no tags.
    EXPECT_FALSE(Sphere::exportMetadata(*wholeSphere, 0, 1000));
}

// A sphere read from a packet and a property map, as an export reads it from the file it decoded,
// is the sphere read from the file.
TEST(Sphere, ReadsThePacketAndPropertiesOfOneOpening) {
    TestSupport::TemporaryDirectory folder;
    const auto turned = spherePicture(folder, "turned.jpg", 20, 40, with(equirectangular, {{"PoseHeadingDegrees", "30"}}), 6);
    // The packet and the properties of image 0 are taken from one opening of the file.
    auto source = PlatformImage::PictureSource::open(turned);
    ASSERT_TRUE(source);
    const auto packet = source->xmpPacket();
    const PropertyMap properties = source->properties(0);
    for (const std::optional<std::int64_t> orientation : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{1}}) {
        const auto fromFile = Sphere::read(turned, orientation);
        const auto fromOpening = Sphere::read(packet, properties, orientation);
        ASSERT_EQ(fromFile.has_value(), fromOpening.has_value());
        // With orientation 1 the turned file is not a sphere, so both reads must be empty and
        // there is nothing further to compare.
        if (!fromFile) continue;
        EXPECT_EQ(fromOpening->facts, fromFile->facts);
        EXPECT_EQ(fromOpening->tags, fromFile->tags);
        EXPECT_EQ(fromOpening->width, fromFile->width);
        EXPECT_EQ(fromOpening->height, fromFile->height);
    }
    // An empty packet or an empty property map each give no sphere.
    EXPECT_FALSE(Sphere::read(std::span<const std::uint8_t>{}, properties, std::nullopt));
    EXPECT_FALSE(Sphere::read(packet, PropertyMap{}, std::nullopt));
}

}  // namespace
