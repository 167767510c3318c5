// Movies whose every frame shows its own index, read back from each frame answered: a time is
// answered only with the frame shown then, decoded from a key frame with its references, in every
// codec and container; after a damaged key frame with the last good frame before it, or the
// failure; in transport streams whose seeks land between key frames, whose clock wraps, and in a
// program stream whose last frame carries no time.
#include "Platform/Media/FrameGenerator.hpp"

#include "MovieFixtures.hpp"

#include "TestSupport/PeerTool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using MovieFixtures::damagePacket;
using MovieFixtures::ffmpeg;
using MovieFixtures::fixtures;
using MovieFixtures::packetsOf;

constexpr int framesPerSecond = 25;
constexpr int width = 320, height = 192;
constexpr int indexBits = 10;

// The frames of testsrc2 at 25 a second, each showing its index across its top in ten columns of
// two 32 × 32 blocks: a column's upper block white where its bit is set and black where not, its
// lower block the other way; the moving picture below them gives the encoders their work.
std::string numberedSource(double seconds) {
    return "testsrc2=s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=" +
           std::to_string(framesPerSecond) + ":d=" + std::to_string(seconds) +
           ",format=yuv420p,geq=lum='if(lt(Y,64),if(eq(mod(floor(N/pow(2,floor(X/32))),2),lt(Y,32)),235,16),lum(X,Y))'"
           ":cb='if(lt(Y,32),128,cb(X,Y))':cr='if(lt(Y,32),128,cr(X,Y))'";
}

// A numbered movie of `seconds` made once by the ffmpeg coding arguments, with a sound track as a
// camera records one when `sound` is set.
std::filesystem::path numbered(const std::string& name, double seconds, std::vector<std::string> coding,
                               bool sound = false) {
    const std::filesystem::path movie = fixtures() / name;
    if (std::filesystem::exists(movie)) return movie;
    std::vector<std::string> arguments{"-f", "lavfi", "-i", numberedSource(seconds)};
    if (sound) arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "sine=d=" + std::to_string(seconds), "-c:a", "aac"});
    arguments.insert(arguments.end(), coding.begin(), coding.end());
    arguments.push_back(movie.string());
    ffmpeg(arguments);
    return movie;
}

// A copy of a movie's streams into another container, made once.
std::filesystem::path copied(const std::filesystem::path& movie, const std::string& name,
                             std::vector<std::string> options = {}) {
    const std::filesystem::path copy = fixtures() / name;
    if (std::filesystem::exists(copy)) return copy;
    std::vector<std::string> arguments{"-i", movie.string(), "-map", "0", "-c", "copy"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(copy.string());
    ffmpeg(arguments);
    return copy;
}

// The mean brightness of the 8 × 8 pixels around (x, y).
double brightness(const PlatformImage::Picture& picture, int x, int y) {
    const int pixelBytes = picture.format().bytesPerPixel();
    double sum = 0;
    for (int row = y - 4; row < y + 4; ++row)
        for (int column = x - 4; column < x + 4; ++column) {
            const std::uint8_t* pixel = picture.row(row) + std::size_t(column) * pixelBytes;
            sum += (pixel[0] + pixel[1] + pixel[2]) / 3.0;
        }
    return sum / 64;
}

// The index a frame shows, or nothing when its blocks do not read as one (a grey stand-in for a
// missing reference, a picture drawn over the wrong references).
std::optional<int> shownIndex(const PlatformImage::Picture& picture) {
    if (picture.width() != width || picture.height() != height) return std::nullopt;
    int index = 0;
    for (int bit = 0; bit < indexBits; ++bit) {
        const double upper = brightness(picture, 32 * bit + 16, 16);
        const double lower = brightness(picture, 32 * bit + 16, 48);
        if (upper > 170 && lower < 85) index |= 1 << bit;
        else if (!(upper < 85 && lower > 170)) return std::nullopt;
    }
    return index;
}

// The index of the frame shown at `seconds` in a movie of `frames` frames.
int indexAt(double seconds, int frames) {
    return std::min(int(std::floor((seconds + 1e-3) * framesPerSecond)), frames - 1);
}

// What a grab answered, as a test states it: the index shown, or the failure's text.
std::string answered(const Result<Media::Frame, Media::Error>& frame) {
    if (!frame) return "failed: " + frame.error().text;
    const auto index = shownIndex(frame->picture);
    if (!index) return "an unreadable picture at " + std::to_string(frame->seconds) + " s";
    // The frame's own time agrees with the index it shows.
    if (std::fabs(frame->seconds - double(*index) / framesPerSecond) > 1e-3)
        return "frame " + std::to_string(*index) + " said to be at " + std::to_string(frame->seconds) + " s";
    return "frame " + std::to_string(*index);
}

std::string frameAnswer(int index) { return "frame " + std::to_string(index); }

// Asks a numbered movie of `frames` frames for each time exactly: each answers the frame shown
// then. With `posterToo`, each is asked with the poster's tolerances as well, which take any frame
// near the time, but a frame of the movie.
void expectFramesShownAt(const std::filesystem::path& movie, int frames, const std::vector<double>& times,
                         bool posterToo = false) {
    auto asset = Media::MovieAsset::open(movie);
    ASSERT_TRUE(asset) << asset.error().text;
    auto generator = Media::FrameGenerator::create(asset.value(), asset->videoTracks().front(), width, Media::Range::standard);
    ASSERT_TRUE(generator) << generator.error().text;
    for (double time : times) {
        SCOPED_TRACE("at " + std::to_string(time) + " s");
        EXPECT_EQ(answered(generator->frame(time, Media::Tolerance{0, 0})), frameAnswer(indexAt(time, frames)));
        if (!posterToo) continue;
        for (const Media::Tolerance tolerance :
             {Media::Tolerance{0, 1}, Media::Tolerance{Media::Tolerance::any, Media::Tolerance::any}}) {
            const std::string answer = answered(generator->frame(time, tolerance));
            EXPECT_EQ(answer.rfind("frame ", 0), 0u) << answer << " within " << tolerance.after << " s after";
        }
    }
}

const std::string invalidData = "failed: Invalid data found when processing input";

// Key frames every two seconds, two B-frames between references where the codec has them.
const std::vector<std::string> h264Coding{"-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "50", "-keyint_min", "50",
                                          "-sc_threshold", "0"};
const std::vector<std::string> hevcOpenCoding{"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                                              "keyint=50:min-keyint=50:scenecut=0:log-level=error"};
const std::vector<std::string> hevcClosedCoding{"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                                                "keyint=50:min-keyint=50:scenecut=0:open-gop=0:log-level=error"};
const std::vector<std::string> aomCoding{"-pix_fmt", "yuv420p", "-c:v", "libaom-av1", "-usage", "realtime",
                                         "-cpu-used", "8", "-g", "50", "-keyint_min", "50"};
const std::vector<std::string> svtCoding{"-pix_fmt", "yuv420p", "-c:v", "libsvtav1", "-preset", "12", "-g", "50"};
const std::vector<std::string> rav1eCoding{"-pix_fmt", "yuv420p", "-c:v", "librav1e", "-speed", "10", "-g", "50",
                                           "-keyint_min", "50"};
const std::vector<std::string> mpeg4Coding{"-pix_fmt", "yuv420p", "-c:v", "mpeg4", "-g", "50", "-bf", "2", "-q:v", "3"};
const std::vector<std::string> mpeg2Coding{"-pix_fmt", "yuv420p", "-c:v", "mpeg2video", "-g", "12", "-bf", "2",
                                           "-b:v", "2M"};

std::vector<std::string> with(std::vector<std::string> coding, std::initializer_list<std::string> more) {
    coding.insert(coding.end(), more);
    return coding;
}

// Every codec and container answers, at each time, the frame shown then: on key frames, between
// frames, just before key frames, at the start and at the last frame.
TEST(NumberedFrames, EveryCodecAndContainerAnswersTheFrameShownAtTheTime) {
    constexpr double seconds = 8;
    const auto h264 = numbered("h264.mp4", seconds, with(h264Coding, {"-bf", "0"}));
    const auto h264B = numbered("h264-b.mov", seconds, h264Coding, true);
    const auto mpeg2 = numbered("mpeg2.ts", seconds, mpeg2Coding);
    const struct {
        const char* name;
        std::filesystem::path movie;
    } movies[] = {
        {"H.264 without B-frames, MP4", h264},
        {"H.264 with B-frames and sound, MOV", h264B},
        {"HEVC, open groups, MP4", numbered("hevc-open.mp4", seconds, hevcOpenCoding)},
        {"HEVC, closed groups, MP4", numbered("hevc-closed.mp4", seconds, hevcClosedCoding)},
        {"VP9, WebM", numbered("vp9.webm", seconds, {"-pix_fmt", "yuv420p", "-c:v", "libvpx-vp9", "-g", "50",
                                                      "-cpu-used", "8", "-b:v", "400k"})},
        {"AV1 of libaom, MP4", numbered("aom.mp4", seconds, aomCoding)},
        {"AV1 of SVT-AV1, MP4", numbered("svt.mp4", seconds, svtCoding)},
        {"AV1 of rav1e, MP4", numbered("rav1e.mp4", seconds, rav1eCoding)},
        {"MPEG-4 part 2, MP4", numbered("mpeg4.mp4", seconds, mpeg4Coding)},
        {"ProRes, MOV", numbered("prores.mov", seconds, {"-c:v", "prores_ks", "-profile:v", "0"})},
        {"Motion JPEG, MOV", numbered("mjpeg.mov", seconds, {"-pix_fmt", "yuvj420p", "-c:v", "mjpeg", "-q:v", "3"})},
        {"H.264 with sound, TS", copied(h264B, "h264.ts")},
        {"H.264 with sound, M2TS", copied(h264B, "h264.m2ts")},
        {"H.264 with sound, TS on an offset clock", copied(h264B, "h264-offset.ts", {"-output_ts_offset", "1000"})},
        {"MPEG-2, TS", mpeg2},
        {"MPEG-2, M2TS", copied(mpeg2, "mpeg2.m2ts")},
        {"MPEG-2, DVD program stream", copied(mpeg2, "mpeg2.vob", {"-f", "vob"})},
    };
    for (const auto& [name, movie] : movies) {
        SCOPED_TRACE(name);
        expectFramesShownAt(movie, int(seconds * framesPerSecond),
                            {0, 0.02, 0.5, 1, 1.99, 2, 2.01, 3.3, 3.97, 4, 5.5, 7, 7.96, 7.99});
    }
}

// A damaged key frame (8 bytes of its packet overwritten, its first, which the decoder refuses,
// or 8 within it, whose damage MPEG-4's decoder conceals and marks): the frames after it are drawn,
// if at all, over the group before's references or over the damage, and are not answered up to
// the next key frame; the last frame before the damage is, and where there is none, the failure.
// Key frames every two seconds; the first or the one at 4 s damaged.
TEST(NumberedFrames, AfterADamagedKeyFrameAnswersTheLastGoodFrameOrTheFailure) {
    constexpr double seconds = 6.4;
    const struct {
        const char* name;
        std::vector<std::string> coding;
        std::int64_t damagedFrom;
    } encoders[] = {
        {"svt", svtCoding, 0},
        {"rav1e", rav1eCoding, 0},
        {"aom", aomCoding, 0},
        {"h264", h264Coding, 0},
        {"mpeg4", with(mpeg4Coding, {"-bf", "0"}), 400},
    };
    const struct {
        double damaged;
        double time;
        std::string answer;
    } rows[] = {
        {0, 0, invalidData},
        {0, 0.5, invalidData},
        {0, 1, invalidData},
        {0, 1.96, invalidData},
        {0, 2, frameAnswer(50)},
        {0, 2.5, frameAnswer(62)},
        {4, 3.5, frameAnswer(87)},
        {4, 3.96, frameAnswer(99)},
        {4, 4, frameAnswer(99)},
        {4, 5, frameAnswer(99)},
        {4, 5.5, frameAnswer(99)},
        {4, 5.96, frameAnswer(99)},
        {4, 6, frameAnswer(150)},
        {4, 6.3, frameAnswer(157)},
    };
    for (const auto& [encoder, coding, damagedFrom] : encoders) {
        SCOPED_TRACE(encoder);
        const auto whole = numbered(std::string("damage-") + encoder + ".mp4", seconds, coding);
        for (double damaged : {0.0, 4.0}) {
            SCOPED_TRACE("key frame at " + std::to_string(damaged) + " s damaged");
            const auto movie = fixtures() / (std::string("damaged-") + encoder + "-" + std::to_string(int(damaged)) + ".mp4");
            std::filesystem::copy_file(whole, movie, std::filesystem::copy_options::overwrite_existing);
            damagePacket(movie, damaged, damagedFrom, 8);
            auto asset = Media::MovieAsset::open(movie);
            ASSERT_TRUE(asset) << asset.error().text;
            auto generator = Media::FrameGenerator::create(asset.value(), asset->videoTracks().front(), width, Media::Range::standard);
    ASSERT_TRUE(generator) << generator.error().text;
            for (const auto& row : rows) {
                if (row.damaged != damaged) continue;
                SCOPED_TRACE("at " + std::to_string(row.time) + " s");
                EXPECT_EQ(answered(generator->frame(row.time, Media::Tolerance{0, 0})), row.answer);
            }
        }
    }
}

// HEVC copied into a transport stream: a seek lands by decoding time between key frames, where
// FFmpeg's decoder draws frames over grey stand-ins for the references it lacks. Asked between key
// frames, exactly or with the poster's tolerances, the answer is a frame decoded from a key frame:
// exactly, the one shown then.
TEST(NumberedFrames, HEVCInTransportStreamsAnswersFramesDecodedFromAKeyFrame) {
    constexpr double seconds = 8;
    const struct {
        const char* name;
        std::filesystem::path movie;
    } movies[] = {
        {"open groups, TS", copied(numbered("hevc-open.mp4", seconds, hevcOpenCoding), "hevc-open.ts")},
        {"open groups, M2TS", copied(numbered("hevc-open.mp4", seconds, hevcOpenCoding), "hevc-open.m2ts")},
        {"closed groups, TS", copied(numbered("hevc-closed.mp4", seconds, hevcClosedCoding), "hevc-closed.ts")},
        {"closed groups, M2TS", copied(numbered("hevc-closed.mp4", seconds, hevcClosedCoding), "hevc-closed.m2ts")},
    };
    for (const auto& [name, movie] : movies) {
        SCOPED_TRACE(name);
        expectFramesShownAt(movie, int(seconds * framesPerSecond), {0, 1, 2, 3.3, 4.5, 5.02, 6, 7, 7.9}, true);
    }
}

// A transport stream recorded across its clock's wrap past 2^33 (26.5 hours), 3.6 s after its
// start; key frames every 4 s. FFmpeg counts the times before the wrap as negative: the seeks
// aim there too.
TEST(NumberedFrames, ATransportStreamWhoseClockWrapsAnswersTheFrameShownAtTheTime) {
    constexpr double seconds = 8;
    const auto movie = copied(numbered("wrap.mp4", seconds, with(h264Coding, {"-g", "100", "-keyint_min", "100"}), true),
                              "wrap.ts", {"-output_ts_offset", "95438.7"});
    expectFramesShownAt(movie, int(seconds * framesPerSecond), {0, 1, 2.5, 3.5, 3.6, 3.64, 3.7, 4, 5, 7.96});
}

// MPEG-2 in a DVD program stream whose last frame, a key frame shown last, carries no time: it
// takes the time after the frame before it, not 0.
TEST(NumberedFrames, AFrameWithoutATimeTakesTheTimeAfterTheFrameBeforeIt) {
    constexpr double seconds = 12;
    const auto whole = numbered("timed.vob", seconds, with(mpeg2Coding, {"-f", "vob"}));
    const auto movie = fixtures() / "untimed.vob";
    std::filesystem::copy_file(whole, movie, std::filesystem::copy_options::overwrite_existing);
    // The last key frame's packet: its PES header's times become stuffing.
    std::int64_t position = -1;
    for (const auto& packet : packetsOf(whole))
        if (packet.key) position = packet.position;
    ASSERT_GE(position, 0);
    {
        std::fstream file(movie, std::ios::in | std::ios::out | std::ios::binary);
        unsigned char header[9];
        file.seekg(position);
        file.read(reinterpret_cast<char*>(header), sizeof header);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(header), 4), std::string("\0\0\1\xE0", 4));
        header[7] &= 0x3F;
        file.seekp(position);
        file.write(reinterpret_cast<char*>(header), sizeof header);
        file.write(std::string(header[8], '\xFF').data(), header[8]);
    }
    for (const auto& packet : packetsOf(movie)) ASSERT_NE(packet.position, position) << "the packet keeps its time";

    expectFramesShownAt(movie, int(seconds * framesPerSecond), {11, 11.9, 11.92, 11.96, 11.99});
}

// A transport stream with a single key frame, at its start: a time whose key frame lies further
// back than a grab reads is refused with a text that says so; a nearer time is answered.
TEST(NumberedFrames, ATimeTooFarFromItsKeyFrameSaysThePacketsRanOut) {
    // Small frames, 100 a second: a grab's 20000 packets are 200 s.
    const auto movie = MovieFixtures::made("one-key.ts", "testsrc2=s=64x64:r=100:d=265",
                                           "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 "
                                           "-x264-params keyint=infinite:scenecut=0 -f mpegts");
    auto asset = Media::MovieAsset::open(movie);
    ASSERT_TRUE(asset) << asset.error().text;
    auto generator = Media::FrameGenerator::create(asset.value(), asset->videoTracks().front(), 64, Media::Range::standard);
    ASSERT_TRUE(generator) << generator.error().text;
    auto near = generator->frame(10, Media::Tolerance{0, 0});
    ASSERT_TRUE(near) << near.error().text;
    EXPECT_NEAR(near->seconds, 10, 1e-3);
    auto far = generator->frame(260, Media::Tolerance{0, 0});
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error().text, "the 20000 packets of the video one reading may take held no frame that could be drawn");
}

}  // namespace
