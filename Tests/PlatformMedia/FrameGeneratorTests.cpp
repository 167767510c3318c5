#include "Platform/Media/FrameGenerator.hpp"

#include "Support/ProcessorTime.hpp"
#include "TestSupport/PeerTool.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
}

namespace {

using Folder = TestSupport::TemporaryDirectory;
using TestSupport::quoted;
using TestSupport::run;

TEST(FrameGenerator, GrabsWithinTheirTolerances) {
    Folder folder;
    const auto movie = folder.path() / "clip.mp4";
    // Ten frames a second for two seconds, a key frame every second.
    run("ffmpeg -v error -y -f lavfi -i testsrc2=s=48x32:d=2:r=10 -c:v libx264 -g 10 -keyint_min 10 "
        "-sc_threshold 0 -pix_fmt yuv420p " + quoted(movie));
    auto asset = Media::MovieAsset::open(movie);
    ASSERT_TRUE(asset) << asset.error().text;
    ASSERT_EQ(asset->videoTracks().size(), 1u);
    EXPECT_NEAR(asset->duration(), 2, 0.05);
    const Media::VideoTrack track = asset->videoTracks().front();
    auto generator = Media::FrameGenerator::create(asset.value(), track, 24, Media::Range::standard);
    ASSERT_TRUE(generator) << generator.error().text;

    using Media::Tolerance;
    struct Row {
        const char* name;
        double seconds;
        Tolerance tolerance;
        double shown;
    } rows[] = {
        {"exact: the frame shown at that time", 0.55, {0, 0}, 0.5},
        {"exact, on a frame", 1.2, {0, 0}, 1.2},
        {"a second after: the next key frame", 0.3, {0, 1}, 1.0},
        {"a second after, no key frame that near: exact", 1.3, {0, 0.5}, 1.3},
        {"any: the key frame before", 1.7, {Tolerance::any, Tolerance::any}, 1.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto frame = generator->frame(row.seconds, row.tolerance);
        ASSERT_TRUE(frame) << frame.error().text;
        EXPECT_NEAR(frame->seconds, row.shown, 1e-6);
        EXPECT_EQ(frame->picture.width(), 24);
        EXPECT_EQ(frame->picture.height(), 16);
        EXPECT_EQ(frame->signal, Media::Signal::standard);
    }
}

TEST(FrameGenerator, OpensOnlyRegularFiles) {
    Folder folder;
    run("mkfifo " + quoted(folder.path() / "pipe.mov"));
    struct Row {
        const char* name;
        std::filesystem::path path;
        std::string error;
    } rows[] = {
        {"a FIFO", folder.path() / "pipe.mov", "not a regular file"},
        {"a folder", folder.path(), "not a regular file"},
        {"nothing", folder.path() / "missing.mov", "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto asset = Media::MovieAsset::open(row.path);
        ASSERT_FALSE(asset);
        EXPECT_EQ(asset.error().text, row.error);
    }
}

// Found by the soak: a file that starts like a JPEG and then holds only zeros was gathered by
// FFmpeg's parser as one endless frame, its buffer growing with the file. Once a movie is opened,
// no single buffer of FFmpeg's may pass 320 MB.
TEST(MovieAsset, EndlessFrameMeetsTheBufferCap) {
    Folder folder;
    const auto endless = folder.path() / "endless.mov";
    {
        std::ofstream out(endless, std::ios::binary);
        out.write("\xFF\xD8\xFF\xE0", 4);
    }
    std::filesystem::resize_file(endless, std::uintmax_t{64} << 20);
    // It opens (FFmpeg takes it for a JPEG stream); its one frame is what would never end.
    auto asset = Media::MovieAsset::open(endless, std::chrono::seconds(20));
    ASSERT_TRUE(asset) << asset.error().text;
    void* large = av_malloc(std::size_t{400} << 20);
    EXPECT_EQ(large, nullptr);
    av_free(large);
    void* frame = av_malloc(std::size_t{270} << 20);  // an 8192 × 8192 frame of four bytes a pixel
    EXPECT_NE(frame, nullptr);
    av_free(frame);
}

// A movie's reading budget is the processor time of the thread that reads it, so a wait on the
// clock spends none of it and a file reads the same on a busy machine; its own work spends it, and
// work elsewhere in the process (an earlier request's, still winding down) does not.
TEST(MovieAsset, TheReadingBudgetIsTheReadingThreadsProcessorTime) {
    Folder folder;
    const auto movie = folder.path() / "clip.mp4";
    run("ffmpeg -v error -y -f lavfi -i testsrc2=s=48x32:d=1:r=10 -c:v libx264 -pix_fmt yuv420p " + quoted(movie));
    auto asset = Media::MovieAsset::open(movie, std::chrono::milliseconds(300));
    ASSERT_TRUE(asset) << asset.error().text;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(asset->expired());
    const auto spin = [] {
        const auto end = ProcessorTime::thisThread() + std::chrono::milliseconds(400);
        volatile std::uint64_t sink = 0;
        while (ProcessorTime::thisThread() < end) sink = sink + 1;
    };
    std::thread(spin).join();
    EXPECT_FALSE(asset->expired());
    spin();
    EXPECT_TRUE(asset->expired());
}

// The most memory, in MB, the process has mapped so far.
std::int64_t peakMappedMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmPeak:", 0) == 0) return std::stoll(line.substr(7)) >> 10;
    return -1;
}

// A movie whose one PNG frame declares 12000 x 12000 pixels of 16-bit grey: 275 MB, within the
// cap on single buffers. Opening the movie probes its stream by decoding that frame; the frame is
// refused before it is allocated.
TEST(MovieAsset, ProbingAllocatesNoFramePastTheLargestDecoded) {
    Folder folder;
    const auto movie = folder.path() / "vast.mov";
    run("ffmpeg -v error -y -f lavfi -i color=c=gray:s=16x16 -frames:v 1 -c:v png -pix_fmt gray16be " + quoted(movie));
    std::vector<char> bytes;
    {
        std::ifstream in(movie, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string header("IHDR\x00\x00\x00\x10\x00\x00\x00\x10", 12);
    auto at = std::search(bytes.begin(), bytes.end(), header.begin(), header.end());
    ASSERT_NE(at, bytes.end());
    const std::string vast("\x00\x00\x2E\xE0\x00\x00\x2E\xE0", 8);  // 12000, 12000
    std::copy(vast.begin(), vast.end(), at + 4);
    std::ofstream(movie, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    // Measured in a child process, whose peak starts from this one's present size.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::int64_t before = peakMappedMB();
        auto asset = Media::MovieAsset::open(movie, std::chrono::seconds(20));
        const std::int64_t grown = peakMappedMB() - before;
        _exit(!asset ? 255 : static_cast<int>(std::clamp<std::int64_t>(grown, 0, 254)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 255) << "the movie did not open";
    EXPECT_LT(WEXITSTATUS(status), 100) << "MB mapped while opening";
}

TEST(FrameGenerator, QuarterTurns) {
    // A 3 x 2 picture of one byte a pixel: 1 2 3 / 4 5 6.
    PlatformImage::PixelFormat gray{PlatformImage::ColorModel::gray};
    auto picture = PlatformImage::Picture::make(3, 2, gray, 3, {1, 2, 3, 4, 5, 6}).value();
    struct Row {
        int turns;
        int width;
        std::vector<std::uint8_t> pixels;
    } rows[] = {
        {0, 3, {1, 2, 3, 4, 5, 6}},
        {1, 2, {4, 1, 5, 2, 6, 3}},
        {2, 3, {6, 5, 4, 3, 2, 1}},
        {3, 2, {3, 6, 2, 5, 1, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.turns);
        const PlatformImage::Picture turned = Media::turned(picture, row.turns);
        ASSERT_EQ(turned.width(), row.width);
        std::vector<std::uint8_t> pixels;
        for (int y = 0; y < turned.height(); ++y) pixels.insert(pixels.end(), turned.row(y), turned.row(y) + turned.width());
        EXPECT_EQ(pixels, row.pixels);
    }
}

}  // namespace
