// Pictures stood upright, cropped and resized.
#include "Platform/Image/PictureTransform.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace PlatformImage;

// A 2 x 2 picture of one byte a pixel: a b / c d.
Picture quad() {
    return Picture::make(2, 2, {ColorModel::gray, Sample::uint8, Alpha::none}, 2, {'a', 'b', 'c', 'd'}).value();
}

std::string pixelsOf(const Picture& picture) {
    std::string text;
    for (int y = 0; y < picture.height(); ++y) {
        if (y) text += '/';
        for (int x = 0; x < picture.width(); ++x) text += static_cast<char>(picture.row(y)[x]);
    }
    return text;
}

TEST(PictureTransform, OrientationsStandThePictureAsPrescribed) {
    // Each row: how the stored picture a b / c d looks once stood upright.
    const std::pair<int, const char*> rows[] = {
        {1, "ab/cd"}, {2, "ba/dc"}, {3, "dc/ba"}, {4, "cd/ab"},
        {5, "ac/bd"}, {6, "ca/db"}, {7, "db/ca"}, {8, "bd/ac"}, {9, "ab/cd"},
    };
    for (const auto& [orientation, expected] : rows) {
        SCOPED_TRACE(orientation);
        EXPECT_EQ(pixelsOf(oriented(quad(), orientation)), expected);
    }
}

TEST(PictureTransform, CropsClipToThePicture) {
    EXPECT_EQ(pixelsOf(cropped(quad(), 1, 0, 5, 5)), "b/d");
    EXPECT_EQ(pixelsOf(cropped(quad(), 0, 1, 0, 0)), "c");
    Picture wide = Picture::blank(40, 20, {ColorModel::rgb, Sample::uint16, Alpha::straight}).value();
    Picture half = resized(wide, 20, 10);
    EXPECT_EQ(half.width(), 20);
    EXPECT_EQ(half.height(), 10);
    EXPECT_EQ(half.format(), wide.format());
    Picture light = Picture::blank(40, 20, {ColorModel::rgb, Sample::float32, Alpha::none, true}).value();
    EXPECT_EQ(resized(light, 10, 5).format(), light.format());
}

TEST(PictureTransform, FitsTheLongSideToTheEdge) {
    struct Row {
        const char* name;
        double width, height, edge;
        std::int64_t fittedWidth, fittedHeight;
    };
    const Row rows[] = {
        {"landscape", 4000, 3000, 512, 512, 384},
        {"portrait", 3000, 4000, 512, 384, 512},
        {"a half pixel rounds up", 3, 4, 2, 2, 2},
        {"two thirds of a pixel rounds up", 333, 500, 100, 67, 100},
        {"a thin side keeps one pixel", 10000, 3, 100, 100, 1},
        {"enlarges", 100, 50, 200, 200, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FittedSize size = fitLongSide(row.width, row.height, row.edge);
        EXPECT_EQ(size.width, row.fittedWidth);
        EXPECT_EQ(size.height, row.fittedHeight);
    }
}

}  // namespace
