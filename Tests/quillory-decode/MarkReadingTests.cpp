// A watermark picture's part is read alone where its loader gives rows, and what reading it holds is
// told from its header before a pixel is decoded: the part read alone is what decoding the whole
// picture and cutting gives, and the forecast counts what its decoder holds of the whole picture.
#include "Decoding/ImageDecoder.hpp"

#include "Platform/Image/PictureTransform.hpp"

#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using PlatformImage::Picture;
using TestSupport::quoted;
using TestSupport::run;
using TestSupport::TemporaryDirectory;

// The kinds a mark picture commonly is: a detailed picture (no rectangle of it is flat) of 203 x 131,
// a size that fills no whole JPEG block row or column, as ImageMagick writes it with the options
// given and the coder named (as "PNG48:"), then stored with an EXIF orientation where one is given.
struct Kind {
    std::string name;
    std::string file;
    std::string options;
    std::string coder;
    int orientation = 0;
};

const std::string varyingAlpha =
    "\\( -size 203x131 gradient:white-gray30 \\) -alpha off -compose CopyOpacity -composite";

std::vector<Kind> markKinds() {
    std::vector<Kind> kinds;
    for (int orientation = 1; orientation <= 8; ++orientation)
        kinds.push_back({"baseline JPEG at orientation " + std::to_string(orientation),
                         "baseline" + std::to_string(orientation) + ".jpg", "-quality 90", "", orientation});
    const Kind others[] = {
        {"progressive JPEG", "progressive.jpg", "-interlace JPEG -quality 90"},
        {"CMYK JPEG", "cmyk.jpg", "-colorspace CMYK -quality 92"},
        {"16-bit PNG", "deep.png", "-depth 16", "PNG48:"},
        {"16-bit PNG with alpha", "deepAlpha.png", varyingAlpha + " -depth 16", "PNG64:"},
        {"interlaced PNG", "interlaced.png", "-interlace PNG"},
        {"8-bit TIFF", "eight.tif", "-depth 8 -compress lzw"},
        // Logos: alpha over 8 bits, and a palette with transparent entries.
        {"8-bit PNG with alpha", "alpha.png", varyingAlpha, "PNG32:"},
        {"palette PNG with transparency", "palette.png", "-colors 64 -fuzz 30% -transparent black", "PNG8:"},
        {"GIF", "still.gif", ""},
        {"lossless WebP", "lossless.webp", "-define webp:lossless=true"},
    };
    kinds.insert(kinds.end(), std::begin(others), std::end(others));
    return kinds;
}

std::filesystem::path made(const TemporaryDirectory& folder, const Kind& kind) {
    auto path = folder / kind.file;
    run("convert -seed 7 -size 203x131 plasma:fractal " + kind.options + " " + kind.coder + quoted(path));
    if (kind.orientation > 0)
        run("exiv2 -M'set Exif.Image.Orientation " + std::to_string(kind.orientation) + "' " + quoted(path));
    return path;
}

// Where the two pictures first differ, or nothing: size, format, profile and every byte of every row.
std::optional<std::string> difference(const Picture& ours, const Picture& expected) {
    if (ours.width() != expected.width() || ours.height() != expected.height())
        return "size " + std::to_string(ours.width()) + "x" + std::to_string(ours.height()) + ", not " +
               std::to_string(expected.width()) + "x" + std::to_string(expected.height());
    if (!(ours.format() == expected.format())) return std::string("another pixel format");
    if (ours.icc() != expected.icc()) return std::string("another profile");
    const std::size_t rowBytes = static_cast<std::size_t>(ours.width()) * ours.format().bytesPerPixel();
    for (int y = 0; y < ours.height(); ++y)
        if (std::memcmp(ours.row(y), expected.row(y), rowBytes) != 0) return "row " + std::to_string(y);
    return std::nullopt;
}

struct Rectangle {
    int x, y, width, height;
};

// The rectangles asked of a picture of the upright size: its corners, odd ones inside it that cross
// block boundaries, and the whole picture.
std::vector<Rectangle> rectangles(int width, int height) {
    return {{0, 0, 17, 9},
            {width - 13, 0, 13, 21},
            {0, height - 11, 29, 11},
            {width - 31, height - 7, 31, 7},
            {width / 3 + 1, height / 2 - 5, 37, 23},
            {5, 3, width - 11, height - 7},
            {0, 0, width, height}};
}

TEST(MarkReading, APartReadAloneIsWhatTheWholeDecodeGivesThere) {
    TemporaryDirectory folder;
    std::set<std::string> declined;
    for (const Kind& kind : markKinds()) {
        SCOPED_TRACE(kind.name);
        const auto path = made(folder, kind);
        auto whole = ImageDecoder::decode(path, 30000, std::nullopt, std::nullopt, {});
        ASSERT_TRUE(whole);
        const Picture& picture = whole->picture;
        for (const auto& [x, y, width, height] : rectangles(picture.width(), picture.height())) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
                         std::to_string(height));
            // What reading it holds is told before it is read: else the export could not hold it to
            // the bound.
            auto cost = ImageDecoder::regionCost(path, x, y, width, height);
            ASSERT_TRUE(cost);
            EXPECT_LE(cost->region, cost->whole);
            auto part = ImageDecoder::decodeRegion(path, x, y, width, height);
            if (!part) {
                declined.insert(kind.name);
                continue;
            }
            if (auto differs = difference(*part, PlatformImage::cropped(picture, x, y, width, height)))
                ADD_FAILURE() << "the part read alone differs: " << *differs;
        }
    }
    // Every kind's part is read alone, where its loader gives rows and where it holds the whole
    // picture first (a progressive JPEG's coefficients, an interlaced PNG, a GIF, a WebP).
    EXPECT_EQ(declined, std::set<std::string>{});
}

// Whether a file was cut is told by the file: a flat part of a whole picture is read alone as any
// other (decoding the whole of a large flat mark to look at it again would hold all of it), and a
// file that ends early is left to the whole decode, which judges it, however its part looks.
TEST(MarkReading, AFlatPartIsReadAloneUnlessItsFileEndsEarly) {
    TemporaryDirectory folder;
    struct Row {
        const char* name;
        const char* file;
        std::string command;
        bool cut;
    } rows[] = {
        {"flat PNG", "black.png", "convert -size 640x480 xc:black", false},
        {"flat JPEG", "blue.jpg", "convert -size 640x480 xc:'#3060a0' -quality 90", false},
        {"flat PNG with alpha", "clear.png", "convert -size 640x480 xc:none -define png:color-type=6", false},
        {"PNG cut short", "cut.png", "convert -seed 3 -size 640x480 plasma:fractal", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = folder / row.file;
        run(row.command + " " + quoted(path));
        if (row.cut) std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        auto part = ImageDecoder::decodeRegion(path, 600, 440, 40, 40);
        if (row.cut) {
            EXPECT_FALSE(part);
            EXPECT_EQ(ImageDecoder::decode(path, 30000, std::nullopt, std::nullopt, {}).error(), DecodeError::cutShort);
            continue;
        }
        ASSERT_TRUE(part);
        auto whole = ImageDecoder::decode(path, 30000, std::nullopt, std::nullopt, {});
        ASSERT_TRUE(whole);
        if (auto differs = difference(*part, PlatformImage::cropped(whole->picture, 600, 440, 40, 40)))
            ADD_FAILURE() << "the part read alone differs: " << *differs;
    }
}

// What reading a small part of a mark holds, forecast from its header, against what its decoder holds
// of the picture, from the picture's size alone: a loader that gives rows holds the part and no
// whole-picture term (well under the whole picture's bytes); a progressive JPEG's loader holds the
// coefficients of every block of every component (two bytes a coefficient) whatever the part;
// a loader that decodes whole, or gives rows only once its last pass is read, holds the whole
// picture; a float picture is held whole with its tone-mapped copy of four floats a pixel.
TEST(MarkReading, WhatReadingAPartHoldsIsCountedAsItsDecoderHoldsIt) {
    TemporaryDirectory folder;
    const auto write = [&](const std::string& name, const std::string& command) {
        run(command + " " + quoted(folder / name));
        return folder / name;
    };
    const std::string gradient = "convert -size 2000x1500 gradient:red-blue -quality 90";
    constexpr std::uint64_t pixels = 2000 * 1500;
    const Rectangle part{40, 24, 64, 48};
    const std::uint64_t partPixels = 64 * 48;
    // 2000 x 1500 pixels in 8 x 8 blocks, every component at full resolution.
    constexpr std::uint64_t blocks = 3 * 250 * 188;
    // Beside the rows a loader gives, the strips of the whole picture's width its pipeline holds.
    constexpr std::uint64_t strips = 2000 * 256;
    struct Row {
        const char* name;
        std::filesystem::path path;
        std::uint64_t regionAtLeast;
        std::uint64_t regionAtMost;
        bool readsRows;  // the region's figure has no term of the whole picture
    } rows[] = {
        {"baseline JPEG", write("baseline.jpg", gradient), partPixels * 3, partPixels * 3 + strips * 3, true},
        {"progressive JPEG 4:4:4", write("progressive.jpg", gradient + " -interlace JPEG -sampling-factor 1x1"),
         blocks * 128, blocks * 128 * 2 + partPixels * 3 + strips * 3, false},
        // Its decoder's own buffers beside the picture: up to 16 bytes a pixel whatever the content.
        {"lossless WebP", write("lossless.webp", gradient + " -define webp:lossless=true"), pixels * 4,
         pixels * 16 + partPixels * 4 + strips * 4, false},
        {"GIF", write("still.gif", "convert -size 2000x1500 gradient:red-blue"), pixels * 4,
         pixels * 4 * 3 + partPixels * 4 + strips * 4, false},
        {"interlaced PNG", write("interlaced.png", gradient + " -interlace PNG"), pixels * 3,
         pixels * 3 * 3 + partPixels * 3 + strips * 3, false},
        {"float TIFF", write("float.tif", gradient + " -depth 32 -define quantum:format=floating-point -compress zip"),
         pixels * (12 + 16), pixels * (12 + 20) * 2 + strips * 12, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto cost = ImageDecoder::regionCost(row.path, part.x, part.y, part.width, part.height);
        ASSERT_TRUE(cost);
        EXPECT_GE(cost->region, row.regionAtLeast);
        // Never more than the decoder holds with the part and the strips beside it: a figure past it
        // refuses marks that fit.
        EXPECT_LE(cost->region, row.regionAtMost);
        // A whole decode holds the whole picture, as decoded, and what its decoder holds.
        EXPECT_GE(cost->whole, std::max(cost->region, pixels * 3));
        EXPECT_LE(cost->whole, row.regionAtMost + pixels * 12);
        if (row.readsRows) {
            EXPECT_LT(cost->region, pixels * 3 / 2);
        } else {
            EXPECT_GE(cost->region, pixels * 3);
        }
    }

    // A picture stored turned is read and turned upright: the part and its turned copy at once.
    const Rectangle square{300, 200, 1000, 1000};
    const std::uint64_t squareBytes = 1000 * 1000 * 3;
    auto upright = ImageDecoder::regionCost(folder / "baseline.jpg", square.x, square.y, square.width, square.height);
    run("exiv2 -M'set Exif.Image.Orientation 6' " + quoted(folder / "baseline.jpg"));
    auto turned = ImageDecoder::regionCost(folder / "baseline.jpg", square.x, square.y, square.width, square.height);
    ASSERT_TRUE(upright && turned);
    EXPECT_GE(turned->region, upright->region + squareBytes);
    EXPECT_GE(turned->whole, upright->whole + pixels * 3);
}

}  // namespace
