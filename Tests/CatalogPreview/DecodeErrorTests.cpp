// The message of each way decoding a picture can fail.
#include "CatalogPreview/DecodeError.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace {

// description is a free function over DecodeError, and every case listed must give exactly its
// text.
TEST(DecodeError, EachCaseHasItsMessage) {
    const std::pair<DecodeError, const char*> rows[] = {
        {DecodeError::unreadable, "file could not be read as an image"},
        {DecodeError::encodeFailed, "WebP encoding failed"},
        {DecodeError::noImage, "no image data found"},
        {DecodeError::invalidDimensions, "image has zero width or height"},
        {DecodeError::blankRender, "decoded to a single flat color, which is not an image"},
        {DecodeError::unfinishedPicture, "the picture could not be read to its end and drew nothing before it stopped"},
        {DecodeError::cutShort, "the file is cut short, and nothing of its picture could be decoded"},
        {DecodeError::drewNothing, "nothing of its picture could be decoded"},
    };
    // Each pair is unpacked into the case and the message it must give.
    for (const auto& [error, message] : rows) EXPECT_EQ(description(error), message);
}

}  // namespace
