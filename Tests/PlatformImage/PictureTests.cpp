// Pictures made from rows of bytes, checked against their size and format.
#include "Platform/Image/Picture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace PlatformImage;

TEST(Picture, MakeChecksRowsAgainstTheBytes) {
    const PixelFormat rgba{ColorModel::rgb, Sample::uint16, Alpha::straight};
    EXPECT_EQ(rgba.bytesPerPixel(), 8);
    EXPECT_EQ(Picture::make(0, 1, rgba, 8, {}).error(), PictureError::zeroSize);
    EXPECT_EQ(Picture::make(2, 1, rgba, 8, std::vector<std::uint8_t>(16)).error(), PictureError::shortPixels);
    EXPECT_EQ(Picture::make(1, 2, rgba, 16, std::vector<std::uint8_t>(23)).error(), PictureError::shortPixels);
    EXPECT_TRUE(Picture::make(1, 2, rgba, 16, std::vector<std::uint8_t>(24)));  // no padding after the last row
    EXPECT_EQ(Picture::make(maxSide + 1, 1, rgba, 8 * (maxSide + 1), {}).error(), PictureError::tooLarge);
}

}  // namespace
