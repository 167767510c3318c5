/*
 * Tests Classifier::classify and Classifier::answer against files made in a temporary folder:
 * pictures drawn by ImageMagick, QuickDraw picture bytes built with PICTHeader, and files with no
 * extension, a made-up extension or a known one. Each row pairs its paths and an ordered admit
 * list with the expected answer for each path. That answer is the first admitted type the file
 * conforms to, or nullopt. The PICT rows check that content is tested only when the extension
 * names no known type, and that a version 1 size word must be plausible.
 */
#include "Operations/Classifier.hpp"

#include "TestSupport/FileBytes.hpp"
#include "TestSupport/PICTHeader.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/VisionFixtures.hpp"

#include <gtest/gtest.h>

using namespace TestSupport;
using namespace VisionFixtures;
using Types = std::vector<std::optional<std::string>>;

namespace {

// A QuickDraw picture of version 2 (frame 0,0 to 40,60), or of version 1 with a size word and a
// short comment before its end.
std::vector<std::uint8_t> pictHeader(bool version1, int sizeWord) {
    auto header = PICTHeader::bytes(version1 ? 1 : 2, sizeWord, {0, 0, 40, 60});
    if (version1) header.insert(header.end(), {0xA0, 0x00, 0xFF});
    return PICTHeader::inFile(header, 0, version1 ? 55 : 62);
}

std::vector<std::uint8_t> withFileHeader(const std::vector<std::uint8_t>& picture) {
    // The 512 places the picture after a file header; the files that pictHeader returns directly
    // start the picture at offset 0.
    return PICTHeader::inFile(picture, 512, 0);
}

}  // namespace

TEST(Classifier, AnswersTheFirstAdmittedTypeAFileConformsTo) {
    TemporaryDirectory folder;
    ASSERT_TRUE(drawFile(folder / "photo.jpg", 8, 8, "red"));
    ASSERT_TRUE(drawFile(folder / "plain.png", 8, 8, "red"));
    writeBytes(folder / "picture", withFileHeader(pictHeader(false, 0)));       // no extension: plain data
    writeBytes(folder / "old.pic", pictHeader(true, 50));                       // version 1 at offset 0
    // A .pic file that does not start with a QuickDraw header; the matching row expects no type
    // even though public.radiance is admitted.
    writeBytes(folder / "radiance.pic", {'#', '?', 'R', 'A', 'D', 'I', 'A', 'N', 'C', 'E', '\n'});
    // The size words 11 and 400 are both expected to give no type: one is too short, and the other
    // reaches past the file's end.
    writeBytes(folder / "short.pic", pictHeader(true, 11));
    writeBytes(folder / "long.pic", pictHeader(true, 400));
    writeBytes(folder / "unknown.zzq", withFileHeader(pictHeader(false, 0)));  // a made-up type
    writeBytes(folder / "clip.mp4", withFileHeader(pictHeader(false, 0)));     // a known type: not tested
    // Neither a folder nor a path that does not exist gets a type, even when public.item and
    // public.folder are admitted.
    std::filesystem::create_directories(folder / "album.d");
    auto path = [&](const char* name) { return (folder / name).string(); };

    struct Row {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> admit;
        Types types;
    };
    // Each row's types hold one answer per path, in order. The admit order decides which type
    // wins: photo.jpg conforms to both public.jpeg and public.image, and it gets whichever of the
    // two is listed first.
    const Row rows[] = {
        {"own type first", {path("photo.jpg")}, {"public.jpeg", "public.image"}, {"public.jpeg"}},
        {"supertype first", {path("photo.jpg")}, {"public.image", "public.jpeg"}, {"public.image"}},
        {"conforms to none", {path("plain.png")}, {"public.jpeg", "public.movie"}, {std::nullopt}},
        {"an unknown identifier is ignored", {path("plain.png")}, {"com.example.nothing", "public.png"}, {"public.png"}},
        {"an empty admit list", {path("photo.jpg"), path("plain.png")}, {}, {std::nullopt, std::nullopt}},
        {"a picture without extension", {path("picture")}, {"public.jpeg", "com.apple.pict"}, {"com.apple.pict"}},
        {"a picture without extension as an image", {path("picture")}, {"public.image"}, {"public.image"}},
        {"a picture with a made-up extension", {path("unknown.zzq")}, {"com.apple.pict"}, {"com.apple.pict"}},
        {"a known type is never tested", {path("clip.mp4")}, {"com.apple.pict"}, {std::nullopt}},
        {"pic with a version 1 header", {path("old.pic")}, {"public.image"}, {"public.image"}},
        {"pic without a header", {path("radiance.pic")}, {"public.image", "public.radiance"}, {std::nullopt}},
        {"size word of 11", {path("short.pic")}, {"com.apple.pict"}, {std::nullopt}},
        {"size word past the end", {path("long.pic")}, {"com.apple.pict"}, {std::nullopt}},
        {"a directory and a missing path",
         {path("album.d"), path("gone.jpg")},
         {"public.item", "public.folder", "public.jpeg"},
         {std::nullopt, std::nullopt}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Classifier::classify(row.paths, row.admit), row.types);
    }

    // The request's id, paths and admit list are answered with the same id, classify's types and
    // no error.
    ClassifyRequest request{"7", {path("photo.jpg")}, {"public.image"}};
    auto response = Classifier::answer(request);
    EXPECT_EQ(response.id, "7");
    EXPECT_EQ(response.types, (Types{"public.image"}));
    EXPECT_FALSE(response.error);
}
