#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureConversion.hpp"

#include "TestSupport/PNGBytes.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/PictureFixtures.hpp"
#include "TestSupport/ProcessMemory.hpp"
#include "TestSupport/Sanitizers.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>

namespace {

using namespace PlatformImage;
using TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::run;

const PropertyMap& group(const PropertyMap& map, const char* key) {
    static const PropertyMap empty;
    auto found = map.find(key);
    if (found == map.end() || !found->second.as<PropertyMap>()) return empty;
    return *found->second.as<PropertyMap>();
}

template <class T>
const T* value(const PropertyMap& map, const char* key) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : found->second.as<T>();
}

// A JPEG carrying the metadata a camera writes, set with the exiv2 tool.
std::filesystem::path cameraJPEG(const TemporaryDirectory& folder) {
    auto path = folder / "camera.jpg";
    run("convert -size 120x80 gradient:red-blue " + quoted(path));
    run("exiv2 -M'set Exif.Image.Make Acme' -M'set Exif.Image.Model Acme Z9' "
        "-M'set Exif.Image.Orientation 6' -M'set Exif.Photo.DateTimeOriginal 2024:01:01 12:00:00' "
        "-M'set Exif.Photo.OffsetTimeOriginal +01:00' -M'set Exif.Photo.ExposureTime 1/250' "
        "-M'set Exif.Photo.FNumber 28/10' -M'set Exif.Photo.ISOSpeedRatings 400' "
        "-M'set Exif.Photo.LensModel Acme 24-70' -M'set Exif.GPSInfo.GPSLatitudeRef N' "
        "-M'set Exif.GPSInfo.GPSLatitude 52/1 30/1 0/1' -M'set Exif.GPSInfo.GPSLongitudeRef E' "
        "-M'set Exif.GPSInfo.GPSLongitude 13/1 24/1 36/1' -M'set Iptc.Application2.Keywords tree' "
        "-M'add Iptc.Application2.Keywords lake' -M'set Iptc.Application2.City Berlin' "
        "-M'set Exif.Photo.ExifVersion 48 50 51 50' -M'set Iptc.Application2.TimeCreated 12:20:00+02:00' " +
        quoted(path));
    return path;
}

TEST(PictureSource, PropertiesAreKeyedAndTypedAsThePlatformKeysThem) {
    TemporaryDirectory folder;
    auto path = cameraJPEG(folder);
    auto source = PictureSource::open(path);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), "public.jpeg");
    const PropertyMap map = source->properties(0);

    ASSERT_TRUE(value<std::int64_t>(map, "PixelWidth"));
    EXPECT_EQ(*value<std::int64_t>(map, "PixelWidth"), 120);
    EXPECT_EQ(*value<std::int64_t>(map, "PixelHeight"), 80);
    EXPECT_EQ(*value<std::int64_t>(map, "Orientation"), 6);
    EXPECT_EQ(*value<std::string>(map, "ColorModel"), "RGB");
    EXPECT_EQ(*value<std::int64_t>(map, "Depth"), 8);
    EXPECT_EQ(*value<bool>(map, "HasAlpha"), false);

    const PropertyMap& tiff = group(map, "{TIFF}");
    EXPECT_EQ(*value<std::string>(tiff, "Make"), "Acme");
    EXPECT_EQ(*value<std::string>(tiff, "Model"), "Acme Z9");
    EXPECT_EQ(*value<std::int64_t>(tiff, "Orientation"), 6);

    const PropertyMap& exif = group(map, "{Exif}");
    EXPECT_EQ(*value<std::string>(exif, "DateTimeOriginal"), "2024:01:01 12:00:00");
    EXPECT_EQ(*value<std::string>(exif, "OffsetTimeOriginal"), "+01:00");
    ASSERT_TRUE(value<double>(exif, "ExposureTime"));  // rationals are floats
    EXPECT_DOUBLE_EQ(*value<double>(exif, "ExposureTime"), 0.004);
    EXPECT_DOUBLE_EQ(*value<double>(exif, "FNumber"), 2.8);
    ASSERT_TRUE(value<PropertyArray>(exif, "ISOSpeedRatings"));  // always a list
    EXPECT_EQ(*value<PropertyArray>(exif, "ISOSpeedRatings")->at(0).as<std::int64_t>(), 400);
    EXPECT_EQ(*value<std::string>(exif, "LensModel"), "Acme 24-70");
    ASSERT_TRUE(value<PropertyArray>(exif, "ExifVersion"));  // "0232" is version 2.3.2
    EXPECT_EQ(value<PropertyArray>(exif, "ExifVersion")->size(), 3u);
    EXPECT_EQ(*value<PropertyArray>(exif, "ExifVersion")->at(0).as<std::int64_t>(), 2);

    const PropertyMap& gps = group(map, "{GPS}");
    EXPECT_EQ(*value<std::string>(gps, "LatitudeRef"), "N");
    EXPECT_DOUBLE_EQ(*value<double>(gps, "Latitude"), 52.5);
    EXPECT_NEAR(*value<double>(gps, "Longitude"), 13.41, 1e-9);

    const PropertyMap& iptc = group(map, "{IPTC}");
    ASSERT_TRUE(value<PropertyArray>(iptc, "Keywords"));
    EXPECT_EQ(value<PropertyArray>(iptc, "Keywords")->size(), 2u);
    EXPECT_EQ(*value<std::string>(iptc, "City"), "Berlin");
    EXPECT_EQ(*value<std::string>(iptc, "TimeCreated"), "122000+0200");
}

TEST(PictureSource, ThumbnailsAreBoundedNeverEnlargedAndTurnedOnlyWhenAsked) {
    TemporaryDirectory folder;
    auto path = cameraJPEG(folder);  // stored 120 x 80, orientation 6
    auto source = PictureSource::open(path);
    ASSERT_TRUE(source);
    struct Row {
        const char* name;
        int maxPixelSize;
        bool withTransform;
        int width, height;
    };
    const Row rows[] = {
        {"stored, bounded", 60, false, 60, 40},
        {"turned, bounded", 60, true, 40, 60},
        {"never enlarged", 4000, false, 120, 80},
        {"whole when no bound", 0, true, 80, 120},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto picture = source->thumbnail(0, {row.maxPixelSize, row.withTransform});
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), row.width);
        EXPECT_EQ(picture->height(), row.height);
    }
    EXPECT_EQ(source->thumbnail(1, {64, true}).error(), ThumbnailError::noPicture);
}

TEST(PictureSource, CommonFormatsDecode) {
    TemporaryDirectory folder;
    auto png = folder / "base.png";
    run("convert -size 64x48 gradient:yellow-navy -depth 8 " + quoted(png));
    struct Row {
        const char* file;
        std::string make;  // the peer command that writes the file
        const char* type;
        Sample sample;
        std::int64_t depth = 8;
    };
    const std::vector<Row> rows = {
        {"a.jpg", "convert " + quoted(png) + " ", "public.jpeg", Sample::uint8},
        {"a.png", "convert " + quoted(png) + " -alpha set -channel A -evaluate set 50% ", "public.png", Sample::uint8},
        {"a.tif", "convert " + quoted(png) + " -depth 8 ", "public.tiff", Sample::uint8},
        {"b16.tif", "convert -size 64x48 gradient:yellow-navy -depth 16 ", "public.tiff", Sample::uint16, 16},
        {"a.gif", "convert " + quoted(png) + " ", "com.compuserve.gif", Sample::uint8},
        {"a.webp", "convert " + quoted(png) + " ", "org.webmproject.webp", Sample::uint8},
        {"a.heic", "convert " + quoted(png) + " ", "public.heic", Sample::uint8},
        {"a.avif", "convert " + quoted(png) + " ", "public.avif", Sample::uint8},
        {"a.jp2", "convert " + quoted(png) + " ", "public.jpeg-2000", Sample::uint8},
        {"a.jxl", "vips copy " + quoted(png) + " ", "public.jpeg-xl", Sample::uint8},
        {"a.hdr", "convert " + quoted(png) + " ", "public.radiance", Sample::float32, 32},
        {"a.exr", "convert " + quoted(png) + " ", "com.ilm.openexr-image", Sample::float32, 32},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        auto path = folder / row.file;
        run(row.make + quoted(path));
        auto source = PictureSource::open(path);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->type(), row.type);
        auto picture = source->thumbnail(0, {32, true});
        ASSERT_TRUE(picture);
        EXPECT_EQ(std::max(picture->width(), picture->height()), 32);
        EXPECT_EQ(picture->format().sample, row.sample);
        const PropertyMap map = source->properties(0);
        EXPECT_EQ(*value<std::int64_t>(map, "PixelWidth"), 64);
        EXPECT_EQ(*value<std::int64_t>(map, "PixelHeight"), 48);
        EXPECT_EQ(*value<std::int64_t>(map, "Depth"), row.depth);
        EXPECT_EQ(picture->format().linear, row.sample == Sample::float32);
    }
}

TEST(PictureSource, RefusesWhatIsNoPictureAndSizesPastTheCaps) {
    TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "directory");
    TestSupport::writeBytes(folder / "empty.png", {});
    TestSupport::writeBytes(folder / "random.jpg", {0x13, 0x37, 0xC0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(PictureSource::open(folder / "missing.jpg").error(), SourceError::unopenable);
    EXPECT_EQ(PictureSource::open(folder / "directory").error(), SourceError::unopenable);
    EXPECT_EQ(PictureSource::open(folder / "empty.png").error(), SourceError::unknownType);
    EXPECT_EQ(PictureSource::open(folder / "random.jpg").error(), SourceError::unknownType);
    // QuickDraw pictures are left to their own renderer, even where a general loader reads them.
    run("convert -size 40x30 xc:red " + quoted(folder / "red.pict"));
    EXPECT_EQ(PictureSource::open(folder / "red.pict").error(), SourceError::unknownType);
    // Data of a type we do not know is not handed to the catch-all loader, which claims anything.
    run("convert -size 40x30 xc:red pcx:" + quoted(folder / "red.data"));
    EXPECT_EQ(PictureSource::open(folder / "red.data").error(), SourceError::unknownType);

    // A header claiming 100000 x 100000 pixels is refused before a pixel is decoded.
    TestSupport::writeBytes(folder / "huge.png", PNGBytes::headerOnly(100000, 100000));
    auto huge = PictureSource::open(folder / "huge.png");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->thumbnail(0, {512, true}).error(), ThumbnailError::tooLarge);
}

TEST(PictureSource, BytesDecodeLikeFiles) {
    TemporaryDirectory folder;
    auto path = folder / "a.png";
    run("convert -size 30x20 xc:red " + quoted(path));
    auto bytes = TestSupport::readBytes(path);
    auto source = PictureSource::fromBytes(bytes);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), "public.png");
    auto picture = source->thumbnail(0, {10, true});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 10);
    EXPECT_EQ(picture->height(), 7);
}

// A GIF of `frames` frames of `side` pixels a side, each coding its first pixel only.
TestSupport::Bytes framedGif(int side, int frames) {
    const std::uint8_t low = static_cast<std::uint8_t>(side & 0xFF), high = static_cast<std::uint8_t>(side >> 8);
    TestSupport::Bytes out = {'G', 'I', 'F', '8', '9', 'a', low, high, low, high, 0x80, 0, 0, 255, 0, 0, 0, 0, 255};
    for (int frame = 0; frame < frames; ++frame)
        out.insert(out.end(), {0x2C, 0, 0, 0, 0, low, high, low, high, 0, 2, 2, 0x44, 0x01, 0});
    out.push_back(0x3B);
    return out;
}

// Where a picture is decoded is decided from its header before a pixel is: one whose costliest
// forecast fits the request's memory is decoded here; one whose cheapest alone fits is handed to
// the picture renderer, as an open file (bytes held in memory as a file of their own), and refused
// where no renderer is installed; one whose cheapest does not fit is refused. (A GIF's frames may
// cost one frame's bytes a pixel or more than twice that.)
TEST(PictureSource, APictureWhoseCostItsHeaderCannotTellIsHandedToThePictureRenderer) {
    TemporaryDirectory folder;
    TestSupport::writeBytes(folder / "frames.gif", framedGif(6800, 2));
    enum class Road { here, measured, refused };
    const struct Row {
        const char* name;
        std::filesystem::path file;
        TestSupport::Bytes bytes;
        Road road;
    } rows[] = {
        {"GIF of two frames of 64 x 64", {}, framedGif(64, 2), Road::here},
        {"GIF of two frames of 6800 x 6800", {}, framedGif(6800, 2), Road::measured},
        {"the same GIF as a file", folder / "frames.gif", {}, Road::measured},
        {"GIF of two frames of 11000 x 11000", {}, framedGif(11000, 2), Road::refused},
    };
    std::vector<PictureRequest> asked;
    std::vector<std::uintmax_t> handedBytes;
    for (const bool installed : {true, false}) {
        setPictureRenderer(installed ? PictureRenderer([&](const PictureRequest& request) -> Result<RenderedPicture, ThumbnailError> {
            asked.push_back(request);
            struct stat status {};
            handedBytes.push_back(::fstat(request.descriptor, &status) == 0 ? static_cast<std::uintmax_t>(status.st_size) : 0);
            auto picture = Picture::blank(3, 3, PixelFormat{});
            if (!picture) return fail(ThumbnailError::undecodable);
            return RenderedPicture{std::move(picture).value()};
        })
                                     : PictureRenderer{});
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (installed ? "" : ", no renderer"));
            asked.clear();
            handedBytes.clear();
            auto source = row.bytes.empty() ? PictureSource::open(row.file) : PictureSource::fromBytes(row.bytes);
            ASSERT_TRUE(source);
            auto picture = source->thumbnail(0, {512, true});
            const bool rendered = installed && row.road == Road::measured;
            EXPECT_EQ(asked.size(), rendered ? 1u : 0u);
            if (row.road == Road::here) {
                ASSERT_TRUE(picture);
                EXPECT_GT(picture->width(), 3);
            } else if (rendered) {
                ASSERT_TRUE(picture);
                EXPECT_EQ(picture->width(), 3);  // the renderer's
                EXPECT_EQ(asked[0].options.maxPixelSize, 512);
                EXPECT_EQ(handedBytes[0], row.bytes.empty() ? std::filesystem::file_size(row.file) : row.bytes.size());
            } else {
                EXPECT_EQ(picture.error(), ThumbnailError::tooLarge);
            }
        }
    }
}

// A picture renderer that draws a blank picture of 3 x 3 and counts the pictures it was asked for.
PictureRenderer countingRenderer(std::size_t& asked) {
    return [&asked](const PictureRequest&) -> Result<RenderedPicture, ThumbnailError> {
        ++asked;
        auto picture = Picture::blank(3, 3, PixelFormat{});
        if (!picture) return fail(ThumbnailError::undecodable);
        return RenderedPicture{std::move(picture).value()};
    };
}

// A caller that keeps the picture it is given whole (an export to WebP keeps 12 bytes a pixel of
// it, 36 to lossless WebP) holds it beside the decode, and then what it keeps once the decoder has
// let go: the larger of the two is counted, never their sum. (A GIF of two frames costs from 9
// bytes a pixel, decoded by the picture renderer; what the caller keeps stays here.)
TEST(PictureSource, APictureKeptWholeIsCountedByWhatIsHeldAtOnce) {
    const struct Row {
        const char* name;
        int side;
        double keptBytesPerPixel;
        bool rendered;
    } rows[] = {
        {"46 MP as WebP", 6800, 12, true},
        {"60 MP as WebP", 7750, 12, true},  // the decode's 9 and the export's 12 added: refused
        {"81 MP as WebP", 9000, 12, false},
        {"60 MP as lossless WebP", 7750, 36, false},
    };
    std::size_t asked = 0;
    setPictureRenderer(countingRenderer(asked));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        asked = 0;
        auto source = PictureSource::fromBytes(framedGif(row.side, 2));
        ASSERT_TRUE(source);
        const double kept = row.keptBytesPerPixel;
        auto picture = source->thumbnail(0, {.maxPixelSize = row.side, .withTransform = true, .eightBitSRGB = true,
                                             .kept = {kept, kept, kept}});
        EXPECT_EQ(asked, row.rendered ? 1u : 0u);
        if (row.rendered) EXPECT_TRUE(picture);
        else EXPECT_EQ(picture.error(), ThumbnailError::tooLarge);
    }
    setPictureRenderer({});
}

// What a caller holds beside the picture it is given for a moment of its own (a watermark read and
// drawn beside it) is held to the bound with that picture alone: the picture as given (3 bytes a
// pixel of an 8-bit JPEG at the size asked) and those bytes, never the decoder's peak or what the
// caller keeps after, and a sum past the bound is refused before anything is decoded.
TEST(PictureSource, WhatIsHeldBesideThePictureIsHeldWithItAlone) {
    TemporaryDirectory folder;
    run("vips black " + quoted(folder / "black.v") + " 4000 3000 --bands 3");
    run("vips jpegsave " + quoted(folder / "black.v") + " " + quoted(folder / "black.jpg"));
    auto source = PictureSource::open(folder / "black.jpg");
    ASSERT_TRUE(source);
    const std::uint64_t picture = std::uint64_t{1000} * 750 * 3;
    const struct Row {
        const char* name;
        std::uint64_t beside;
        bool decoded;
    } rows[] = {
        {"nothing beside", 0, true},
        {"beside, up to the bound", maxWholeDecodeBytes - picture, true},
        {"a byte past the bound", maxWholeDecodeBytes - picture + 1, false},
        {"far past it", std::uint64_t{1} << 40, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto thumbnail = source->thumbnail(0, {.maxPixelSize = 1000, .withTransform = true, .kept = {4, 4, 8}, .heldBeside = row.beside});
        if (row.decoded) {
            ASSERT_TRUE(thumbnail);
            EXPECT_EQ(thumbnail->width(), 1000);
        } else {
            EXPECT_EQ(thumbnail.error(), ThumbnailError::tooLarge);
        }
    }
}

// What a caller keeps where the content decides it (a WebP's encoder, from one colour all over to
// noise) is counted at most and at least: a picture whose most fits is decoded here; one whose
// least alone fits is measured, by the picture renderer or, where the caller measures its whole
// work itself, by neither (nothing decoded); one whose least does not fit is refused. A picture of
// float samples keeps what no figure counts: it is measured at any size past its own samples.
TEST(PictureSource, WhatTheContentDecidesIsMeasuredAndWhatNoContentFitsIsRefused) {
    TemporaryDirectory folder;
    run("vips black " + quoted(folder / "black.v") + " 300 200 --bands 3");
    run("vips cast " + quoted(folder / "black.v") + " " + quoted(folder / "float.tif") + " float");
    const KeptBytes most{31, 38, 42}, least{4.5, 9, 12};
    enum class Road { here, measured, refused };
    const struct Row {
        const char* name;
        std::filesystem::path file;
        TestSupport::Bytes bytes;
        std::optional<KeptBytes> atLeast;
        Road road;
    } rows[] = {
        {"4 MP PNG", {}, PNGBytes::gradient(2000, 2000), least, Road::here},
        {"42 MP PNG", {}, PNGBytes::headerOnly(7000, 6000), least, Road::measured},
        {"42 MP PNG, what it keeps certain", {}, PNGBytes::headerOnly(7000, 6000), std::nullopt, Road::refused},
        {"210 MP PNG", {}, PNGBytes::headerOnly(15000, 14000), least, Road::refused},
        {"0.06 MP float TIFF", folder / "float.tif", {}, std::nullopt, Road::measured},
    };
    std::size_t asked = 0;
    setPictureRenderer(countingRenderer(asked));
    for (const bool callerMeasures : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (callerMeasures ? ", measured by its caller" : ""));
            asked = 0;
            auto source = row.bytes.empty() ? PictureSource::open(row.file) : PictureSource::fromBytes(row.bytes);
            ASSERT_TRUE(source);
            auto picture = source->thumbnail(0, {.maxPixelSize = 15000, .withTransform = true, .kept = most,
                                                 .keptAtLeast = row.atLeast, .callerMeasures = callerMeasures});
            EXPECT_EQ(asked, row.road == Road::measured && !callerMeasures ? 1u : 0u);
            if (row.road == Road::here) {
                ASSERT_TRUE(picture);
                EXPECT_EQ(picture->width(), 2000);
            } else if (row.road == Road::measured) {
                if (callerMeasures) EXPECT_EQ(picture.error(), ThumbnailError::measured);
                else EXPECT_TRUE(picture);
            } else {
                EXPECT_EQ(picture.error(), ThumbnailError::tooLarge);
            }
        }
    }
    // Where the system bounds this process's memory, the measured picture is decoded here (the
    // float TIFF's own picture, not the renderer's).
    asked = 0;
    auto bounded = PictureSource::open(folder / "float.tif");
    ASSERT_TRUE(bounded);
    auto picture = bounded->thumbnailWithinProcessBound(0, {.maxPixelSize = 15000, .kept = most, .callerMeasures = true});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 300);
    EXPECT_EQ(asked, 0u);
    setPictureRenderer({});
}

// A PNG of 16-bit samples with alpha whose header claims width x height, with no pixel data, and an
// eXIf chunk standing it by `orientation` where one is given.
TestSupport::Bytes deepHeaderOnly(std::uint32_t width, std::uint32_t height, std::uint8_t orientation = 0) {
    const auto bigEndian = [](std::uint32_t value) {
        return TestSupport::Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                  static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    };
    TestSupport::Bytes header = bigEndian(width), png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const TestSupport::Bytes tall = bigEndian(height);
    header.insert(header.end(), tall.begin(), tall.end());
    header.insert(header.end(), {16, 6, 0, 0, 0});
    PNGBytes::appendChunk(png, "IHDR", header);
    if (orientation != 0)
        PNGBytes::appendChunk(png, "eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation,
                                            0, 0, 0, 0, 0, 0});
    PNGBytes::appendChunk(png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    PNGBytes::appendChunk(png, "IEND", {});
    return png;
}

// A picture kept whole and turned, by the orientation its caller asks for or by its file's, is held
// twice while it turns: the picture and its turned copy, or, redrawn in 8 bits, the picture, its
// redraw and the redraw turned. A 16-bit picture with alpha of 64 megapixels (512 MB) fits kept as
// it is, but not turned; one of 49 megapixels fits turned too. No turn that moves no pixel, and no
// caller that keeps nothing (a thumbnail, turned at its own size), counts one. Each is told before
// anything is decoded: what it keeps is counted from the content's least to its most, so that a
// picture that fits is measured (its caller measures it) and one that does not is refused.
TEST(PictureSource, ATurnOfAPictureKeptWholeCountsItsCopy) {
    const KeptBytes most{4, 4, 20}, least{4, 4, 8};
    const Turn quarter{6}, mirrored{2}, upright{1}, redrawn{6, TurnDepth::eightBits}, redrawnOnly{1, TurnDepth::eightBits};
    enum class Road { measured, refused };
    const struct Row {
        const char* name;
        TestSupport::Bytes png;
        std::optional<Turn> turn;
        bool byFile;
        Road road;
    } rows[] = {
        {"64 MP", deepHeaderOnly(8000, 8000), std::nullopt, false, Road::measured},
        {"64 MP turned a quarter", deepHeaderOnly(8000, 8000), quarter, false, Road::refused},
        {"64 MP mirrored", deepHeaderOnly(8000, 8000), mirrored, false, Road::refused},
        {"64 MP asked upright", deepHeaderOnly(8000, 8000), upright, false, Road::measured},
        {"64 MP redrawn and turned", deepHeaderOnly(8000, 8000), redrawn, false, Road::refused},
        {"64 MP redrawn", deepHeaderOnly(8000, 8000), redrawnOnly, false, Road::measured},
        {"49 MP turned a quarter", deepHeaderOnly(7000, 7000), quarter, false, Road::measured},
        {"64 MP turned by its file", deepHeaderOnly(8000, 8000, 6), std::nullopt, true, Road::refused},
        {"64 MP whose file asks no turn", deepHeaderOnly(8000, 8000, 1), std::nullopt, true, Road::measured},
        {"64 MP turned by its file, left as stored", deepHeaderOnly(8000, 8000, 6), std::nullopt, false, Road::measured},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto source = PictureSource::fromBytes(row.png);
        ASSERT_TRUE(source);
        const ThumbnailOptions options{.maxPixelSize = 8000, .withTransform = row.byFile, .kept = most, .keptAtLeast = least,
                                       .callerMeasures = true, .turnedAfter = row.turn};
        EXPECT_EQ(source->mustBeMeasured(0, options), row.road == Road::measured);
        EXPECT_EQ(source->thumbnail(0, options).error(),
                  row.road == Road::measured ? ThumbnailError::measured : ThumbnailError::tooLarge);
    }
    // A thumbnail keeps nothing: its turn is not the bound's (the empty picture data fails to decode).
    auto source = PictureSource::fromBytes(deepHeaderOnly(8000, 8000, 6));
    ASSERT_TRUE(source);
    auto thumbnail = source->thumbnail(0, {.maxPixelSize = 512, .turnedAfter = quarter});
    EXPECT_FALSE(!thumbnail && thumbnail.error() == ThumbnailError::tooLarge);
}

// The directory of a 16-bit RGBA TIFF (8 bytes a pixel, as a 16-bit CMYK one) in strips of 128
// rows, with none of its pixels.
TestSupport::Bytes deepTiffHeaderOnly(std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t rowsPerStrip = 128;
    const std::uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    const std::uint32_t stripBytes = width * 8 * rowsPerStrip;
    TestSupport::Bytes bytes = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put = [&bytes](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    constexpr std::uint16_t shortType = 3, longType = 4;
    constexpr std::uint32_t entries = 13;
    // The arrays after the directory: four sample sizes, four sample formats, then each strip's
    // offset and length.
    const std::uint32_t arrays = 8 + 2 + entries * 12 + 4;
    const std::uint32_t offsets = arrays + 16, lengths = offsets + strips * 4;
    const Entry directory[entries] = {
        {256, longType, 1, width}, {257, longType, 1, height}, {258, shortType, 4, arrays}, {259, shortType, 1, 1},
        {262, shortType, 1, 2}, {273, longType, strips, strips == 1 ? 8 : offsets}, {277, shortType, 1, 4},
        {278, longType, 1, rowsPerStrip}, {279, longType, strips, strips == 1 ? stripBytes : lengths},
        {284, shortType, 1, 1}, {296, shortType, 1, 1}, {338, shortType, 1, 2}, {339, shortType, 4, arrays + 8},
    };
    put(entries, 2);
    for (const Entry& entry : directory) put(entry.tag, 2), put(entry.type, 2), put(entry.count, 4), put(entry.value, 4);
    put(0, 4);
    for (int i = 0; i < 4; ++i) put(16, 2);
    for (int i = 0; i < 4; ++i) put(1, 2);
    for (std::uint32_t i = 0; i < strips; ++i) put(std::uint64_t{lengths} + strips * 4 + std::uint64_t{i} * stripBytes, 4);
    for (std::uint32_t i = 0; i < strips; ++i) put(stripBytes, 4);
    return bytes;
}

// A TIFF's loader and the pipeline over it hold rows of the picture's width beside the picture they
// give a caller that keeps it: counted with the picture, a 16-bit TIFF with alpha of 117
// megapixels (893 MB) kept whole at its stored size is refused before anything is read, where the
// picture alone would fit; one of 100 megapixels still fits. Each is told before anything is
// decoded (what the caller keeps is counted from a least to a most, so that one that fits is
// measured).
TEST(PictureSource, ATiffKeptWholeCountsTheRowsItIsReadIn) {
    const KeptBytes most{4, 4, 20}, least{4, 4, 8};
    enum class Road { measured, refused };
    const struct Row {
        const char* name;
        std::uint32_t width, height;
        Road road;
    } rows[] = {
        {"117 MP", 12500, 9360, Road::refused},
        {"106 MP", 12500, 8500, Road::refused},
        {"100 MP", 12500, 8000, Road::measured},
        {"117 MP, tall", 9360, 12500, Road::refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto source = PictureSource::fromBytes(deepTiffHeaderOnly(row.width, row.height));
        ASSERT_TRUE(source);
        const ThumbnailOptions options{.maxPixelSize = static_cast<int>(std::max(row.width, row.height)), .kept = most,
                                       .keptAtLeast = least, .callerMeasures = true};
        EXPECT_EQ(source->mustBeMeasured(0, options), row.road == Road::measured);
        EXPECT_EQ(source->thumbnail(0, options).error(),
                  row.road == Road::measured ? ThumbnailError::measured : ThumbnailError::tooLarge);
    }
}

// A deep picture read whole at its stored size holds no more rows of its width beside the picture
// than are counted for it (1,280): read ahead, through caches made for every worker of the machine,
// a 16-bit picture 12000 pixels wide held some 1,500 (eight workers).
TEST(PictureSource, ADeepPictureReadWholeHoldsTheRowsCountedForIt) {
    if (TestSupport::addressSanitized) GTEST_SKIP() << "the sanitizer keeps freed memory resident";
    TemporaryDirectory folder;
    constexpr int width = 12000, height = 2400;
    constexpr std::size_t rowBytes = std::size_t{width} * 8, pictureBytes = rowBytes * height;
    run("vips black " + quoted(folder / "black.v") + " " + std::to_string(width) + " " + std::to_string(height) + " --bands 4");
    run("vips linear " + quoted(folder / "black.v") + " " + quoted(folder / "grey.v") + " 1 9000");
    run("vips cast " + quoted(folder / "grey.v") + " " + quoted(folder / "wide.v") + " ushort");
    run("vips copy " + quoted(folder / "wide.v") + " " + quoted(folder / "wide.tif") + " --interpretation rgb16");
    auto source = PictureSource::open(folder / "wide.tif");
    ASSERT_TRUE(source);
    // vips and the loader are started first: what they keep is no row.
    ASSERT_TRUE(source->thumbnail(0, {.maxPixelSize = 64}));
    std::optional<Picture> picture;
    const std::size_t growth = TestSupport::peakGrowth([&] {
        if (auto read = source->thumbnail(0, {.maxPixelSize = width})) picture = std::move(read).value();
    });
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->format().sample, Sample::uint16);
    EXPECT_LT(growth, pictureBytes + 1280 * rowBytes) << "bytes held at the peak";
}

// Within a reuse scope the same unchanged file is not read again, but a file rewritten, replaced or
// renamed in between is.
TEST(PictureSource, ReuseNeverServesAStaleFile) {
    TemporaryDirectory folder;
    auto path = folder / "a.png", other = folder / "b.png";
    auto width = [](const std::filesystem::path& file) {
        auto source = PictureSource::open(file);
        if (!source) return std::int64_t{-1};
        const PropertyMap properties = source->properties(0);
        const std::int64_t* found = value<std::int64_t>(properties, "PixelWidth");
        return found ? *found : std::int64_t{-2};
    };
    SourceReuse reuse;
    TestSupport::writeBytes(path, PNGBytes::gradient(30, 20));
    EXPECT_EQ(width(path), 30);
    EXPECT_EQ(width(path), 30);
    TestSupport::writeBytes(path, PNGBytes::gradient(40, 20));  // rewritten in place
    EXPECT_EQ(width(path), 40);
    TestSupport::writeBytes(other, PNGBytes::gradient(50, 20));
    std::filesystem::rename(other, path);  // replaced by another file
    EXPECT_EQ(width(path), 50);
    EXPECT_EQ(width(other), -1);
    std::filesystem::rename(path, other);
    EXPECT_EQ(width(other), 50);  // moved away under a name never opened
    EXPECT_EQ(width(path), -1);
}

// How many descriptors of this process have `path` open: a source kept for reuse holds its file.
int openCount(const std::filesystem::path& path) {
    const auto wanted = std::filesystem::canonical(path);
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == wanted) ++count;
    }
    return count;
}

// What a request keeps is the request's, not the thread's: a source its work closes or opens on
// another thread is kept for the request's next open, and let go of when the request's scope ends.
TEST(PictureSource, ReuseFollowsTheRequestAcrossThreads) {
    TemporaryDirectory folder;
    const auto path = folder / "a.png";
    TestSupport::writeBytes(path, PNGBytes::gradient(30, 20));
    struct Row {
        const char* name;
        void (*work)(const std::filesystem::path& path, const SourceReuse& request);
    };
    const Row rows[] = {
        {"opened and closed on the request's thread",
         [](const std::filesystem::path& path, const SourceReuse&) { (void)PictureSource::open(path); }},
        {"opened here, closed on another thread",
         [](const std::filesystem::path& path, const SourceReuse&) {
             auto source = PictureSource::open(path);
             ASSERT_TRUE(source);
             std::thread([moved = std::move(source).value()]() mutable { PictureSource(std::move(moved)); }).join();
         }},
        {"opened and closed on another thread in the request's scope",
         [](const std::filesystem::path& path, const SourceReuse& request) {
             std::thread([&] {
                 SourceReuse joined(request.context());
                 (void)PictureSource::open(path);
             }).join();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(openCount(path), 0);
        {
            SourceReuse request;
            row.work(path, request);
            EXPECT_GT(openCount(path), 0);  // kept for the request
            const int kept = openCount(path);
            auto again = PictureSource::open(path);  // taken back, not opened anew
            ASSERT_TRUE(again);
            EXPECT_EQ(openCount(path), kept);
        }
        EXPECT_EQ(openCount(path), 0);  // nothing outlives the request
    }
}

// The decoder's pipeline made on another thread is let go of with the request's answer too.
TEST(PictureSource, DeferredReleaseFollowsTheRequestAcrossThreads) {
    TemporaryDirectory folder;
    const auto path = folder / "a.png";
    TestSupport::writeBytes(path, PNGBytes::gradient(300, 200));
    {
        DeferredRelease request;
        {
            auto source = PictureSource::open(path);
            ASSERT_TRUE(source);
            std::thread([&] { EXPECT_TRUE(source->thumbnail(0, {50, true})); }).join();
        }
        EXPECT_GT(openCount(path), 0);  // the pipeline still reads the file
    }
    EXPECT_EQ(openCount(path), 0);
}

}  // namespace

namespace {

using namespace PlatformImage;
using TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::run;

std::vector<std::uint8_t> firstPixel(const Picture& picture) {
    auto rgba = rgba8(picture, Alpha::straight);
    return {rgba[0], rgba[1], rgba[2], rgba[3]};
}

// JPEGs take their own road through libjpeg; these are the kinds it hands back or passes on.
TEST(PictureSource, JPEGKindsDecodeWithTheirColours) {
    TemporaryDirectory folder;
    struct Row {
        const char* name;
        std::string make;
        ColorModel model;
    };
    const Row rows[] = {
        {"gray.jpg", "convert -size 64x32 xc:gray50 -colorspace Gray", ColorModel::gray},
        {"cmyk.jpg", "convert -size 64x32 xc:red -colorspace CMYK", ColorModel::rgb},
        {"rgb.jpg", "convert -size 64x32 xc:red", ColorModel::rgb},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        run(row.make + " " + quoted(folder / row.name));
        auto picture = pictureFromBytes(TestSupport::readBytes(folder / row.name), 16);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), 16);
        EXPECT_EQ(picture->height(), 8);
        EXPECT_EQ(picture->format().model, row.model);
    }
    auto cmyk = pictureFromBytes(TestSupport::readBytes(folder / "cmyk.jpg"), 16);
    auto red = firstPixel(cmyk.value());
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[1], 60);

    // A cut file still decodes, as far as its data goes.
    auto whole = folder / "photo.jpg";
    run("convert -size 400x300 plasma:fractal -seed 3 " + quoted(whole));
    auto bytes = TestSupport::readBytes(whole);
    bytes.resize(bytes.size() / 2);
    EXPECT_TRUE(pictureFromBytes(bytes, 100));
    EXPECT_EQ(pictureFromBytes(std::vector<std::uint8_t>{1, 2, 3}, 100).error(), ThumbnailError::noPicture);
}

// The JPEG road keeps its buffers on the thread between pictures: what it decoded before must
// never show through, in a whole picture or in one whose data ends early.
TEST(PictureSource, JPEGThumbnailsOweNothingToThePictureBefore) {
    TemporaryDirectory folder;
    run("convert -size 900x700 plasma:fractal -seed 7 -quality 92 " + quoted(folder / "before.jpg"));
    run("convert -size 500x300 gradient:navy-orange -quality 85 " + quoted(folder / "after.jpg"));
    const auto before = TestSupport::readBytes(folder / "before.jpg");
    const auto whole = TestSupport::readBytes(folder / "after.jpg");
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 3));
    auto pixelsOf = [](const std::vector<std::uint8_t>& bytes, int edge) {
        auto picture = pictureFromBytes(bytes, edge);
        return picture ? rgba8(picture.value(), Alpha::straight) : std::vector<std::uint8_t>{};
    };
    for (const auto* bytes : {&whole, &cut}) {
        for (int edge : {300, 120}) {
            SCOPED_TRACE(std::to_string(bytes->size()) + " bytes at " + std::to_string(edge));
            std::vector<std::uint8_t> fresh, afterwards;
            std::thread([&] { fresh = pixelsOf(*bytes, edge); }).join();
            std::thread([&] {
                pixelsOf(before, 700);
                pixelsOf(before, edge);
                afterwards = pixelsOf(*bytes, edge);
            }).join();
            ASSERT_FALSE(fresh.empty());
            EXPECT_EQ(afterwards, fresh);
        }
    }
}

TEST(PictureSource, EmbeddedProfilesAreAppliedOnTheWayToSRGB) {
    TemporaryDirectory folder;
    auto tagged = folder / "wide-gamut.jpg";
    auto oracle = folder / "oracle.png";
    run("convert -size 32x32 xc:'rgb(40,160,90)' -profile /usr/share/color/icc/ghostscript/a98.icc -quality 100 " +
        quoted(tagged));
    run("convert " + quoted(tagged) + " -profile /usr/share/color/icc/ghostscript/srgb.icc " + quoted(oracle));
    auto ours = PictureSource::open(tagged)->thumbnail(0, {});
    auto theirs = PictureSource::open(oracle)->thumbnail(0, {});
    ASSERT_TRUE(ours);
    ASSERT_TRUE(theirs);
    EXPECT_FALSE(ours->icc().empty());
    auto a = firstPixel(ours.value()), b = firstPixel(theirs.value());
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 4) << c;
    // The conversion moved the colour: the stored values are not sRGB ones.
    EXPECT_GT(std::abs(int(a[0]) - 40) + std::abs(int(a[1]) - 160) + std::abs(int(a[2]) - 90), 10);
}

}  // namespace

namespace {

TEST(PictureSource, CameraRawsDevelopThroughTheRawReader) {
    TestSupport::TemporaryDirectory folder;
    TestSupport::writeBytes(folder / "tiny.dng", PictureFixtures::tinyDNG());
    auto source = PlatformImage::PictureSource::open(folder / "tiny.dng");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), "com.adobe.raw-image");
    const PropertyMap map = source->properties(0);
    EXPECT_EQ(*map.at("PixelWidth").as<std::int64_t>(), 64);
    EXPECT_EQ(*map.at("PixelHeight").as<std::int64_t>(), 48);
    EXPECT_EQ(*map.at("Orientation").as<std::int64_t>(), 6);
    auto upright = source->thumbnail(0, {32, true});
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width(), 24);
    EXPECT_EQ(upright->height(), 32);
    auto stored = source->thumbnail(0, {32, false});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width(), 32);
    EXPECT_EQ(stored->height(), 24);
}

}  // namespace
