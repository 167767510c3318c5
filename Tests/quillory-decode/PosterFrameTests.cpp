/*
 * Tests how poster-frame times are picked and how a decoded frame is judged blank.
 * candidates(duration) gives a spread of times across a clip, and times(duration, request) clamps
 * one requested time or falls back to that spread. read(picture) measures a frame as luma
 * deviation and channel range, and blank() gives the verdict.
 */
#include "Decoding/PosterFrame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Compares element by element within 1e-9, streaming the index so a failure names which time
// differs.
void expectTimes(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << i;
}

TEST(PosterFrame, CandidateAndRequestedTimes) {
    // The times sit at 0.1, 0.25, 0.5, 0.75 and 0.9 of the duration (54 = 0.9 × 60). The 60-second
    // clip also gets a 1-second time in front, which the 5-second clip does not.
    expectTimes(PosterFrame::candidates(60), {1, 6, 15, 30, 45, 54});
    expectTimes(PosterFrame::candidates(5), {0.5, 1.25, 2.5, 3.75, 4.5});
    // Durations that are tiny, zero or NaN all collapse to the single time 0.
    expectTimes(PosterFrame::candidates(0.05), {0});
    expectTimes(PosterFrame::candidates(0), {0});
    expectTimes(PosterFrame::candidates(std::nan("")), {0});
    // A request past the end of a 10-second clip lands just short of it, at 9.999, and a negative
    // one clamps to 0.
    expectTimes(PosterFrame::times(10, 25), {9.999});
    expectTimes(PosterFrame::times(10, -3), {0});
    // An infinite request is not clamped but falls back to the full candidate list.
    expectTimes(PosterFrame::times(10, std::numeric_limits<double>::infinity()), PosterFrame::candidates(10));
    expectTimes(PosterFrame::times(0, 5), {0});
}

// An RGB picture whose pixel (x, y) is paint(x, y).
template <class Paint>
PlatformImage::Picture painted(int width, int height, Paint paint) {
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto rgb = paint(x, y);
            pixels.insert(pixels.end(), rgb.begin(), rgb.end());
        }
    // Rows are packed tightly at three bytes a pixel, and value() expects make to succeed.
    return PlatformImage::Picture::make(width, height, {}, std::size_t(width) * 3, std::move(pixels)).value();
}

TEST(PosterFrame, BlankFrames) {
    using RGB = std::array<std::uint8_t, 3>;
    // Each row is a synthetic picture with the verdict that read(...)->blank() must give.
    struct Row {
        const char* name;
        PlatformImage::Picture picture;
        bool blank;
    } rows[] = {
        {"black", painted(64, 48, [](int, int) { return RGB{0, 0, 0}; }), true},
        {"mid grey", painted(64, 48, [](int, int) { return RGB{128, 128, 128}; }), true},
        {"black and white halves", painted(64, 48, [](int x, int) { return x < 32 ? RGB{0, 0, 0} : RGB{255, 255, 255}; }),
         false},
        {"a faint red ramp", painted(64, 48, [](int x, int) { return RGB{std::uint8_t(x * 40 / 63), 0, 0}; }), false},
        {"smaller than the rendition", painted(3, 2, [](int, int) { return RGB{10, 10, 10}; }), true},
    };
    // Every picture must be readable, including the 3 × 2 one, which is smaller than the rendition
    // read measures.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto reading = PosterFrame::read(row.picture);
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->blank(), row.blank);
    }
    // The ramp's red runs from 0 at x = 0 to 63 × 40 / 63 = 40 at x = 63. That is too little to
    // move luma but enough for the channel range, so the range alone keeps it from being blank.
    auto ramp = PosterFrame::read(rows[3].picture);
    EXPECT_LT(ramp->lumaDeviation, 4.0) << "the ramp is flat in luma";
    EXPECT_GE(ramp->channelRange, 24) << "but its red spans enough";
    // A uniform picture has exactly zero deviation, not merely a small one.
    EXPECT_EQ(PosterFrame::read(rows[0].picture)->lumaDeviation, 0);
}

}  // namespace
