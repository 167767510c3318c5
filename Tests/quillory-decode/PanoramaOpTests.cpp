/*
 * Tests PanoramaOp::writeViews, which saves each picture as a numbered JPEG (0.jpg, 1.jpg, …) in a
 * folder and returns their paths. The tests check the order and names, and that older files of the
 * same names are replaced. They also check that a failure partway keeps the views already written
 * and touches nothing else, and that folders it cannot use are refused with the system's error
 * text.
 */
#include "Operations/PanoramaOp.hpp"

#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A flat RGB picture: three bytes of 90 per pixel, rows with no padding. value() stops the test if
// make refuses.
PlatformImage::Picture gray(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 3), 90);
    return PlatformImage::Picture::make(width, height, {}, width * 3, std::move(pixels)).value();
}

// Names are sorted because directory iteration has no set order. The listing also shows any stray
// temporary file left behind.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PanoramaOp, WritesOneJpegForEachViewInOrder) {
    TestSupport::TemporaryDirectory folder;
    folder.write("1.jpg", "an older view");
    // The trailing slash on the folder does not show in the returned paths, and the 8 × 4 view
    // shows that views need not share a size.
    auto files = PanoramaOp::writeViews({gray(8, 8), gray(8, 8), gray(8, 4)}, folder.path().string() + "/");
    ASSERT_TRUE(files);
    const std::vector<std::string> expected{(folder / "0.jpg").string(), (folder / "1.jpg").string(),
                                            (folder / "2.jpg").string()};
    EXPECT_EQ(files.value(), expected);
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"0.jpg", "1.jpg", "2.jpg"}));
    std::ifstream written(folder / "2.jpg", std::ios::binary);
    unsigned char start[3] = {};
    written.read(reinterpret_cast<char*>(start), 3);
    // A JPEG starts with the FF D8 start-of-image marker.
    EXPECT_EQ(start[0], 0xFF);
    EXPECT_EQ(start[1], 0xD8);
}

TEST(PanoramaOp, AFailedWriteLeavesWhatItWroteAndRemovesNothingThatWasThere) {
    TestSupport::TemporaryDirectory folder;
    // Views of an earlier request, and a folder under the fourth view's name: that rename fails
    // after three views replaced the old ones.
    for (const char* name : {"0.jpg", "1.jpg", "2.jpg"}) folder.write(name, "an older view");
    fs::create_directory(folder / "3.jpg");
    auto files = PanoramaOp::writeViews({gray(8, 8), gray(8, 8), gray(8, 8), gray(8, 8), gray(8, 8)}, folder.path().string());
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().description(), "could not write the exported file: Is a directory");
    // There is no 4.jpg: once the fourth view fails, the fifth is not written, and no leftover
    // temporary file shows in the listing.
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"0.jpg", "1.jpg", "2.jpg", "3.jpg"}));
    // The three files before the failure now hold JPEG data instead of the old text.
    for (const char* name : {"0.jpg", "1.jpg", "2.jpg"}) {
        SCOPED_TRACE(name);
        std::ifstream written(folder / name, std::ios::binary);
        unsigned char start[2] = {};
        written.read(reinterpret_cast<char*>(start), 2);
        EXPECT_EQ(start[0], 0xFF);
        EXPECT_EQ(start[1], 0xD8);
    }
    EXPECT_TRUE(fs::is_directory(folder / "3.jpg"));
}

TEST(PanoramaOp, RefusesFoldersItCannotWriteInto) {
    TestSupport::TemporaryDirectory folder;
    const std::string file = folder.write("plain", "x").string();
    struct Row {
        const char* name;
        std::string directory;
        const char* error;
    };
    // In the NUL row, a path cut at the NUL would name the test folder itself. The final listing
    // holding only "plain" shows that nothing was written there.
    const Row rows[] = {
        {"missing", (folder / "none").string(), "could not write the exported file: No such file or directory"},
        {"a file", file, "could not write the exported file: Not a directory"},
        {"a NUL", folder.path().string() + std::string(1, '\0') + "/x",
         "could not write the exported file: the folder's path holds a NUL byte"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto files = PanoramaOp::writeViews({gray(4, 4)}, row.directory);
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().description(), row.error);
    }
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"plain"}));
}

}  // namespace
