/*
 * Checks that Vips::readAhead, put between a loader reading in stored order and the rest of a vips
 * pipeline, changes nothing the pipeline sees. Each case opens the same file twice with sequential
 * access, reads one copy directly and one through readAhead, resamples both by the same scale and
 * compares size, format, interpretation and bytes. Further tests compare PictureSource thumbnails
 * with vips' own thumbnail of the file. Others show that a cut file fails or succeeds exactly as
 * the loader alone does, that rows asked for out of order come back right or fail, and that
 * overlapping SizedForReadAhead scopes give back vips' worker count. Each test calls ensureStarted
 * before any vips call.
 */
#include "Platform/Image/ReadAhead.hpp"

#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureSource.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace PlatformImage;
using TestSupport::quoted;
using TestSupport::run;
using TestSupport::TemporaryDirectory;

// Sequential access lets the loader give rows only in stored order, which is what readAhead is
// fed. The error buffer is cleared so a failed open leaves no message for later checks; callers
// test the returned image for null.
Vips::Image openInOrder(const std::filesystem::path& path) {
    Vips::Image image(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    vips_error_clear();
    return image;
}

// The picture's pixels resampled by `scale` (all of them at 1), or nothing when vips fails.
std::optional<std::vector<std::uint8_t>> resampled(VipsImage* image, double scale) {
    // Owns the resized image so it is released on every return; `image` is then pointed at it.
    Vips::Image scaled;
    if (scale != 1) {
        VipsImage* out = nullptr;
        // The comma expression clears vips' error and then returns nothing.
        if (vips_resize(image, &out, scale, nullptr)) return vips_error_clear(), std::nullopt;
        scaled.reset(out);
        image = out;
    }
    std::size_t size = 0;
    // Computes the whole pipeline into one buffer; any failing row makes it null, which is how a
    // cut file shows up. The bytes are copied out before g_free.
    void* memory = vips_image_write_to_memory(image, &size);
    vips_error_clear();
    if (!memory) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size);
    g_free(memory);
    return bytes;
}

// A picture file of the folder, written by a peer command in which "{}" names it.
std::filesystem::path made(const TemporaryDirectory& folder, const char* file, std::string command) {
    const auto path = folder / file;
    // Replaces every "{}", so a command may name the file more than once, as turned.png's does.
    for (std::size_t at; (at = command.find("{}")) != std::string::npos;) command.replace(at, 2, quoted(path));
    run(command);
    return path;
}

// A picture of a table: its file, the peer command that writes it, and a scale to resample it by.
struct Row {
    const char* file;
    std::string make;
    // At 1 no resize is run and every stored pixel is compared.
    double scale = 1;
};

TEST(ReadAhead, RowsReachThePipelineAsTheLoaderGivesThem) {
    ensureStarted();
    TemporaryDirectory folder;
    // Heights that are no whole number of strips, pictures taller than the ring, a picture shorter
    // than a strip, and the loaders that read in stored order.
    const auto gray = folder / "gray.png";
    // Written before the table because float.tif's command casts this file.
    run("convert -size 64x140 gradient: -depth 8 " + quoted(gray));
    const std::vector<Row> rows = {
        {"rgb16.png", "convert -size 301x211 gradient:red-blue -seed 3 -attenuate 0.3 +noise Gaussian -depth 16 {}", 0.12},
        {"grayalpha16.png", "convert -size 150x333 gradient: -alpha set -channel A -evaluate set 60% +channel "
                            "-define png:color-type=4 -depth 16 {}", 0.3},
        {"interlaced16.png", "convert -size 200x170 plasma: -seed 4 -depth 16 -interlace PNG {}", 0.5},
        {"palette.png", "convert -size 90x700 gradient:green-yellow -colors 16 PNG8:{}", 0.21},
        {"rgb8.png", "convert -size 640x480 plasma: -seed 2 -depth 8 {}", 0.1},
        {"lzw16.tif", "convert -size 420x300 gradient:navy-orange -depth 16 -compress LZW {}", 0.12},
        {"cmyk.tif", "convert -size 120x260 gradient:cyan-magenta -colorspace CMYK {}", 0.4},
        {"float.tif", "vips cast " + quoted(gray) + " {} float", 0.5},
        {"short.png", "convert -size 500x7 gradient:red-blue -depth 16 {}", 1},
        {"whole.png", "convert -size 33x400 gradient:red-blue -depth 16 {}", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto path = made(folder, row.file, row.make);
        // The reference read. The image read through readAhead is opened afresh, so neither read
        // shares rows with the other.
        Vips::Image direct = openInOrder(path);
        ASSERT_TRUE(direct);
        const auto expected = resampled(direct.get(), row.scale);
        ASSERT_TRUE(expected);

        Vips::Image loaded = openInOrder(path);
        ASSERT_TRUE(loaded);
        // `loaded` stays alive beside `fed` until the end of the iteration.
        Vips::Image fed = Vips::readAhead(loaded.get());
        ASSERT_TRUE(fed);
        EXPECT_EQ(vips_image_get_width(fed.get()), vips_image_get_width(direct.get()));
        EXPECT_EQ(vips_image_get_height(fed.get()), vips_image_get_height(direct.get()));
        EXPECT_EQ(vips_image_get_format(fed.get()), vips_image_get_format(direct.get()));
        EXPECT_EQ(vips_image_get_interpretation(fed.get()), vips_image_get_interpretation(direct.get()));
        const auto actual = resampled(fed.get(), row.scale);
        ASSERT_TRUE(actual);
        // Byte-for-byte equality of the resampled pixels, not just of sizes.
        EXPECT_TRUE(*actual == *expected);
    }
}

// A PNG's thumbnail is made from the rows read ahead: the same picture as vips' own thumbnail of
// the file, turned by its orientation.
TEST(ReadAhead, PNGThumbnailsAreTheLoadersOwn) {
    ensureStarted();
    TemporaryDirectory folder;
    const std::vector<Row> rows = {
        {"rgb.png", "convert -size 333x250 plasma: -seed 6 -depth 8 {}"},
        {"palette.png", "convert -size 300x200 plasma: -seed 7 -colors 20 PNG8:{}"},
        {"grayalpha.png", "convert -size 200x310 gradient: -alpha set -channel A -evaluate set 40% +channel "
                          "-define png:color-type=4 -depth 8 {}"},
        {"interlaced.png", "convert -size 260x180 plasma: -seed 8 -depth 8 -interlace PNG {}"},
        {"turned.png", "convert -size 240x160 plasma: -seed 9 -depth 8 {} && exiftool -q -overwrite_original "
                       "-Orientation#=6 {}"},
        {"profile.png", "convert -size 210x140 gradient:red-blue -depth 8 -profile "
                        "/usr/share/color/icc/ghostscript/a98.icc {}"},
        {"small.png", "convert -size 40x30 plasma: -seed 10 -depth 8 {}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto path = made(folder, row.file, row.make);
        // Never enlarged: the size asked stops at the stored long side.
        Vips::Image header(vips_image_new_from_file(path.c_str(), nullptr));
        ASSERT_TRUE(header);
        // The long side is capped at 64 but never raised: small.png (40 x 30) asks for 40, while
        // rgb.png (333 x 250) asks for 64.
        const int target = std::min(64, std::max(vips_image_get_width(header.get()), vips_image_get_height(header.get())));
        VipsImage* out = nullptr;
        Vips::Source source(vips_source_new_from_file(path.c_str()));
        // Passing the target as both width and height bounds the long side. With no_rotate off,
        // vips turns the picture by its orientation, as turned.png needs.
        ASSERT_EQ(vips_thumbnail_source(source.get(), &out, target, "height", target, "no_rotate", FALSE, nullptr), 0);
        Vips::Image expected(out);
        auto wanted = Vips::toPicture(expected.get());
        ASSERT_TRUE(wanted);
        auto opened = PictureSource::open(path);
        ASSERT_TRUE(opened);
        auto picture = opened->thumbnail(0, {64, true});
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), wanted->width());
        EXPECT_EQ(picture->height(), wanted->height());
        EXPECT_TRUE(picture->format() == wanted->format());
        EXPECT_TRUE(std::ranges::equal(picture->pixels(), wanted->pixels()));
        // The colour profile must match too; profile.png carries one.
        EXPECT_EQ(picture->icc(), wanted->icc());
    }
}

TEST(ReadAhead, FailuresAndEarlyEndsNeitherHangNorCorrupt) {
    ensureStarted();
    TemporaryDirectory folder;
    const auto whole = folder / "tall.png";
    // Noise makes neighbouring rows differ, so a row served from the wrong place would not compare
    // equal.
    run("convert -size 300x900 gradient:red-blue -seed 5 +noise Gaussian -depth 16 " + quoted(whole));
    const auto bytes = TestSupport::readBytes(whole);

    // A file cut in the middle of its pixels fails (or is filled) exactly as the loader alone does.
    const auto cut = folder / "cut.png";
    // Half the file is kept, cutting it in the middle of its pixel data.
    TestSupport::writeBytes(cut, TestSupport::Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
    Vips::Image direct = openInOrder(cut);
    ASSERT_TRUE(direct);
    const auto expected = resampled(direct.get(), 0.25);
    Vips::Image loaded = openInOrder(cut);
    Vips::Image fed = Vips::readAhead(loaded.get());
    ASSERT_TRUE(fed);
    const auto actual = resampled(fed.get(), 0.25);
    // Both reads fail, or both succeed with the same bytes.
    EXPECT_EQ(actual.has_value(), expected.has_value());
    if (actual && expected) {
        EXPECT_TRUE(*actual == *expected);
    }

    // Rows asked for again after later ones come from the line cache or fail, never wrong; the
    // thread ends with the image even when the pipeline stops half way.
    const auto rowsOf = [](VipsImage* image, const VipsRect& area) -> std::optional<std::vector<std::uint8_t>> {
        // Returns the rows of `area` as bytes, or nothing when preparing the region fails. The
        // error is cleared and the region released on both paths.
        VipsRegion* region = vips_region_new(image);
        std::optional<std::vector<std::uint8_t>> bytes;
        VipsRect wanted = area;
        if (!vips_region_prepare(region, &wanted)) {
            bytes.emplace();
            for (int y = area.top; y < area.top + area.height; ++y) {
                const auto* row = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region, area.left, y));
                bytes->insert(bytes->end(), row, row + VIPS_REGION_SIZEOF_LINE(region));
            }
        }
        vips_error_clear();
        g_object_unref(region);
        return bytes;
    };
    // Default access can serve rows in any order, so this is the truth for both areas.
    Vips::Image reference(vips_image_new_from_file(whole.c_str(), nullptr));
    ASSERT_TRUE(reference);
    // The first 16 rows and rows 880 to 895, near the end of the 900.
    const VipsRect top{0, 0, 300, 16}, bottom{0, 880, 300, 16};
    Vips::Image tall = openInOrder(whole);
    Vips::Image ahead = Vips::readAhead(tall.get());
    ASSERT_TRUE(ahead);
    // Asking for the bottom first makes the reader go through nearly all rows. The top asked
    // afterwards may fail, but if it answers it must match.
    EXPECT_EQ(rowsOf(ahead.get(), bottom), rowsOf(reference.get(), bottom));
    if (auto again = rowsOf(ahead.get(), top)) {
        EXPECT_EQ(*again, rowsOf(reference.get(), top));
    }
    // The read-ahead image is released before the image it reads from.
    ahead.reset();
    tall.reset();

    Vips::Image again = openInOrder(whole);
    Vips::Image stopped = Vips::readAhead(again.get());
    ASSERT_TRUE(stopped);
    // Only the top is read, and the image is dropped with most rows unread; the test would hang if
    // the thread did not end.
    EXPECT_EQ(rowsOf(stopped.get(), top), rowsOf(reference.get(), top));
    stopped.reset();
}

TEST(ReadAhead, OverlappingSizingsEndWithTheWorkersVipsHadBefore) {
    ensureStarted();
    // While any SizedForReadAhead lives, concurrency is 2. It returns to `before` only when the
    // last one ends, even if they end in the order they started.
    const int before = vips_concurrency_get();
    auto first = std::make_optional<Vips::SizedForReadAhead>();
    auto second = std::make_optional<Vips::SizedForReadAhead>();
    EXPECT_EQ(vips_concurrency_get(), 2);
    first.reset();  // the first to start ends first
    EXPECT_EQ(vips_concurrency_get(), 2);
    second.reset();
    EXPECT_EQ(vips_concurrency_get(), before);
}

}  // namespace
