#include "Platform/Vision/TextRecognition.hpp"

#include "TestSupport/VisionFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string_view>

using namespace PlatformVision;

namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

TEST(TextRecognition, ReadsLargeWordsWithAConfidence) {
    struct Row {
        const char* name;
        int width, height, pointSize;
        const char* text;
    };
    const Row rows[] = {
        {"a poster", 900, 300, 90, "QUIET HARBOUR"},
        {"a thumbnail", 256, 96, 30, "LIGHTHOUSE"},
        {"dark letters on a transparent ground", 600, 160, 70, "NORTH PIER"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool transparent = std::string_view(row.name).find("transparent") != std::string_view::npos;
        Bitmap picture = VisionFixtures::drawn(row.width, row.height, transparent ? "none" : "white",
                                               VisionFixtures::largeText(row.text, row.pointSize, 10, row.height * 2 / 3));
        ASSERT_FALSE(picture.isEmpty());
        auto lines = recognizeText(picture);
        ASSERT_TRUE(lines.ok()) << lines.error().description();
        bool found = false;
        for (const auto& line : *lines) {
            if (upper(line.text).find(row.text) != std::string::npos) {
                found = true;
                EXPECT_GT(line.confidence, 0.4f);
                EXPECT_LE(line.confidence, 1.0f);
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST(TextRecognition, AnEmptyPageHasNoLines) {
    auto lines = recognizeText(VisionFixtures::drawn(200, 120, "white"));
    ASSERT_TRUE(lines.ok());
    EXPECT_TRUE(lines->empty());
}

// A recognition asked to stop reads no further word and fails, so that its caller's limit ends it.
// The recognizer gives up through its cancel hook, before the first word: its own status is a
// failure (-1), where a page read to its end would give 0 and be reported stopped only afterwards.
TEST(TextRecognition, StopsWhenAsked) {
    Bitmap picture = VisionFixtures::drawn(600, 160, "white", VisionFixtures::largeText("NORTH PIER", 70, 10, 110));
    std::stop_source stop;
    stop.request_stop();
    auto lines = recognizeText(picture, stop.get_token());
    ASSERT_FALSE(lines.ok());
    EXPECT_EQ(lines.error().description(), "the text recognizer failed: the recognition was stopped");
    EXPECT_EQ(lines.error().code, -1) << "the recognizer read the page to its end";
    EXPECT_TRUE(recognizeText(picture, std::stop_source().get_token()).ok());
}

TEST(TextRecognition, RefusesAPictureWithoutPixels) {
    auto lines = recognizeText(Bitmap{});
    ASSERT_FALSE(lines.ok());
    EXPECT_EQ(lines.error().description(), "the picture has no pixels");
}
