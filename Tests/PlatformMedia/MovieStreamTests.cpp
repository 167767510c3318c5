// Movies read through as a player reads them: AV1's pictures reused from frame to frame, a damaged
// packet passed over alike in every codec, and transport streams read on their own clock, their
// frames the same as the MP4 they were copied from.
#include "Platform/Media/AV1Decoder.hpp"
#include "Platform/Media/FrameAccount.hpp"
#include "Platform/Media/FrameGenerator.hpp"

#include "MovieFixtures.hpp"

#include "TestSupport/PeerTool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using TestSupport::quoted;
using TestSupport::run;

using MovieFixtures::damagePacket;
using MovieFixtures::fixtures;
using MovieFixtures::made;

// libdav1d asks for a picture for every frame it draws; those it lets go of are taken again, so
// that after the first frames of a stream it allocates no more.
TEST(AV1Decoder, ReusesThePicturesItLetsGoOf) {
    // Forty-eight frames, one key frame.
    const auto movie = made("reused.mp4", "testsrc2=s=320x180:r=25:d=1.92",
                            "-pix_fmt yuv420p -c:v libaom-av1 -usage realtime -cpu-used 8 -lag-in-frames 0 -g 1000");
    AVFormatContext* format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, movie.c_str(), nullptr, nullptr), 0);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> closing(format, [](AVFormatContext* opened) {
        avformat_close_input(&opened);
    });
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    ASSERT_GE(stream, 0);

    auto account = std::make_shared<Media::FrameAccount>();
    account->self = account;
    auto decoder = Media::AV1Decoder::create(*account, std::int64_t{1} << 26);
    ASSERT_TRUE(decoder) << decoder.error().text;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::int64_t sent = 0;
    // The pictures allocated by the time each frame came out.
    std::vector<std::int64_t> allocated;
    bool ended = false;
    while (!ended) {
        int status = av_read_frame(format, packet);
        if (status < 0) {
            ended = true;
            (*decoder)->send(nullptr, 0);
        } else if (packet->stream_index == stream) {
            EXPECT_EQ((*decoder)->send(packet, ++sent), 0);
        }
        av_packet_unref(packet);
        while ((status = (*decoder)->receive(frame)) == 0) {
            allocated.push_back((*decoder)->picturesAllocated());
            av_frame_unref(frame);
        }
        EXPECT_TRUE(status == AVERROR(EAGAIN) || status == AVERROR_EOF) << status;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    ASSERT_EQ(allocated.size(), 48u);
    // After the first dozen frames, not one more.
    EXPECT_EQ(allocated.back(), allocated[11]);
    EXPECT_LE(allocated.back(), 11);
}

// A late time asked exactly in an AV1 movie whose key frames are seconds apart is answered with
// its own frame, the pictures of the frames before it reused rather than mapped afresh for each.
// The decoding is counted in pages faulted in, in a child whose allocator maps every block of
// more than 64 KB afresh (as it does any block past 32 MB, an 8K picture, by default).
TEST(FrameGenerator, AnswersALateExactTimeInAV1ReusingItsPictures) {
    // Four seconds between key frames; the frame asked is the last of the first.
    const auto movie = made("late.mp4", "testsrc2=s=320x180:r=25:d=4.2",
                            "-pix_fmt yuv420p -c:v libaom-av1 -usage realtime -cpu-used 8 -lag-in-frames 0 -g 100");
    // A picture of 384 × 256 (its rows and columns padded to whole superblocks) takes 36 pages.
    constexpr long picturePages = 36;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mallopt(M_MMAP_THRESHOLD, 64 << 10);
        auto asset = Media::MovieAsset::open(movie);
        if (!asset) _exit(251);
        auto generator = Media::FrameGenerator::create(asset.value(), asset->videoTracks().front(), 64, Media::Range::standard);
        if (!generator) _exit(252);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        auto frame = generator->frame(3.9, Media::Tolerance{0, 0});
        getrusage(RUSAGE_SELF, &after);
        if (!frame) _exit(253);
        if (std::fabs(frame->seconds - 3.88) > 1e-3) _exit(254);
        // The pages faulted in while 98 frames were decoded, in pictures.
        _exit(int(std::clamp<long>((after.ru_minflt - before.ru_minflt) / picturePages, 0, 250)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 251) << "the movie did not open";
    ASSERT_NE(WEXITSTATUS(status), 252) << "no frames could be made of it";
    ASSERT_NE(WEXITSTATUS(status), 253) << "the late frame was not answered";
    ASSERT_NE(WEXITSTATUS(status), 254) << "another frame was answered";
    // The decoder holds about ten pictures at once; before, each frame mapped one afresh. A
    // sanitizer's allocator maps and keeps memory its own way: there the answer alone is checked.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(WEXITSTATUS(status), 30) << "pictures' worth of pages faulted in";
#endif
}

// A damaged packet is passed over as a player passes it: the grab goes on with the next frames the
// decoder gives, and each codec answers as the others do with the same damage: a frame, at or
// before the time asked, drawn after the damage or the last one before it. Key frames every two
// seconds; the key frame at 4 s and the inter frame at 1.6 s damaged.
TEST(FrameGenerator, PassesOverADamagedPacketInEveryCodec) {
    struct Codec {
        const char* name;
        const char* coding;
    } codecs[] = {
        {"h264", "-c:v libx264 -bf 0 -g 50 -keyint_min 50 -sc_threshold 0"},
        {"av1", "-c:v libaom-av1 -usage realtime -cpu-used 8 -lag-in-frames 0 -g 50 -keyint_min 50"},
    };
    struct Row {
        const char* name;
        double seconds;
        double lastGood;  // the last frame before the damage
    } rows[] = {
        {"on the damaged key frame", 4, 3.96},
        {"after it", 4.5, 3.96},
        {"the last frame before the next key frame", 5.96, 3.96},
        {"after the damaged inter frame", 1.9, 1.56},
    };
    for (const Codec& codec : codecs) {
        SCOPED_TRACE(codec.name);
        const auto movie = made(std::string("damaged-") + codec.name + ".mp4", "testsrc2=s=320x180:r=25:d=6.4",
                                std::string("-pix_fmt yuv420p ") + codec.coding);
        damagePacket(movie, 4.0);
        damagePacket(movie, 1.6);
        auto asset = Media::MovieAsset::open(movie);
        ASSERT_TRUE(asset) << asset.error().text;
        auto generator = Media::FrameGenerator::create(asset.value(), asset->videoTracks().front(), 64, Media::Range::standard);
        ASSERT_TRUE(generator) << generator.error().text;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            auto frame = generator->frame(row.seconds, Media::Tolerance{0, 0});
            ASSERT_TRUE(frame) << frame.error().text;
            EXPECT_GE(frame->seconds, row.lastGood - 1e-3);
            EXPECT_LE(frame->seconds, row.seconds + 1e-3);
        }
    }
}

// A transport stream's times start where its clock does, 1.4 s or more after zero; its frames
// are answered at the times of the MP4 they were copied from, the same pictures, whether the
// time falls on a key frame, between frames or on the last one.
TEST(FrameGenerator, TransportStreamsAnswerTheFramesTheirMP4Does) {
    // 25 frames a second with B-frames, a key frame every second, and sound, as a camcorder
    // records them.
    const auto mp4 = made("numbered.mp4", "testsrc2=s=160x96:r=25:d=4 -f lavfi -i sine=d=4",
                          "-pix_fmt yuv420p -c:v libx264 -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac");
    const std::filesystem::path ts = fixtures() / "numbered.ts";
    run("ffmpeg -v error -y -i " + quoted(mp4) + " -c copy " + quoted(ts));
    auto mp4Asset = Media::MovieAsset::open(mp4);
    auto tsAsset = Media::MovieAsset::open(ts);
    ASSERT_TRUE(mp4Asset && tsAsset);
    auto fromMP4 = Media::FrameGenerator::create(mp4Asset.value(), mp4Asset->videoTracks().front(), 160, Media::Range::standard);
    auto fromTS = Media::FrameGenerator::create(tsAsset.value(), tsAsset->videoTracks().front(), 160, Media::Range::standard);
    ASSERT_TRUE(fromMP4 && fromTS);
    struct Row {
        const char* name;
        double seconds;
        double shown;
    } rows[] = {
        {"the start", 0, 0},
        {"between frames", 0.42, 0.4},
        {"a key frame", 2, 2},
        {"past a key frame", 3.1, 3.08},
        {"after the last key frame", 3.5, 3.48},
        {"the last frame", 3.96, 3.96},
        {"between the first frames", 0.05, 0.04},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto expected = fromMP4->frame(row.seconds, Media::Tolerance{0, 0});
        auto answered = fromTS->frame(row.seconds, Media::Tolerance{0, 0});
        ASSERT_TRUE(expected) << expected.error().text;
        ASSERT_TRUE(answered) << answered.error().text;
        EXPECT_NEAR(expected->seconds, row.shown, 1e-3);
        EXPECT_NEAR(answered->seconds, row.shown, 1e-3);
        const PlatformImage::Picture& a = expected->picture;
        const PlatformImage::Picture& b = answered->picture;
        ASSERT_EQ(a.width(), b.width());
        ASSERT_EQ(a.height(), b.height());
        bool same = true;
        for (int y = 0; y < a.height() && same; ++y)
            same = std::equal(a.row(y), a.row(y) + std::size_t(a.width()) * 3, b.row(y));
        EXPECT_TRUE(same) << "the pictures differ";
    }
}

}  // namespace
