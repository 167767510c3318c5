/*
 * Exercises the decoder end to end on files made in a temporary folder by the convert and exiv2
 * command-line tools. It checks EXIF orientation against what convert -auto-orient produces, a
 * requested orientation overriding the file's own, and bounding by a largest side without
 * enlarging. It also checks the decode error for each kind of bad file, short format names, and
 * bit depth kept or reduced when turning. Truncated JPEGs and randomly damaged files of five
 * formats are covered too. Pixel checks look only near the corners and allow some error, so JPEG
 * compression noise does not fail them.
 */
#include "Decoding/ImageDecoder.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Types/ContentType.hpp"

#include "TestSupport/PNGBytes.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace PlatformImage;
using TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::run;

// A 40 x 20 JPEG whose quarters are red, green / blue, white, stored with an EXIF orientation.
std::filesystem::path quarters(const TemporaryDirectory& folder, int orientation) {
    // A 20 x 10 red | lime row stacked over a blue | white row gives a stored picture 40 wide and
    // 20 high.
    auto path = folder / ("quarters" + std::to_string(orientation) + ".jpg");
    run("convert -size 20x10 xc:red xc:lime +append \\( -size 20x10 xc:blue xc:white +append \\) -append "
        "-quality 100 " + quoted(path));
    // Only the tag is rewritten; the stored pixels stay as convert drew them, so the tag alone
    // decides how a reader turns them.
    run("exiv2 -M'set Exif.Image.Orientation " + std::to_string(orientation) + "' " + quoted(path));
    return path;
}

std::array<std::uint8_t, 3> pixelAt(const Picture& picture, int x, int y) {
    auto rgba = rgba8(picture, Alpha::straight);
    // Row-major offset into the packed RGBA8 copy: for x = 5, y = 2 on a 40-wide picture, (2 * 40
    // + 5) * 4 = 340.
    const std::size_t at = (static_cast<std::size_t>(y) * picture.width() + x) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2]};
}

void expectSameCorners(const Picture& ours, const Picture& oracle) {
    ASSERT_EQ(ours.width(), oracle.width());
    ASSERT_EQ(ours.height(), oracle.height());
    // Sampling 3 pixels in from each corner keeps clear of the edges and of the seams between
    // quarters, where JPEG blurs colours. The tolerance of 40 per channel absorbs the remaining
    // compression error.
    const int inset = 3;
    for (auto [x, y] : {std::pair{inset, inset}, {ours.width() - 1 - inset, inset}, {inset, ours.height() - 1 - inset},
                        {ours.width() - 1 - inset, ours.height() - 1 - inset}}) {
        auto a = pixelAt(ours, x, y), b = pixelAt(oracle, x, y);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 40) << "at " << x << "," << y;
    }
}

Picture readWhole(const std::filesystem::path& path) {
    auto source = PictureSource::open(path);
    EXPECT_TRUE(source);
    return source->thumbnail(0, {}).value();
}

TEST(ImageDecoder, EveryOrientationComesBackUprightLikeThePeerShowsIt) {
    TemporaryDirectory folder;
    // All eight EXIF orientations, including the four that swap width and height.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        auto path = quarters(folder, orientation);
        auto oraclePath = folder / ("oracle" + std::to_string(orientation) + ".png");
        run("convert " + quoted(path) + " -auto-orient " + quoted(oraclePath));
        // A bound of 64 exceeds the 40-pixel longer side, so no scaling blurs the corners being
        // compared.
        auto decoded = ImageDecoder::decode(path, 64, std::nullopt, std::nullopt);
        ASSERT_TRUE(decoded);
        expectSameCorners(decoded->picture, readWhole(oraclePath));
        // The map keeps the file's orientation; the picture is already upright.
        EXPECT_EQ(*decoded->properties.at("Orientation").as<std::int64_t>(), orientation);
        EXPECT_EQ(decoded->format, "JPEG");
    }
}

TEST(ImageDecoder, ARequestedOrientationReplacesTheFilesOwn) {
    TemporaryDirectory folder;
    // Stored 40 x 20 with orientation 6, so the file displays 20 x 40.
    auto path = quarters(folder, 6);
    auto stored = folder / "stored.png";
    run("convert " + quoted(path) + " " + quoted(stored));  // ImageMagick keeps the stored pixels here
    auto turned8 = folder / "turned8.png";
    // Rotating by 270 degrees clockwise is a quarter turn anticlockwise, turning the stored 40 x
    // 20 into 20 x 40.
    run("convert " + quoted(stored) + " -rotate 270 " + quoted(turned8));

    // Orientation 1 on a file stored with 6: the stored pixels, not turned.
    auto plain = ImageDecoder::decode(path, 64, 1, std::nullopt);
    ASSERT_TRUE(plain);
    expectSameCorners(plain->picture, readWhole(stored));
    // Orientation 8: a quarter turn anticlockwise of the stored pixels.
    auto eight = ImageDecoder::decode(path, 64, 8, std::nullopt);
    ASSERT_TRUE(eight);
    expectSameCorners(eight->picture, readWhole(turned8));
    // 0, 9 and the file's own value leave the file's orientation to the loader.
    for (std::int64_t ignored : {0, 9, 6}) {
        auto decoded = ImageDecoder::decode(path, 64, ignored, std::nullopt);
        ASSERT_TRUE(decoded);
        // In each of these the file's own 6 is applied, so the 40 x 20 stored picture comes back
        // 20 wide and 40 high.
        EXPECT_EQ(decoded->picture.width(), 20);
        EXPECT_EQ(decoded->picture.height(), 40);
    }
}

TEST(ImageDecoder, BoundsWithoutEnlarging) {
    TemporaryDirectory folder;
    auto path = folder / "wide.png";
    run("convert -size 300x100 gradient:red-blue " + quoted(path));
    // Each row gives largest side, expected width and expected height. At 150, 300 x 100 halves to
    // 150 x 50. At 4096 it stays 300 x 100, being never enlarged. At 16, the height 100 * 16 / 300
    // = 5.33 becomes 5.
    const std::tuple<std::int64_t, int, int> rows[] = {{150, 150, 50}, {4096, 300, 100}, {16, 16, 5}};
    for (const auto& [maxPixel, width, height] : rows) {
        SCOPED_TRACE(maxPixel);
        auto decoded = ImageDecoder::decode(path, maxPixel, std::nullopt, std::nullopt);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->picture.width(), width);
        EXPECT_EQ(decoded->picture.height(), height);
    }
    // The sides come back swapped, 100 x 300, as a quarter turn of the 300 x 100 PNG gives.
    auto size = ImageDecoder::displaySize(path, 8, std::nullopt);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 100);
    EXPECT_EQ(size->height, 300);
}

TEST(ImageDecoder, FailuresCarryTheirDecodeErrors) {
    TemporaryDirectory folder;
    std::filesystem::create_directories(folder / "directory");
    TestSupport::writeBytes(folder / "empty.jpg", {});
    // Bytes that start no known format.
    TestSupport::writeBytes(folder / "random.jpg", {0x13, 0x37, 0xC0, 0xDE, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2});
    // Only a header claiming 100000 x 100000 pixels: refused by its size (tooLarge) before any
    // pixel data would be needed.
    TestSupport::writeBytes(folder / "huge.png", PNGBytes::headerOnly(100000, 100000));
    // A JPEG start marker and the start of a JFIF segment, then nothing: recognised as an image
    // file yet holding no picture, so noImage rather than unreadable.
    TestSupport::writeBytes(folder / "broken.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1});
    // A missing file, a directory, an empty file and unrecognised bytes all end in the same
    // unreadable error.
    const std::pair<const char*, DecodeError> rows[] = {
        {"missing.jpg", DecodeError::unreadable}, {"directory", DecodeError::unreadable},
        {"empty.jpg", DecodeError::unreadable},   {"random.jpg", DecodeError::unreadable},
        {"huge.png", DecodeError::tooLarge},      {"broken.jpg", DecodeError::noImage},
    };
    for (const auto& [name, error] : rows) {
        SCOPED_TRACE(name);
        auto decoded = ImageDecoder::decode(folder / name, 512, std::nullopt, std::nullopt);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), error);
    }
}

TEST(ImageDecoder, FormatNames) {
    TemporaryDirectory folder;
    TestSupport::writeBytes(folder / "large.psd", {'8', 'B', 'P', 'S', 0, 2, 0, 0});
    TestSupport::writeBytes(folder / "plain.psd", {'8', 'B', 'P', 'S', 0, 1, 0, 0});
    // Both files share one type identifier; the two bytes after the signature, 2 against 1, decide
    // between PSB and PSD.
    EXPECT_EQ(ContentType::shortFormat("com.adobe.photoshop-image", folder / "large.psd"), "PSB");
    EXPECT_EQ(ContentType::shortFormat("com.adobe.photoshop-image", folder / "plain.psd"), "PSD");
    EXPECT_EQ(ContentType::shortFormat("public.radiance", "/x/y.hdr"), "HDR");
    EXPECT_EQ(ContentType::shortFormat("public.heic", "/x/y.HEIC"), "HEIC");
    // An unknown identifier on a path with no extension falls back to the identifier itself.
    EXPECT_EQ(ContentType::shortFormat("com.example.unknown", "/x/noextension"), "com.example.unknown");
    // With no type identifier the name comes from the extension, upper-cased whatever its case.
    EXPECT_EQ(ContentType::formatName(std::nullopt, "/x/y.Raw"), "RAW");
}

TEST(ImageDecoder, UprightRedrawsInEightBitsAndTurnedKeepingDepthDoesNot) {
    // Two pixels of three 16-bit samples: 6 bytes each, 12 bytes in the row, all 0xFF.
    std::vector<std::uint8_t> bytes(2 * 1 * 6, 0xFF);
    Picture deep = Picture::make(2, 1, {ColorModel::rgb, Sample::uint16, Alpha::none}, 12, bytes).value();
    // Orientation 6 swaps the sides, 2 x 1 to 1 x 2. upright also redraws into 8-bit samples,
    // while turnedKeepingDepth below turns the same way but keeps 16 bits.
    Picture upright = PlatformImage::upright(deep, 6);
    EXPECT_EQ(upright.format().sample, Sample::uint8);
    EXPECT_EQ(upright.width(), 1);
    EXPECT_EQ(upright.height(), 2);
    Picture kept = PlatformImage::turnedKeepingDepth(deep, 6);
    EXPECT_EQ(kept.format().sample, Sample::uint16);
    EXPECT_EQ(kept.height(), 2);
}

}  // namespace

namespace {

TEST(ImageDecoder, KeepDepthTurnsSixteenBitPicturesWithoutReducingThem) {
    TestSupport::TemporaryDirectory folder;
    auto path = folder / "deep.tif";
    TestSupport::run("convert -size 60x20 gradient:red-blue -depth 16 " + TestSupport::quoted(path));
    // With Depth::keep and orientation 6, the 60 x 20 TIFF turns to 20 x 60 and keeps uint16
    // samples. The bound 64 is above 60, so no scaling happens. The default call below turns the
    // same way but reduces to uint8.
    auto kept = ImageDecoder::decode(path, 64, 6, std::nullopt, {.depth = ImageDecoder::Depth::keep});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->picture.format().sample, PlatformImage::Sample::uint16);
    EXPECT_EQ(kept->picture.width(), 20);
    EXPECT_EQ(kept->picture.height(), 60);
    auto reduced = ImageDecoder::decode(path, 64, 6, std::nullopt);
    ASSERT_TRUE(reduced);
    EXPECT_EQ(reduced->picture.format().sample, PlatformImage::Sample::uint8);
    EXPECT_EQ(reduced->picture.width(), 20);
}

}  // namespace

namespace {

TEST(ImageDecoder, AJPEGThatStopsBeforeItsPictureIsCutShort) {
    TestSupport::TemporaryDirectory folder;
    auto whole = folder / "whole.jpg";
    TestSupport::run("convert -size 300x200 plasma:fractal -seed 2 " + TestSupport::quoted(whole));
    auto bytes = TestSupport::readBytes(whole);
    // Search for the first start-of-scan marker, FF DA; scan stays 0 if none is found, and the
    // assert below stops the test.
    std::size_t scan = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) {
            scan = i;
            break;
        }
    ASSERT_GT(scan, 0u);
    // The marker's two bytes plus its big-endian segment length, which counts its own two length
    // bytes, give the distance from the marker to the first byte of scan data.
    const std::size_t header = 2 + ((std::size_t{bytes[scan + 2]} << 8) | bytes[scan + 3]);
    auto shortFile = folder / "short.jpg";
    // Keeping one byte past the scan header leaves a file that ends right at its scan data. No
    // picture can come from it, so it fails as cutShort rather than giving a partial picture.
    TestSupport::writeBytes(shortFile, {bytes.begin(), bytes.begin() + static_cast<long>(scan + header + 1)});
    auto decoded = ImageDecoder::decode(shortFile, 128, std::nullopt, std::nullopt);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), DecodeError::cutShort);
    // Cut halfway through its data it decoded partly, and that is kept.
    auto halfFile = folder / "half.jpg";
    // Half the bytes still hold enough scan data for a partly decoded picture, which counts as
    // success.
    TestSupport::writeBytes(halfFile, {bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)});
    EXPECT_TRUE(ImageDecoder::decode(halfFile, 128, std::nullopt, std::nullopt));
}

}  // namespace

namespace {

// Damaged files must end in a picture or a decoding failure, never in a crash: a few hundred
// pictures with bytes flipped or cut, from a fixed seed so that any failure repeats.
TEST(ImageDecoder, DamagedFilesEndInAnAnswer) {
    TestSupport::TemporaryDirectory folder;
    std::mt19937 random(20261212);
    // The same five formats each serve as a seed file for 60 damaged variants.
    for (const char* name : {"seed.jpg", "seed.png", "seed.webp", "seed.gif", "seed.tif"}) {
        auto original = folder / name;
        TestSupport::run("convert -size 48x32 plasma:fractal -seed 5 " + TestSupport::quoted(original));
        const auto bytes = TestSupport::readBytes(original);
        ASSERT_GT(bytes.size(), 16u);
        for (int round = 0; round < 60; ++round) {
            auto damaged = bytes;
            // Between 1 and 8 bytes per round are overwritten with random values.
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
            // Every third round also truncates to a length from 8 up to one less than the size.
            // The assert that the file holds more than 16 bytes keeps the modulus above zero.
            if (round % 3 == 0) damaged.resize(8 + random() % (damaged.size() - 8));
            auto path = folder / ("damaged-" + std::to_string(round) + "-" + name);
            TestSupport::writeBytes(path, damaged);
            auto decoded = ImageDecoder::decode(path, 64, std::nullopt, std::nullopt);
            // A failed decode is an acceptable answer. A success must still be a picture at least
            // 1 wide and within the 64-pixel bound.
            if (decoded) {
                EXPECT_GE(decoded->picture.width(), 1);
                EXPECT_LE(std::max(decoded->picture.width(), decoded->picture.height()), 64);
            }
        }
    }
}

}  // namespace
