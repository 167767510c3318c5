/*
 * Tests exporting pictures, first through the pure sizing and format rules (decodeEdge,
 * outputSize, exportFormat). exportPicture is then run end to end on sources made by convert and
 * exiv2 or by encodePicture, covering readback size and orientation per format, quality,
 * transparency, kept 16-bit depth, stored thumbnail bytes, sources larger than the no-limit edge
 * and each format's largest side. Written files are read back through PictureSource and compared
 * at sample pixels away from seams. Failure cases check the message, that an existing target and
 * nearby folders are left untouched, and that no .tmp file remains. writeInto is driven directly
 * against opened descriptors, one of them /dev/full.
 */
#include "Encoding/ImageEncoder.hpp"
#include "Operations/Export.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace ImageEncoder;
using Export::exportPicture;
using TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::readBytes;
using PlatformImage::Alpha;
using PlatformImage::Picture;

struct Pixel {
    int red, green, blue, alpha;
};

Pixel pixelAt(const Picture& picture, int x, int y) {
    const auto rgba = PlatformImage::rgba8(picture, Alpha::straight);
    const std::size_t at = (static_cast<std::size_t>(y) * picture.width() + x) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

// Any failure to open or read the written file ends in nullopt, so callers report it through
// ASSERT_TRUE.
std::optional<Picture> readBack(const std::filesystem::path& path) {
    auto source = PlatformImage::PictureSource::open(path);
    if (!source) return std::nullopt;
    auto picture = source.value().thumbnail(0, {0, true});
    if (!picture) return std::nullopt;
    return std::move(picture).value();
}

ExportRequest requestFor(const std::filesystem::path& source, const std::filesystem::path& target, std::string format) {
    ExportRequest request;
    request.id = "export";
    request.sourcePath = source.string();
    request.targetPath = target.string();
    request.format = std::move(format);
    // Quality 90 unless a test sets its own.
    request.quality = 90;
    return request;
}

// Files beside a target that an export left behind besides the target itself.
std::vector<std::string> strays(const std::filesystem::path& folder, const std::string& keep) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename() != keep && entry.path().extension() == ".tmp") found.push_back(entry.path().filename());
    return found;
}

TEST(ImageEncoder, SizesFitTheBoundsWithoutEnlarging) {
    struct Row {
        const char* name;
        std::optional<Size> size;
        Bounds bounds;
        std::int64_t edge;
        Size output;
    };
    // Worked rows: 400 x 400 with bounds 300 wide and 100 high scales by the smaller ratio, 100 /
    // 400, to 100 x 100. 4 x 1 bounded to 2 gives a height of 0.5, rounded up to 1. 300 x 1
    // bounded to 3 would give 0.01 but is held at 1. 60000 x 3000 bounded to 45000 gives 3000 *
    // 0.75 = 2250.
    const Row rows[] = {
        {"width bound", Size{4000, 3000}, {1000, std::nullopt}, 1000, {1000, 750}},
        {"a bound of 0 counts as none", Size{4000, 3000}, {0, std::nullopt}, 4000, {4000, 3000}},
        {"negative bounds count as none", Size{4000, 3000}, {-5, -1}, 4000, {4000, 3000}},
        {"never enlarged", Size{200, 100}, {1000, std::nullopt}, 200, {200, 100}},
        {"the tighter bound wins", Size{400, 400}, {300, 100}, 100, {100, 100}},
        {"halves round away from zero", Size{4, 1}, {2, std::nullopt}, 2, {2, 1}},
        {"a side never shrinks below 1", Size{300, 1}, {3, std::nullopt}, 3, {3, 1}},
        {"unknown size: the larger bound", std::nullopt, {300, 500}, 500, {0, 0}},
        {"unknown size and no bound: the ceiling", std::nullopt, {}, unboundedEdge, {0, 0}},
        {"a huge bound stops at the ceiling", std::nullopt, {std::int64_t{1} << 40, std::nullopt}, unboundedEdge, {0, 0}},
        {"a known size past the ceiling is its own edge", Size{40000, 8}, {}, 40000, {40000, 8}},
        {"a bound past the ceiling fits a known size", Size{60000, 3000}, {45000, std::nullopt}, 45000, {45000, 2250}},
    };
    // Rows with no known size check decodeEdge only, since outputSize needs a size.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decodeEdge(row.size, row.bounds), row.edge);
        if (row.size) {
            const Size output = outputSize(*row.size, row.bounds);
            EXPECT_EQ(output.width, row.output.width);
            EXPECT_EQ(output.height, row.output.height);
        }
    }
}

TEST(ImageEncoder, FormatsAreMatchedUpperCasedAndWhole) {
    const std::pair<const char*, std::optional<ExportFormat>> rows[] = {
        {"jpeg", ExportFormat::jpeg}, {"Png", ExportFormat::png}, {"TIFF", ExportFormat::tiff},
        {"webP", ExportFormat::webp}, {"jpg", std::nullopt},      {"tif", std::nullopt},
        {"JPEG ", std::nullopt},      {"", std::nullopt},           {"t\u0131\ufb00", ExportFormat::tiff},
        {"\u00e9", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(exportFormat(text), expected);
    }
}

// A 40 x 20 picture, red on the left and blue on the right, stored turned a quarter round with
// orientation 6 (so it displays 20 x 40, red on top).
class ExportFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A 20 x 20 red square beside a 20 x 20 blue one: 40 x 20.
        TestSupport::run("convert -size 20x20 xc:red -size 20x20 xc:blue +append " + quoted(folder / "plain.png"));
        TestSupport::run("convert " + quoted(folder / "plain.png") + " -quality 95 " + quoted(folder / "turned.jpg"));
        // Only the tag changes; the JPEG still stores 40 x 20 pixels.
        TestSupport::run("exiv2 -M'set Exif.Image.Orientation 6' " + quoted(folder / "turned.jpg"));
    }
    TemporaryDirectory folder;
};

TEST_F(ExportFiles, EachFormatReadsBackAtTheAskedSizeAndUpright) {
    for (const char* format : {"JPEG", "PNG", "TIFF", "WEBP"}) {
        SCOPED_TRACE(format);
        // Bounded to 20 x 20, the 40 x 20 plain picture halves to 20 x 10. The turned one displays
        // 20 x 40, so it halves to 10 x 20.
        for (const auto& [source, width, height] : std::array{std::tuple{"plain.png", 20, 10}, std::tuple{"turned.jpg", 10, 20}}) {
            SCOPED_TRACE(source);
            ExportRequest request = requestFor(folder / source, folder / (std::string("out.") + format), format);
            request.maxWidth = 20;
            request.maxHeight = 20;
            const ExportResponse response = exportPicture(request, std::nullopt);
            ASSERT_FALSE(response.error) << *response.error;
            EXPECT_EQ(response.format, std::string(format));
            EXPECT_EQ(response.width, width);
            EXPECT_EQ(response.height, height);
            // The reported byte count must equal what actually landed on disk.
            EXPECT_EQ(response.bytes, static_cast<std::int64_t>(std::filesystem::file_size(request.targetPath)));
            auto written = readBack(request.targetPath);
            ASSERT_TRUE(written);
            ASSERT_EQ(written->width(), width);
            ASSERT_EQ(written->height(), height);
            // A JPEG leaves a little colour bleeding at the seam; the corners stay clean.
            const Pixel first = pixelAt(*written, 1, 1);
            // One pixel in from the far corner, in the blue half after any turn.
            const Pixel last = pixelAt(*written, width - 2, height - 2);
            EXPECT_GT(first.red, 200);
            EXPECT_LT(first.blue, 60);
            EXPECT_GT(last.blue, 200);
            EXPECT_LT(last.red, 60);
        }
    }
}

TEST_F(ExportFiles, ARequestedOrientationTurnsTheSource) {
    ExportRequest request = requestFor(folder / "plain.png", folder / "turned.png", "png");
    // A source with no orientation of its own is turned by the request: 40 x 20 becomes 20 x 40.
    request.orientation = 6;
    const ExportResponse response = exportPicture(request, std::nullopt);
    ASSERT_FALSE(response.error) << *response.error;
    EXPECT_EQ(response.width, 20);
    EXPECT_EQ(response.height, 40);
    auto written = readBack(request.targetPath);
    ASSERT_TRUE(written);
    EXPECT_GT(pixelAt(*written, 10, 5).red, 200);  // a quarter turn clockwise puts the left half on top
}

TEST(ImageEncoderQuality, ChangesLossySizesAndWebPAtOneHundredIsLossless) {
    TemporaryDirectory folder;
    TestSupport::run("convert -size 96x64 plasma:fractal -seed 7 " + quoted(folder / "noisy.png"));
    // Each call writes out afresh and returns its byte count, or 0 when none is reported.
    auto sizeAt = [&](const char* format, float quality) {
        ExportRequest request = requestFor(folder / "noisy.png", folder / "out", format);
        request.quality = quality;
        const ExportResponse response = exportPicture(request, std::nullopt);
        EXPECT_FALSE(response.error);
        return response.bytes.value_or(0);
    };
    EXPECT_LT(sizeAt("JPEG", 10), sizeAt("JPEG", 95));
    EXPECT_LT(sizeAt("WEBP", 10), sizeAt("WEBP", 95));
    EXPECT_EQ(sizeAt("JPEG", -20), sizeAt("JPEG", 0));  // a negative quality counts as 0

    auto original = readBack(folder / "noisy.png");
    ASSERT_TRUE(original);
    // A quality of 100, or anything above it, must give lossless WebP; 99.9 must not.
    for (const auto& [quality, lossless] : std::array{std::pair{100.0f, true}, std::pair{250.0f, true}, std::pair{99.9f, false}}) {
        SCOPED_TRACE(quality);
        sizeAt("WEBP", quality);
        const auto bytes = readBytes(folder / "out");
        ASSERT_GT(bytes.size(), 16u);
        // Bytes 12 to 15 of a WebP RIFF file are the first chunk's tag, VP8L for the lossless
        // format.
        EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16) == "VP8L", lossless);
        auto written = readBack(folder / "out");
        ASSERT_TRUE(written);
        if (lossless) {
            // Lossless output must reproduce the source's straight RGBA exactly.
            EXPECT_EQ(PlatformImage::rgba8(*written, Alpha::straight), PlatformImage::rgba8(*original, Alpha::straight));
        }
    }
}

TEST(ImageEncoderAlpha, PNGKeepsTransparencyAndJPEGPutsItOnWhite) {
    TemporaryDirectory folder;
    // A transparent 20 x 20 picture with opaque blue over columns 0 to 9.
    TestSupport::run("convert -size 20x20 xc:none -fill '#0000ff' -draw 'rectangle 0,0 9,19' " +
                         quoted(folder / "half.png"));
    // The expected look of the empty half: transparent in PNG, and white and opaque in JPEG, which
    // has no alpha.
    for (const auto& [format, cleared] : std::array{std::pair{"PNG", Pixel{0, 0, 0, 0}}, std::pair{"JPEG", Pixel{255, 255, 255, 255}}}) {
        SCOPED_TRACE(format);
        ExportRequest request = requestFor(folder / "half.png", folder / "out", format);
        request.quality = 100;
        ASSERT_FALSE(exportPicture(request, std::nullopt).error);
        auto written = readBack(folder / "out");
        ASSERT_TRUE(written);
        // Column 3 lies in the blue half and column 16 in the empty half.
        const Pixel drawn = pixelAt(*written, 3, 10), empty = pixelAt(*written, 16, 10);
        EXPECT_GT(drawn.blue, 240);
        EXPECT_EQ(drawn.alpha, 255);
        EXPECT_NEAR(empty.alpha, cleared.alpha, 2);
        // A fully transparent pixel's colour is not compared; only the JPEG row checks for white.
        if (cleared.alpha) {
            EXPECT_GT(std::min({empty.red, empty.green, empty.blue}), 245);
        }
    }
}

TEST(ImageEncoderDepth, KeepDepthWritesSixteenBitsThroughAHiddenFileThatNeverRemains) {
    TemporaryDirectory folder;
    TestSupport::run("convert -size 16x8 gradient:black-white -depth 16 " + quoted(folder / "deep.png"));
    // A blank text watermark draws nothing and alone causes no redraw, so the depth survives.
    ExportRequest request = requestFor(folder / "deep.png", folder / "deep-out.png", "PNG");
    request.keepDepth = true;
    request.watermark = WatermarkOptions{};
    request.watermark->mode = "text";
    // Nothing but whitespace, so the text mark has nothing to draw.
    request.watermark->text = " \n\t ";
    const ExportResponse response = exportPicture(request, std::nullopt);
    ASSERT_FALSE(response.error) << *response.error;
    // A blank mark is not reported as a watermark failure either.
    EXPECT_FALSE(response.watermarkError);
    EXPECT_EQ(response.bytes, static_cast<std::int64_t>(std::filesystem::file_size(request.targetPath)));
    auto written = readBack(request.targetPath);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->format().sample, PlatformImage::Sample::uint16);
    // The hidden file the 16-bit write goes through must be gone once the export finishes.
    EXPECT_TRUE(strays(folder.path(), "deep-out.png").empty());


    // The hidden file beside the target has a short name of its own: a target name of the longest
    // legal length is written like any other.
    const std::string longest = std::string(251, 'n') + ".png";
    request.targetPath = (folder / longest).string();
    const ExportResponse long_ = exportPicture(request, std::nullopt);
    ASSERT_FALSE(long_.error) << *long_.error;
    EXPECT_EQ(long_.bytes, static_cast<std::int64_t>(std::filesystem::file_size(folder / longest)));
    // No .tmp file is left beside the long target either.
    EXPECT_TRUE(strays(folder.path(), longest).empty());
}

TEST(ImageEncoderThumbnail, StoredBytesAreExportedWithoutReadingTheSourcePath) {
    TemporaryDirectory folder;
    TestSupport::run("convert -size 200x100 xc:green " + quoted(folder / "thumb.jpg"));
    TestSupport::run("exiv2 -M'set Exif.Image.Orientation 6' " + quoted(folder / "thumb.jpg"));
    // The source path does not exist, so success shows only the stored bytes were read.
    ExportRequest request = requestFor(folder / "no-such-source.png", folder / "thumb-out.png", "PNG");
    request.maxWidth = 1000;
    request.orientation = 8;  // ignored for stored bytes
    // The stored JPEG is 200 x 100 with orientation 6 of its own. The 100 x 200 expected below
    // therefore follows from that tag, not from the request's 8.
    const ExportResponse response = exportPicture(request, readBytes(folder / "thumb.jpg"));
    ASSERT_FALSE(response.error) << *response.error;
    // Upright by the thumbnail's own orientation, and never enlarged.
    EXPECT_EQ(response.width, 100);
    EXPECT_EQ(response.height, 200);

    const ExportResponse garbage = exportPicture(request, std::vector<std::uint8_t>{1, 2, 3, 4});
    // Bytes that decode to no picture give the same message as an unreadable source path.
    EXPECT_EQ(garbage.error, "file could not be read as an image");
}

// A picture of 8-bit RGB, its first half along its longer side in one colour and the rest in another.
Picture halves(int width, int height, Pixel first, Pixel rest) {
    // Three bytes a pixel, rows packed with a stride of width * 3.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // A wider picture splits by column, x < width / 2 first; a taller one by row, y <
            // height / 2 first.
            const Pixel& colour = (width >= height ? x < width / 2 : y < height / 2) ? first : rest;
            std::uint8_t* at = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
            at[0] = static_cast<std::uint8_t>(colour.red), at[1] = static_cast<std::uint8_t>(colour.green);
            at[2] = static_cast<std::uint8_t>(colour.blue);
        }
    return Picture::make(width, height, {PlatformImage::ColorModel::rgb, PlatformImage::Sample::uint8, Alpha::none},
                         static_cast<std::size_t>(width) * 3, std::move(pixels))
        .value();
}

// A source larger than the side that stands for no limit where nothing tells a size is written at
// its own size, on every road to it, as far as its format's encoder takes it.
TEST(ImageEncoderEdge, SourcesPastTheCeilingAreWrittenAtTheirOwnSize) {
    TemporaryDirectory folder;
    const Pixel red{255, 0, 0, 255}, blue{0, 0, 255, 255};
    const auto save = [&](const Picture& picture, PlatformImage::DestinationFormat format, const char* file) {
        // Sources are written directly by encodePicture; value() requires the encoding to succeed.
        TestSupport::writeBytes(folder / file, PlatformImage::encodePicture(picture, format, {.quality = 0.95}).value());
    };
    save(halves(40000, 8, red, blue), PlatformImage::DestinationFormat::jpeg, "strip.jpg");
    // Stored upright 8 x 40000, shown a quarter turn clockwise: its top half (blue) on the right.
    save(halves(8, 40000, blue, red), PlatformImage::DestinationFormat::jpeg, "standing.jpg");
    TestSupport::run("exiv2 -M'set Exif.Image.Orientation 6' " + quoted(folder / "standing.jpg"));
    // As wide as a stored picture is read: past what JPEG can hold (65500).
    save(halves(PlatformImage::maxStoredSide, 2, red, blue), PlatformImage::DestinationFormat::png, "widest.png");

    struct Row {
        const char* name;
        const char* source;
        const char* format;
        bool stored = false;     // the source's bytes handed over as a catalog thumbnail's
        bool marked = false;     // a text mark at the right bottom
        std::optional<std::int64_t> maxWidth;
        int width = 0, height = 0;
        std::optional<std::string> error;
    };
    // A bound of 36000 on 40000 x 8 gives 8 * 36000 / 40000 = 7.2, so a height of 7. A bound of
    // 16383 on 65535 x 2 gives just under 0.5, held at 1 since a side never goes below 1.
    const Row rows[] = {
        {"a JPEG to JPEG", "strip.jpg", "JPEG", false, false, std::nullopt, 40000, 8},
        {"with a text mark", "strip.jpg", "JPEG", false, true, std::nullopt, 40000, 8},
        {"turned by its orientation", "standing.jpg", "PNG", false, false, std::nullopt, 40000, 8},
        {"a catalog thumbnail's bytes", "strip.jpg", "TIFF", true, false, std::nullopt, 40000, 8},
        {"a bound past the ceiling", "strip.jpg", "PNG", false, false, 36000, 36000, 7},
        {"as wide as a picture is read, to PNG", "widest.png", "PNG", false, false, std::nullopt, 65535, 2},
        {"wider than JPEG holds: refused by its size, naming JPEG's limit", "widest.png", "JPEG", false, false, std::nullopt,
         0, 0, "JPEG holds at most 65,500 pixels a side; the export would be 65535 \u00d7 2"},
        // A catalog thumbnail's size is known only once its bytes are decoded: the encoder's check
        // is the last word, with the same text.
        {"a catalog thumbnail wider than JPEG holds", "widest.png", "JPEG", true, false, std::nullopt, 0, 0,
         "JPEG holds at most 65,500 pixels a side; the export would be 65535 \u00d7 2"},
        {"wider than WebP holds", "strip.jpg", "WEBP", false, false, std::nullopt, 0, 0,
         "WebP holds at most 16,383 pixels a side; the export would be 40000 \u00d7 8"},
        {"bounded to what WebP holds", "widest.png", "WEBP", false, false, 16383, 16383, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ExportRequest request = requestFor(folder / row.source, folder / "out", row.format);
        request.maxWidth = row.maxWidth;
        if (row.marked) {
            request.watermark = WatermarkOptions{};
            request.watermark->mode = "text";
            request.watermark->text = "mark";
            request.watermark->fontName = "DejaVu Sans";
            request.watermark->fontPx = 6;
            request.watermark->offset = 1;
        }
        // The previous row's output is removed so that an error row can check nothing was written.
        std::filesystem::remove(folder / "out");
        const ExportResponse response =
            exportPicture(request, row.stored ? std::optional{readBytes(folder / row.source)} : std::nullopt);
        if (row.error) {
            EXPECT_EQ(response.error, row.error);
            EXPECT_FALSE(std::filesystem::exists(folder / "out"));
            continue;
        }
        ASSERT_FALSE(response.error) << *response.error;
        EXPECT_FALSE(response.watermarkError);
        EXPECT_EQ(response.width, row.width);
        EXPECT_EQ(response.height, row.height);
        auto written = readBack(folder / "out");
        ASSERT_TRUE(written);
        ASSERT_EQ(written->width(), row.width);
        ASSERT_EQ(written->height(), row.height);
        // Neither squeezed nor cut: each half where it was.
        const Pixel left = pixelAt(*written, row.width / 4, row.height / 2);
        const Pixel right = pixelAt(*written, row.width * 3 / 4, row.height / 2);
        EXPECT_GT(left.red, 200);
        EXPECT_LT(left.blue, 60);
        EXPECT_GT(right.blue, 200);
        EXPECT_LT(right.red, 60);
        if (row.marked) {
            // The mark's white ink lands at the right end of the picture, and nowhere else.
            const auto rgba = PlatformImage::rgba8(*written, Alpha::straight);
            // Bright red and green together mark the white ink. The halves are pure red or pure
            // blue, so only the mark passes that test.
            int inkLeft = row.width, inkRight = -1;
            for (std::size_t at = 0; at < rgba.size(); at += 4)
                if (rgba[at] > 128 && rgba[at + 1] > 128) {
                    // A pixel's column is its index, the byte offset over 4, modulo the width.
                    const int x = static_cast<int>(at / 4 % static_cast<std::size_t>(row.width));
                    inkLeft = std::min(inkLeft, x), inkRight = std::max(inkRight, x);
                }
            // The ink must begin within 60 pixels of the right edge and reach within 10 of it.
            EXPECT_GT(inkLeft, row.width - 60);
            EXPECT_GE(inkRight, row.width - 10);
        }
    }
}

// A picture whose size is known only once it is decoded (a movie's frame, a QuickDraw picture) meets
// its format's limit in the encoder, which refuses it with the text a refusal by size gives, having
// written nothing; a picture at the limit is written.
TEST(ImageEncoderEdge, TheEncoderRefusesWhatItsFormatCannotHoldWithTheSameText) {
    TemporaryDirectory folder;
    const PlatformImage::PixelFormat rgb{PlatformImage::ColorModel::rgb, PlatformImage::Sample::uint8, Alpha::none};
    struct Row {
        ExportFormat format;
        int width, height;
        std::optional<std::string> error;
    };
    // Each format is tried one pixel past its limit and exactly at it, and WebP on both sides.
    const Row rows[] = {
        {ExportFormat::webp, 16384, 1, "WebP holds at most 16,383 pixels a side; the export would be 16384 \u00d7 1"},
        {ExportFormat::webp, 1, 16384, "WebP holds at most 16,383 pixels a side; the export would be 1 \u00d7 16384"},
        {ExportFormat::webp, 16383, 1, std::nullopt},
        {ExportFormat::jpeg, 65501, 1, "JPEG holds at most 65,500 pixels a side; the export would be 65501 \u00d7 1"},
        {ExportFormat::jpeg, 65500, 1, std::nullopt},
        {ExportFormat::png, 65535, 1, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(name(row.format) + " " + std::to_string(row.width) + " x " + std::to_string(row.height));
        auto picture = Picture::blank(row.width, row.height, rgb);
        ASSERT_TRUE(picture);
        const std::filesystem::path target = folder / "out";
        // writeInto takes an open descriptor. O_TRUNC empties the file, so a size of 0 afterwards
        // shows a refusal wrote nothing.
        const int descriptor = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(descriptor, 0);
        auto written = writeInto(std::move(picture).value(), row.format, 80, {}, descriptor);
        ::close(descriptor);
        if (row.error) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().description(), *row.error);
            EXPECT_EQ(std::filesystem::file_size(target), 0u);
        } else {
            ASSERT_TRUE(written) << written.error().description();
            EXPECT_GT(std::filesystem::file_size(target), 0u);
        }
    }
}

TEST(ImageEncoderFailures, AnswerWithTheirMessageAndLeaveAnExistingTargetAlone) {
    TemporaryDirectory folder;
    TestSupport::run("convert -size 16x16 xc:red " + quoted(folder / "red.png"));
    // Wider than WebP can hold (and than ImageMagick will draw).
    auto wide = Picture::blank(16384, 1, {PlatformImage::ColorModel::rgb, PlatformImage::Sample::uint8, Alpha::none});
    TestSupport::writeBytes(folder / "wide.png",
                                PlatformImage::encodePicture(wide.value(), PlatformImage::DestinationFormat::png).value());
    // target.png holds "keep", so each failing row can prove it was left alone.
    TestSupport::writeBytes(folder / "target.png", {'k', 'e', 'e', 'p'});
    // A folder with content of its own, given as a target path.
    std::filesystem::create_directories(folder / "occupied" / "inside");

    struct Row {
        const char* name;
        std::filesystem::path source;
        std::filesystem::path target;
        const char* format;
        std::string error;
    };
    const Row rows[] = {
        {"unknown format, as sent", folder / "red.png", folder / "target.png", "jpg", "unknown export format jpg"},
        {"no such folder", folder / "red.png", folder / "missing" / "out.png", "PNG",
         "could not write the exported file: No such file or directory"},
        {"a folder in the way", folder / "red.png", folder / "occupied", "PNG",
         "could not write the exported file: Is a directory"},
        {"unreadable source", folder / "nothing-here.png", folder / "target.png", "PNG", "file could not be read as an image"},
        {"wider than WebP holds", folder / "wide.png", folder / "target.png", "WEBP",
         "WebP holds at most 16,383 pixels a side; the export would be 16384 \u00d7 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ExportRequest request = requestFor(row.source, row.target, row.format);
        const ExportResponse response = exportPicture(request, std::nullopt);
        EXPECT_EQ(response.id, "export");
        EXPECT_EQ(response.error, row.error);
        // A failure answers with only its id and error; every other field stays empty.
        EXPECT_FALSE(response.width || response.height || response.format || response.bytes || response.watermarkError ||
                     response.frameBlank);
        // Checked after every row, so no failing export may touch the existing target, the
        // occupied folder or leave .tmp files in either folder.
        EXPECT_EQ(readBytes(folder / "target.png"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
        EXPECT_TRUE(std::filesystem::is_directory(folder / "occupied" / "inside"));
        EXPECT_TRUE(strays(folder.path(), "target.png").empty());
        // An empty name to keep makes every .tmp file inside occupied count.
        EXPECT_TRUE(strays(folder / "occupied", "").empty());
    }
}

// Every format is written into the file as its encoder makes it: a write that fails part way (a full
// volume) is named by the system's text, not taken for the encoder's refusal.
TEST(ImageEncoderFailures, AFullVolumeIsNamedForEveryFormat) {
    auto picture = Picture::blank(640, 480, {PlatformImage::ColorModel::rgb, PlatformImage::Sample::uint8, Alpha::none});
    ASSERT_TRUE(picture);
    for (const ExportFormat format : {ExportFormat::jpeg, ExportFormat::png, ExportFormat::tiff, ExportFormat::webp}) {
        SCOPED_TRACE(name(format));
        // Two qualities, so WebP is tried both lossy and at 100, which gives its lossless
        // encoding.
        for (const float quality : {80.0f, 100.0f}) {
            // /dev/full opens, but every write to it fails with no space left, so each encoder's
            // own writing must surface the system's message.
            const int full = ::open("/dev/full", O_RDWR | O_CLOEXEC);
            ASSERT_GE(full, 0);
            auto written = writeInto(picture.value(), format, quality, {}, full);
            ::close(full);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().description(), "could not write the exported file: No space left on device");
        }
    }
}

}  // namespace
