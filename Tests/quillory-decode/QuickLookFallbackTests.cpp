// The system thumbnail fallback as the decode road and exports use it: the size asked of the
// system, the picture read back, and the failure it answers.
#include "Decoding/QuickLookFallback.hpp"

#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using QuickLookFallback::Ceiling;

class SystemFallback : public ::testing::Test {
protected:
    void SetUp() override {
        std::string command = "convert -size 300x200 gradient:red-blue '" + picture_.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    ThumbnailGenerator::Options isolated(fs::path thumbnailers) {
        ThumbnailGenerator::Options options;
        options.thumbnailerDirectories = std::vector<fs::path>{std::move(thumbnailers)};
        options.cacheDirectory = folder_ / "cache";
        return options;
    }
    // A thumbnailer that notes the size it was asked for and runs the script's last line.
    fs::path fake(const std::string& lastLine) {
        fs::path program = folder_ / "fake-thumbnailer";
        std::ofstream(program) << "#!/bin/sh\necho \"$3\" > '" << (folder_ / "size.txt").string() << "'\n"
                               << lastLine << "\n";
        fs::permissions(program, fs::perms::owner_all);
        fs::create_directories(folder_ / "thumbnailers");
        std::ofstream(folder_ / "thumbnailers" / "fake.thumbnailer")
            << "[Thumbnailer Entry]\nExec=" << program.string() << " %i %o %s\nMimeType=image/png;image/svg+xml;\n";
        return folder_ / "thumbnailers";
    }
    std::string askedSize() {
        std::ifstream stream(folder_ / "size.txt");
        std::string size;
        std::getline(stream, size);
        return size;
    }

    TestSupport::TemporaryDirectory directory_;
    const fs::path folder_ = directory_.path();
    const fs::path picture_ = folder_ / "picture.png";
};

TEST_F(SystemFallback, readsBackTheInstalledThumbnailersPicture) {
    auto thumbnail = QuickLookFallback::thumbnail(picture_, 128, Ceiling::capped, isolated("/usr/share/thumbnailers"));
    ASSERT_TRUE(thumbnail.ok()) << description(thumbnail.error());
    EXPECT_EQ(thumbnail->width(), 128);
    EXPECT_NEAR(thumbnail->height(), 85, 1);
}

TEST_F(SystemFallback, asksTheSystemAtMostTheCeilingOnTheDecodeRoad) {
    struct Row {
        int maxPixel;
        Ceiling ceiling;
        const char* asked;
    } rows[] = {{4096, Ceiling::capped, "2048"},
                {2048, Ceiling::capped, "2048"},
                {4096, Ceiling::none, "4096"},
                {512, Ceiling::capped, "512"}};
    auto thumbnailers = fake("cp \"$1\" \"$2\"");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.maxPixel);
        auto thumbnail = QuickLookFallback::thumbnail(picture_, row.maxPixel, row.ceiling, isolated(thumbnailers));
        ASSERT_TRUE(thumbnail.ok()) << description(thumbnail.error());
        EXPECT_EQ(askedSize(), row.asked);
        EXPECT_EQ(thumbnail->width(), 300);  // never enlarged
    }
}

TEST_F(SystemFallback, answersUnreadableWhenTheSystemHasNoPicture) {
    for (const char* lastLine : {"exit 1", "echo not a picture > \"$2\""}) {
        SCOPED_TRACE(lastLine);
        auto thumbnail = QuickLookFallback::thumbnail(picture_, 256, Ceiling::capped, isolated(fake(lastLine)));
        ASSERT_FALSE(thumbnail.ok());
        EXPECT_EQ(description(thumbnail.error()), "file could not be read as an image");
    }
}

TEST_F(SystemFallback, drawsSVGFilesBeyondTheCeilingItself) {
    auto thumbnailers = fake("cp '" + picture_.string() + "' \"$2\"");
    for (const char* name : {"drawing.svg", "DRAWING.SVG"}) {
        SCOPED_TRACE(name);
        fs::path drawing = folder_ / name;
        std::ofstream(drawing) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="20">)"
                               << R"(<rect width="30" height="20" fill="#0a0"/></svg>)";
        auto thumbnail = QuickLookFallback::thumbnail(drawing, 4096, Ceiling::capped, isolated(thumbnailers));
        ASSERT_TRUE(thumbnail.ok()) << description(thumbnail.error());
        EXPECT_EQ(thumbnail->width(), 4096);
        EXPECT_EQ(thumbnail->height(), 2731);
    }
    // At the ceiling or below, the system is asked like for any other file.
    fs::path drawing = folder_ / "drawing.svg";
    auto asked = QuickLookFallback::thumbnail(drawing, 1024, Ceiling::capped, isolated(thumbnailers));
    ASSERT_TRUE(asked.ok());
    EXPECT_EQ(asked->width(), 300);
}

}  // namespace
