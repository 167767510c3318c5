/*
 * Exercises Router end to end. Fixtures are made by command-line image tools or byte builders in a
 * temporary directory and passed through Router::handle. The answer's WebP thumbnail is decoded
 * back so its size can be checked beside the summary, the property map and the error text. A final
 * table walks Router::Walk for each operation and kind of file, fixing the order of roads each one
 * tries. roadFor is checked against the first step of the same walk.
 */
#include "Operations/Router.hpp"

#include "Platform/Image/PictureSource.hpp"
#include "Support/Base64.hpp"

#include "TestSupport/DocumentFixtures.hpp"
#include "TestSupport/PNGBytes.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/QTVRMovie.hpp"
#include "TestSupport/TemporaryDirectory.hpp"


#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::run;

// Builds a thumbnail-only request with id 1 and quality 80; tests copy it and change single
// fields.
DecodeRequest request(const std::filesystem::path& path, std::int64_t maxPixel = 512) {
    DecodeRequest request;
    request.id = "1";
    request.path = path.string();
    request.maxPixel = maxPixel;
    request.quality = 80;
    request.thumbnailOnly = true;
    return request;
}

// The size of the answer's thumbnail, read back from its WebP bytes.
std::pair<int, int> thumbnailSize(const DecodeResponse& response) {
    EXPECT_TRUE(response.webpBase64);
    // Returns {0, 0} after the failed expectation, so the caller's comparison fails instead of
    // dereferencing an empty optional.
    if (!response.webpBase64) return {0, 0};
    auto bytes = Base64::decode(*response.webpBase64);
    EXPECT_TRUE(bytes);
    auto source = PlatformImage::PictureSource::fromBytes(*bytes);
    EXPECT_TRUE(source);
    // The type identifier confirms the bytes really are WebP before their size is trusted.
    EXPECT_EQ(source->type(), "org.webmproject.webp");
    auto picture = source->thumbnail(0, {});
    EXPECT_TRUE(picture);
    return {picture->width(), picture->height()};
}

TEST(Router, ClampsMaxPixelAndNeverEnlarges) {
    TemporaryDirectory folder;
    auto wide = folder / "wide.png";
    run("convert -size 9000x30 gradient:red-blue " + quoted(wide));
    // Rows are maxPixel, then the expected width and height for a 9000 x 30 picture. 0 and -5 are
    // raised to 16, giving 16 x 1 (30 x 16 / 9000 rounds up to one row). 100000 is capped at 8192,
    // so 30 x 8192 / 9000 = 27.3 gives 27. 512 gives 1.7, rounded to 2.
    const std::tuple<std::int64_t, int, int> rows[] = {{0, 16, 1}, {-5, 16, 1}, {100000, 8192, 27}, {512, 512, 2}};
    for (const auto& [maxPixel, width, height] : rows) {
        SCOPED_TRACE(maxPixel);
        DecodeResponse response = Router::handle(request(wide, maxPixel));
        ASSERT_FALSE(response.error) << *response.error;
        EXPECT_EQ(thumbnailSize(response), (std::pair{width, height}));
        ASSERT_TRUE(response.summary);
        EXPECT_EQ(response.summary->width, 9000);  // the picture's own size, not the thumbnail's
        EXPECT_EQ(response.summary->format, "PNG");
    }
}

TEST(Router, AnswersAJPEGWithItsUprightThumbnailSummaryAndMap) {
    TemporaryDirectory folder;
    auto path = folder / "camera.jpg";
    run("convert -size 120x80 gradient:red-blue " + quoted(path));
    // exiv2 writes orientation 6 onto a 120 x 80 picture, so the thumbnail and summary are
    // expected upright at 80 x 120, while the map's PixelWidth keeps the stored 120.
    run("exiv2 -M'set Exif.Image.Make Acme' -M'set Exif.Image.Model Z9' -M'set Exif.Image.Orientation 6' "
        "-M'set Exif.Photo.DateTimeOriginal 2024:01:01 12:00:00' -M'set Exif.Photo.OffsetTimeOriginal +01:00' "
        "-M'set Exif.Photo.LensModel Wide' " + quoted(path));
    DecodeResponse response = Router::handle(request(path));
    ASSERT_FALSE(response.error) << *response.error;
    EXPECT_FALSE(response.usedFallback);
    EXPECT_EQ(thumbnailSize(response), (std::pair{80, 120}));
    ASSERT_TRUE(response.summary);
    const Summary& summary = *response.summary;
    EXPECT_EQ(summary.width, 80);
    EXPECT_EQ(summary.height, 120);
    EXPECT_EQ(summary.orientation, 6);
    EXPECT_EQ(summary.format, "JPEG");
    // The capture clock with its +01:00 offset taken off, counted in seconds since the Unix epoch.
    EXPECT_EQ(summary.captureDate, 1704106800.0);
    EXPECT_EQ(summary.camera, "Acme Z9");
    EXPECT_EQ(summary.lens, "Wide");
    ASSERT_TRUE(response.exif);
    EXPECT_TRUE(response.exif->at("{Exif}").as<PropertyMap>());
    EXPECT_EQ(*response.exif->at("PixelWidth").as<std::int64_t>(), 120);
    // Only the thumbnail was asked for.
    EXPECT_FALSE(response.keywords);
    EXPECT_FALSE(response.featurePrint);
    EXPECT_FALSE(response.featurePrintReason);
}

TEST(Router, RequestedOrientationTurnsThePictureAndEntersItsMap) {
    TemporaryDirectory folder;
    auto path = folder / "plain.png";
    run("convert -size 60x20 gradient:red-blue " + quoted(path));
    DecodeRequest turned = request(path);
    // Orientation 6 turns the 60 x 20 picture to 20 x 60 and is written both at the map's top
    // level and inside its {TIFF} group.
    turned.orientation = 6;
    DecodeResponse response = Router::handle(turned);
    ASSERT_FALSE(response.error) << *response.error;
    EXPECT_EQ(thumbnailSize(response), (std::pair{20, 60}));
    EXPECT_EQ(response.summary->width, 20);
    EXPECT_EQ(response.summary->height, 60);
    EXPECT_EQ(*response.exif->at("Orientation").as<std::int64_t>(), 6);
    EXPECT_EQ(*response.exif->at("{TIFF}").as<PropertyMap>()->at("Orientation").as<std::int64_t>(), 6);

    // 0 and 9 lie outside the eight orientations, so the requested value is ignored: no turn and
    // no Orientation key.
    for (std::int64_t ignored : {0, 9}) {
        turned.orientation = ignored;
        DecodeResponse plain = Router::handle(turned);
        EXPECT_EQ(thumbnailSize(plain), (std::pair{60, 20}));
        EXPECT_FALSE(plain.exif->count("Orientation"));
    }
}

TEST(Router, FailuresBecomeTheAnswersError) {
    TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "directory");
    TestSupport::writeBytes(folder / "empty.jpg", {});
    TestSupport::writeBytes(folder / "random.png", {0x13, 0x37, 0xC0, 0xDE, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2});
    // Only a PNG header claiming 100000 x 100000 pixels; no pixel data is needed for the size
    // refusal.
    TestSupport::writeBytes(folder / "huge.png", PNGBytes::headerOnly(100000, 100000));
    // A QuickDraw picture that ends after its version opcode, having drawn nothing.
    std::vector<std::uint8_t> unfinished(512, 0);
    for (int byte : {0, 0, 0, 0, 0, 0, 0, 10, 0, 10, 0x00, 0x11, 0x02, 0xFF}) unfinished.push_back(static_cast<std::uint8_t>(byte));
    TestSupport::writeBytes(folder / "legacy.pict", unfinished);
    // A missing path, a directory, an empty file and random bytes are all expected to give the
    // same message.
    const std::pair<const char*, const char*> rows[] = {
        {"missing.jpg", "file could not be read as an image"},
        {"directory", "file could not be read as an image"},
        {"empty.jpg", "file could not be read as an image"},
        {"random.png", "file could not be read as an image"},
        // The decoder refuses the size, and says so: the system thumbnail service is not asked.
        {"huge.png", "the picture is too large to decode within the memory a request may hold"},
        // QuickDraw pictures have their own decoder alone, whose failure stands.
        {"legacy.pict", "the picture could not be read to its end and drew nothing before it stopped"},
    };
    for (const auto& [name, message] : rows) {
        SCOPED_TRACE(name);
        DecodeResponse response = Router::handle(request(folder / name));
        EXPECT_EQ(response.id, "1");
        // An error keeps the request's id and comes with no thumbnail, no summary and no fallback
        // flag.
        EXPECT_EQ(response.error, message);
        EXPECT_FALSE(response.webpBase64);
        EXPECT_FALSE(response.summary);
        EXPECT_FALSE(response.usedFallback);
    }
    // A quality the encoder refuses fails the encoding, not the service.
    auto good = folder / "good.png";
    run("convert -size 8x8 xc:red " + quoted(good));
    DecodeRequest refused = request(good);
    refused.quality = 150;
    EXPECT_EQ(Router::handle(refused).error, "WebP encoding failed");
}

TEST(Router, CropsAreDecodedLargerAndCutToTheBound) {
    TemporaryDirectory folder;
    auto path = folder / "wide.png";
    run("convert -size 2000x1000 gradient:red-blue " + quoted(path));
    struct Row {
        const char* name;
        CropRect crop;
        std::pair<int, int> thumbnail;
    };
    // A crop whose x lies past the right edge, or that holds NaN, is dropped, leaving the whole
    // 2000 x 1000 picture bounded to 512 x 256.
    const Row rows[] = {
        // Decoded at 1024 (1024 x 512), the middle quarter is 512 x 256.
        {"middle quarter", {0.25, 0.25, 0.5, 0.5}, {512, 256}},
        // Clamped to the last tenth each way: decoded at 5120 (never enlarged: 2000 x 1000), cut 200 x 100.
        {"past the corner", {0.9, 0.9, 0.5, 0.5}, {200, 100}},
        {"no area", {1.2, 0, 0.5, 1}, {512, 256}},
        {"not a number", {std::nan(""), 0, 1, 1}, {512, 256}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecodeRequest cropped = request(path);
        cropped.crop = row.crop;
        DecodeResponse response = Router::handle(cropped);
        ASSERT_FALSE(response.error) << *response.error;
        EXPECT_EQ(thumbnailSize(response), row.thumbnail);
        ASSERT_TRUE(response.summary);
        // The summary always describes the whole source picture, whatever crop was applied.
        EXPECT_EQ(response.summary->width, 2000);
    }
}

TEST(Router, VectorDocumentsDecode) {
    TemporaryDirectory folder;
    TestSupport::writeText(folder / "page.pdf", DocumentFixtures::pagePDF(300, 200, 0));
    // The .ai file holds the same PDF page; the two rows differ only in extension, and the
    // summary's format follows it.
    TestSupport::writeText(folder / "drawing.ai", DocumentFixtures::pagePDF(300, 200, 0));
    TestSupport::writeText(folder / "shape.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200">)"
                                                      R"(<rect width="150" height="100" fill="#00f"/></svg>)");
    const std::tuple<const char*, const char*, int, int> rows[] = {
        // Pages are drawn at the size asked, larger than their size in points; the summary keeps the points.
        {"page.pdf", "PDF", 300, 200},
        {"drawing.ai", "AI", 300, 200},
        {"shape.svg", "SVG", 300, 200},
    };
    for (const auto& [name, format, width, height] : rows) {
        SCOPED_TRACE(name);
        DecodeResponse response = Router::handle(request(folder / name, 600));
        ASSERT_FALSE(response.error) << *response.error;
        EXPECT_FALSE(response.usedFallback);
        ASSERT_TRUE(response.summary);
        EXPECT_EQ(response.summary->format, format);
        EXPECT_EQ(response.summary->width, width);
        EXPECT_EQ(response.summary->height, height);
    }
    // At maxPixel 600, the 300 x 200 point page is drawn at 600 x 400, twice its size in points.
    EXPECT_EQ(thumbnailSize(Router::handle(request(folder / "page.pdf", 600))), (std::pair{600, 400}));
}

TEST(Router, DevelopedSourceLendsItsFactsToTheRendition) {
    TemporaryDirectory folder;
    auto rendition = folder / "rendition.png";
    run("convert -size 60x40 gradient:red-blue " + quoted(rendition));
    DecodeRequest developed = request(rendition);
    DecodeSource source;
    // The source file does not exist, yet the answer is expected to succeed, with format,
    // orientation and camera taken from these fields.
    source.path = (folder / "missing.CR2").string();
    source.orientation = 6;
    source.width = 4000;
    source.height = 3000;
    source.make = "Acme";
    source.model = "Z9";
    source.exif = std::map<std::string, ExifFill>{{"FNumber", ExifFill{2.8}}};
    developed.source = source;
    developed.projection = VideoProjection{};  // never taken with a source
    DecodeResponse response = Router::handle(developed);
    ASSERT_FALSE(response.error) << *response.error;
    ASSERT_TRUE(response.summary);
    EXPECT_EQ(response.summary->format, "CR2");
    EXPECT_EQ(response.summary->orientation, 6);
    EXPECT_EQ(response.summary->camera, "Acme Z9");
    // The rendition is turned by the source's orientation.
    EXPECT_EQ(thumbnailSize(response), (std::pair{40, 60}));
}

TEST(Router, SphericalRoadsThatDeclineLeaveThePictureToTheDecoders) {
    TemporaryDirectory folder;
    auto path = folder / "frame.png";
    run("convert -size 80x40 gradient:red-blue " + quoted(path));
    DecodeRequest spherical = request(path);
    VideoProjection projection;
    projection.projection = "equirectangular";
    spherical.projection = projection;
    // The expected 26 x 15 poster follows from this 80 x 40 equirectangular frame together with
    // these three view numbers.
    spherical.view = PosterView{10, 5, 60};
    // A 360-degree picture gets the poster of the requested view, at about its own pixel density.
    DecodeResponse poster = Router::handle(spherical);
    ASSERT_FALSE(poster.error) << *poster.error;
    EXPECT_EQ(thumbnailSize(poster), (std::pair{26, 15}));
    // A projection that is no 360-degree layout declines to the decoders.
    spherical.projection->projection = "fisheye";
    DecodeResponse response = Router::handle(spherical);
    ASSERT_FALSE(response.error) << *response.error;
    EXPECT_EQ(thumbnailSize(response), (std::pair{80, 40}));
    ASSERT_TRUE(response.summary);
    EXPECT_EQ(response.summary->format, "PNG");
    // On the decoder road, frameBlank is expected to be false or absent.
    EXPECT_FALSE(response.frameBlank);
}

// Which roads each operation may take for a file, in the order it tries them. Operations read the
// same file differently on purpose; a row that changes here changes what some answer says.
TEST(RouterRoads, EachOperationTakesItsOwnRoadsInOrder) {
    using Router::Operation;
    using Router::Road;
    TemporaryDirectory folder;
    // Both movies share the .mov extension, and only the built panorama takes the quickTimeVR
    // road, so routing reads content as well as extension.
    TestSupport::writeBytes(folder / "pano.mov", TestSupport::QTVRMovie::build(TestSupport::QTVRMovie::cylinder(2, 1, 8, 8)));
    TestSupport::writeBytes(folder / "clip.mov", {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    TestSupport::writeBytes(folder / "old.pict", {0});
    TestSupport::writeBytes(folder / "still.png", PNGBytes::gradient(4, 4));
    struct Row {
        const char* name;
        Operation operation;
        Router::File file;
        std::vector<Road> roads;
    };
    const Router::File pano{folder / "pano.mov"}, clip{folder / "clip.mov"}, pict{folder / "old.pict"},
        still{folder / "still.png"};
    // Each variant sets one more trailing flag on File for the same file; the rows below show
    // which roads each flag opens.
    const Router::File projectedPict{folder / "old.pict", true}, projectedStill{folder / "still.png", true},
        pairedStill{folder / "still.png", false, true}, developedStill{folder / "still.png", false, false, true};
    // In every row here, systemFallback ends each decode and export list and never appears for
    // signature or panorama. Print and analyze take only wholeFile, whatever the file is.
    const Row rows[] = {
        {"decode: a QuickTime VR movie before any movie", Operation::decode, pano,
         {Road::quickTimeVR, Road::movie, Road::photoSphere, Road::vectorPage, Road::picture, Road::systemFallback}},
        {"decode: a movie that is no panorama", Operation::decode, clip,
         {Road::movie, Road::photoSphere, Road::vectorPage, Road::picture, Road::systemFallback}},
        {"decode: a QuickDraw picture stays off the spherical roads", Operation::decode, projectedPict,
         {Road::quickDraw, Road::vectorPage, Road::picture, Road::systemFallback}},
        {"decode: a projected picture", Operation::decode, projectedStill,
         {Road::videoSphereFrame, Road::photoSphere, Road::vectorPage, Road::picture, Road::systemFallback}},
        {"decode: a developed rendition", Operation::decode, developedStill,
         {Road::developedSource, Road::vectorPage, Road::picture, Road::systemFallback}},
        {"export: no spherical road", Operation::exportPicture, projectedStill, {Road::picture, Road::systemFallback}},
        {"export: a QuickTime VR movie", Operation::exportPicture, pano,
         {Road::quickTimeVR, Road::movie, Road::picture, Road::systemFallback}},
        {"export: a QuickDraw picture", Operation::exportPicture, pict,
         {Road::quickDraw, Road::picture, Road::systemFallback}},
        {"signature: spheres tried even for a QuickDraw picture", Operation::signature, projectedPict,
         {Road::videoSphereFrame, Road::photoSphere, Road::quickDraw, Road::picture}},
        {"signature: a stereo pair by its packing", Operation::signature, pairedStill,
         {Road::photoSphere, Road::framePacked, Road::picture}},
        {"signature: a movie, without the system's thumbnail", Operation::signature, clip,
         {Road::movie, Road::photoSphere, Road::picture}},
        {"panorama: a QuickTime VR movie, else a sphere", Operation::panorama, pano, {Road::quickTimeVR, Road::photoSphere}},
        {"panorama: a picture can only be a sphere", Operation::panorama, still, {Road::photoSphere}},
        {"print: the bytes whole, even of a movie", Operation::print, clip, {Road::wholeFile}},
        {"analyze: the bytes whole", Operation::analyze, pict, {Road::wholeFile}},
    };
    // Walk yields roads until next returns empty. roadFor must equal the walk's first road, so the
    // two answers cannot drift apart.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Router::Walk walk(row.operation, row.file);
        std::vector<Road> taken;
        while (auto road = walk.next()) taken.push_back(*road);
        EXPECT_EQ(taken, row.roads);
        EXPECT_EQ(Router::roadFor(row.operation, row.file), row.roads.front());
    }
}

}  // namespace
