// Movies whose every frame shows its own index, read back from each frame answered: a time is
// answered with the frame shown then, in every codec and container; undamaged and damaged, the
// frame a player shows at that time playing the movie from its first byte (FFmpeg's decoder
// decoding the whole file in order); in transport streams whose seeks land between key frames,
// whose clock wraps, and in a program stream whose last frame carries no time.
#include "Platform/Media/FrameGenerator.hpp"

#include "MovieFixtures.hpp"

#include "TestSupport/PeerTool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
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

// What a grab answers at `seconds` against what a player shows then playing the movie from its
// first byte: the same frame (its time, and the index it shows where it shows one), and its picture
// within a few dB of the player's, drawn over damage as the player's is. Where the player shows
// nothing yet, its first frame, as a stream that starts later shows it; but a failure where frames
// before it failed to draw.
void expectAsPlayedFromStart(Media::FrameGenerator& generator, const MovieFixtures::Played& played, double seconds) {
    SCOPED_TRACE("at " + std::to_string(seconds) + " s");
    const auto frame = generator.frame(seconds, Media::Tolerance{0, 0});
    const MovieFixtures::Shown* shown = MovieFixtures::shownAt(played, seconds);
    if (!shown && !played.failedBeforeFirst && !played.frames.empty()) shown = &played.frames.front();
    if (!shown) {
        EXPECT_FALSE(frame) << "answered a frame at " << frame->seconds << " s where playing shows none";
        return;
    }
    ASSERT_TRUE(frame) << "failed: " << frame.error().text << " where playing shows the frame at " << shown->seconds
                       << " s";
    const PlatformImage::Picture& picture = frame->picture;
    ASSERT_EQ(picture.width(), shown->width);
    ASSERT_EQ(picture.height(), shown->height);
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < picture.height(); ++y)
        rgb.insert(rgb.end(), picture.row(y), picture.row(y) + std::size_t(picture.width()) * 3);
    auto shownPicture = PlatformImage::Picture::wrap(shown->width, shown->height, PlatformImage::PixelFormat{},
                                                     std::size_t(shown->width) * 3,
                                                     std::make_shared<std::vector<std::uint8_t>>(shown->rgb));
    ASSERT_TRUE(shownPicture);
    const auto index = shownIndex(picture);
    const auto shownIndexThen = shownIndex(shownPicture.value());
    EXPECT_NEAR(frame->seconds, shown->seconds, 1e-3)
        << "answered frame " << (index ? std::to_string(*index) : "?") << " where playing shows frame "
        << (shownIndexThen ? std::to_string(*shownIndexThen) : "?");
    EXPECT_EQ(index, shownIndexThen);
    EXPECT_GE(MovieFixtures::psnr(rgb.data(), shown->rgb.data(), rgb.size()), 30)
        << (shown->concealed ? "the player's frame is drawn over damage" : "");
}

// The times of a packet of the movie's video track: whether it is a key frame, and its time from
// the track's first packet.
struct Timed {
    double seconds = 0;
    bool key = false;
    std::int64_t size = 0;
};
std::vector<Timed> timesOf(const std::filesystem::path& movie) {
    std::vector<Timed> times;
    const auto packets = packetsOf(movie);
    double first = std::numeric_limits<double>::infinity();
    for (const auto& packet : packets) first = std::min(first, packet.seconds);
    for (const auto& packet : packets) times.push_back({packet.seconds - first, packet.key, packet.size});
    std::sort(times.begin(), times.end(), [](const Timed& a, const Timed& b) { return a.seconds < b.seconds; });
    return times;
}

// How a movie is damaged: a key frame, a frame others refer to, or one nothing refers to.
// A transport stream's packet may carry a damaged time in its header instead.
enum class Damage { none, key, reference, nonReference, time };

const char* nameOf(Damage damage) {
    switch (damage) {
    case Damage::none: return "undamaged";
    case Damage::key: return "a key frame damaged";
    case Damage::reference: return "a reference frame damaged";
    case Damage::nonReference: return "a frame nothing refers to damaged";
    case Damage::time: return "a frame's time damaged";
    }
    return "";
}

// Damages the packet at `seconds` (the first packet's time 0) as a bad sector leaves it: a key or
// reference frame 64 bytes from its middle on, which decoders conceal; a frame nothing refers to 8
// of its first bytes, which its decoder refuses; a time 1000 s later than its own.
void damage(const std::filesystem::path& movie, Damage kind, double seconds) {
    const auto packets = packetsOf(movie);
    double first = std::numeric_limits<double>::infinity();
    for (const auto& packet : packets) first = std::min(first, packet.seconds);
    if (kind == Damage::nonReference) damagePacket(movie, seconds + first, 8, 8);
    else if (kind == Damage::time) MovieFixtures::damagePacketTime(movie, seconds + first, 1000);
    else MovieFixtures::damagePacketWithin(movie, seconds + first);
}

// Whether the frames two plays show differ, but for the frame at `seconds`.
bool othersDiffer(const MovieFixtures::Played& a, const MovieFixtures::Played& b, double seconds) {
    auto at = [](const MovieFixtures::Played& played, double time) -> const MovieFixtures::Shown* {
        for (const auto& shown : played.frames)
            if (std::fabs(shown.seconds - time) < 1e-3) return &shown;
        return nullptr;
    };
    for (const auto& shown : a.frames) {
        if (std::fabs(shown.seconds - seconds) < 1e-3) continue;
        const auto* other = at(b, shown.seconds);
        if (!other || other->rgb != shown.rgb) return true;
    }
    return false;
}

// The time of the first packet from `from` on, not a key frame, whose damage changes what playing
// shows beyond its own frame (`reference`) or only that frame: found by damaging copies.
std::optional<double> damageable(const std::filesystem::path& whole, const MovieFixtures::Played& played, double from,
                                 bool reference) {
    int tried = 0;
    for (const Timed& packet : timesOf(whole)) {
        // AV1's packets of a few bytes show a frame decoded before.
        if (packet.seconds < from - 1e-3 || packet.key || packet.size < 32) continue;
        if (++tried > 12) break;
        const auto trial = fixtures() / ("trial-" + whole.filename().string());
        std::filesystem::copy_file(whole, trial, std::filesystem::copy_options::overwrite_existing);
        damage(trial, reference ? Damage::reference : Damage::nonReference, packet.seconds);
        const auto changed = othersDiffer(played, MovieFixtures::playedFromStart(trial), packet.seconds);
        if (changed == reference) return packet.seconds;
    }
    return std::nullopt;
}

// H.264 as a camera's encoder writes it: B-frames in a pyramid, key frames every two seconds.
const std::vector<std::string> h264PyramidCoding{"-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params",
                                                 "keyint=50:min-keyint=50:scenecut=0:bframes=3:b-pyramid=normal"};
const std::vector<std::string> openGroupCoding{"-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params",
                                               "keyint=50:min-keyint=50:scenecut=0:open-gop=1"};
// A gradual refresh in place of key frames: a column of intra blocks sweeps the picture every 50
// frames; one IDR frame at the start.
std::vector<std::string> refreshCoding(int keyint) {
    return {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "fast", "-x264-params",
            "intra-refresh=1:keyint=" + std::to_string(keyint) + ":bframes=0:repeat-headers=1", "-f", "mpegts"};
}

// A copy of a transport stream without its first `fraction`, cut at a 188-byte boundary, as a
// recording picked up mid-stream.
std::filesystem::path cutTS(const std::filesystem::path& movie, const std::string& name, double fraction) {
    const auto cut = fixtures() / name;
    if (std::filesystem::exists(cut)) return cut;
    std::ifstream in(movie, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t from = std::size_t(double(bytes.size()) * fraction) / 188 * 188;
    std::ofstream(cut, std::ios::binary).write(bytes.data() + from, std::streamsize(bytes.size() - from));
    return cut;
}

// A movie of the table below, with the key frame to damage where the demuxer marks none near 4 s
// (an I frame of an open group that only the MP4's index lists).
struct TableMovie {
    const char* name;
    std::filesystem::path movie;
    std::optional<double> key = std::nullopt;
};

// Every answer is what playing the movie from its first byte shows, undamaged and with damage in a
// key frame, in a frame others refer to and in one nothing refers to, and in a transport stream
// with a frame's time damaged: the frame, drawn over the damage as the player draws it; the frame
// before a refused one where the player shows it on; a frame of a damaged time passed over; no
// frame where the player shows none. Times on, between and just before key frames (every two
// seconds) and at the last frame. The movies are eight seconds long but for the cut and joined ones.
void expectEveryAnswerAsPlayed(const std::vector<TableMovie>& movies) {
    for (const auto& [name, whole, key] : movies) {
        SCOPED_TRACE(name);
        const auto played = MovieFixtures::playedFromStart(whole);
        ASSERT_FALSE(played.frames.empty());
        const std::vector<Timed> packets = timesOf(whole);
        const double last = played.frames.back().seconds;
        // The key frames the demuxer marks; times are asked around those near 2, 4 and 6 s.
        std::vector<double> keys;
        for (const Timed& packet : packets)
            if (packet.key) keys.push_back(packet.seconds);
        const auto keyNear = [&](double time) {
            return *std::min_element(keys.begin(), keys.end(),
                                     [&](double a, double b) { return std::fabs(a - time) < std::fabs(b - time); });
        };
        std::vector<double> times{0, 0.02, 0.5, 1.0, 1.04, 1.5, 1.96, last * 0.5, last - 0.01, last, last + 0.5};
        for (double near : {2.0, 4.0, 6.0})
            for (double offset : {-0.01, 0.0, 0.01, 0.5})
                if (keyNear(near) + offset >= 0 && keyNear(near) + offset <= last) times.push_back(keyNear(near) + offset);
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end(), [](double a, double b) { return std::fabs(a - b) < 1e-6; }),
                    times.end());
        const bool transportStream = whole.extension() == ".ts" || whole.extension() == ".m2ts";
        for (const Damage kind : {Damage::none, Damage::key, Damage::reference, Damage::nonReference, Damage::time}) {
            SCOPED_TRACE(nameOf(kind));
            std::optional<double> at;
            switch (kind) {
            case Damage::none: break;
            case Damage::key: at = key ? *key : keyNear(4); break;
            case Damage::reference: at = damageable(whole, played, 4.6, true); break;
            case Damage::nonReference: at = damageable(whole, played, 1, false); break;
            case Damage::time:
                for (const Timed& packet : packets)
                    if (transportStream && !at && !packet.key && packet.seconds >= 3.4) at = packet.seconds;
                break;
            }
            // Every frame of a gradual refresh is a reference, and Road Pizza marks every frame a
            // key frame: there is no frame nothing refers to, or no inter frame.
            if (kind != Damage::none && !at) continue;
            auto movie = whole;
            if (at) {
                movie = fixtures() / ("damaged-" + std::to_string(int(kind)) + "-" + whole.filename().string());
                std::filesystem::copy_file(whole, movie, std::filesystem::copy_options::overwrite_existing);
                damage(movie, kind, *at);
            }
            SCOPED_TRACE(at ? "the frame at " + std::to_string(*at) + " s damaged" : std::string());
            const auto shown = at ? MovieFixtures::playedFromStart(movie) : played;
            auto asset = Media::MovieAsset::open(movie);
            ASSERT_TRUE(asset) << asset.error().text;
            auto generator =
                Media::FrameGenerator::create(asset.value(), asset->videoTracks().front(), width, Media::Range::standard);
            ASSERT_TRUE(generator) << generator.error().text;
            std::vector<double> asked = times;
            if (at) asked.insert(asked.end(), {*at - 0.01, *at, *at + 0.04, *at + 0.5});
            for (double time : asked)
                if (time >= 0) expectAsPlayedFromStart(generator.value(), shown, time);
            // Each time asked of a generator just opened too, as a request of the service asks it: its
            // decoder's buffers hold no frame decoded for an earlier time, which would show where a
            // frame is left undrawn.
            for (double time : asked) {
                if (time < 0) continue;
                auto opened = Media::MovieAsset::open(movie);
                ASSERT_TRUE(opened) << opened.error().text;
                auto fresh =
                    Media::FrameGenerator::create(opened.value(), opened->videoTracks().front(), width, Media::Range::standard);
                ASSERT_TRUE(fresh) << fresh.error().text;
                expectAsPlayedFromStart(fresh.value(), shown, time);
            }
        }
    }
}

constexpr double tableSeconds = 8;

TEST(PlayedFromStart, H264) {
    const auto withRecovery = numbered("open-gop.mp4", tableSeconds, openGroupCoding);
    const auto edited = fixtures() / "h264-edited.mp4";
    ffmpeg({"-ss", "1.3", "-i", numbered("h264-pyramid.mp4", tableSeconds, h264PyramidCoding).string(), "-c", "copy",
            edited.string()});
    expectEveryAnswerAsPlayed({
        {"H.264 with a B-frame pyramid, MP4", numbered("h264-pyramid.mp4", tableSeconds, h264PyramidCoding)},
        {"H.264 open groups with recovery points, MP4", withRecovery},
        {"H.264 open groups without recovery points, MP4",
         copied(withRecovery, "open-gop-bare.mp4", {"-bsf:v", "filter_units=remove_types=6"}), 4},
        // Cut without decoding: the edit begins 1.3 s after the key frame it is decoded from.
        {"H.264 with B-frames cut mid-group, MP4", edited},
        // Interlaced (macroblock pairs coded as fields), as camcorders record to transport streams.
        {"H.264 interlaced, M2TS",
         numbered("h264-fields.m2ts", tableSeconds,
                  {"-pix_fmt", "yuv420p", "-flags", "+ilme+ildct", "-c:v", "libx264", "-x264-params",
                   "keyint=50:min-keyint=50:scenecut=0:tff=1:bframes=3", "-f", "mpegts", "-mpegts_m2ts_mode", "1"})},
    });
}

// A gradual refresh is decoded from the stream's start for every time asked, so each movie of it
// is a test of its own: the sanitizer build runs them side by side within their time.
TEST(PlayedFromStart, H264GradualRefresh) {
    expectEveryAnswerAsPlayed({{"H.264 gradual refresh, TS", numbered("refresh.ts", tableSeconds, refreshCoding(50))}});
}

TEST(PlayedFromStart, H264GradualRefreshCutMidStream) {
    const auto refresh = numbered("refresh.ts", tableSeconds, refreshCoding(50));
    expectEveryAnswerAsPlayed({{"H.264 gradual refresh cut mid-stream, TS", cutTS(refresh, "refresh-cut.ts", 0.43)}});
}

TEST(PlayedFromStart, H264GradualRefreshOfTenSecondsCutMidStream) {
    const auto refreshLong = numbered("refresh-long.ts", 20, refreshCoding(250));
    expectEveryAnswerAsPlayed(
        {{"H.264 gradual refresh of 10 s cut mid-stream, TS", cutTS(refreshLong, "refresh-long-cut.ts", 0.43)}});
}

// Frame numbers of five bits, a refresh every 40 frames: the last one, at 6.4 s, begins at a frame
// numbered 0, which a decoder that has seen none of the frames before it cannot draw.
TEST(PlayedFromStart, H264GradualRefreshBegunAtAFrameNumberedZero) {
    expectEveryAnswerAsPlayed({
        {"H.264 gradual refresh begun at a frame numbered 0, MP4",
         numbered("refresh-wrap.mp4", tableSeconds,
                  {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params", "intra-refresh=1:keyint=40:bframes=0"})},
    });
}

// Two recordings joined byte for byte, the second's clock 30 s on from the first's: a player shows
// the last frame of the first until the second's time, and the second at its own times.
TEST(PlayedFromStart, TransportStreamsJoinedWhereTheClockJumps) {
    const auto whole = copied(numbered("joined-whole.mp4", tableSeconds, h264Coding), "joined-whole.ts");
    const auto first = copied(whole, "joined-first.ts", {"-t", "4"});
    const auto second = copied(whole, "joined-second.ts", {"-ss", "4", "-output_ts_offset", "30"});
    const auto joined = fixtures() / "joined.ts";
    {
        std::ofstream out(joined, std::ios::binary);
        for (const auto& part : {first, second}) out << std::ifstream(part, std::ios::binary).rdbuf();
    }
    expectEveryAnswerAsPlayed({{"H.264 recordings joined, TS", joined}});
}

TEST(PlayedFromStart, QuickTimeCodecsDrawnOverTheFrameBefore) {
    expectEveryAnswerAsPlayed({
        {"Road Pizza, MOV", numbered("rpza.mov", tableSeconds, {"-c:v", "rpza", "-pix_fmt", "rgb555be"})},
        {"SMC, MOV", numbered("smc.mov", tableSeconds, {"-c:v", "smc", "-pix_fmt", "pal8"})},
    });
}

TEST(PlayedFromStart, HEVC) {
    const auto hevcOpen = numbered("hevc-open.mp4", tableSeconds, hevcOpenCoding);
    const auto hevcClosed = numbered("hevc-closed.mp4", tableSeconds, hevcClosedCoding);
    expectEveryAnswerAsPlayed({
        {"HEVC, open groups, MP4", hevcOpen},
        {"HEVC, closed groups, MP4", hevcClosed},
        {"HEVC, open groups, TS", copied(hevcOpen, "hevc-open.ts")},
        {"HEVC, closed groups, TS", copied(hevcClosed, "hevc-closed.ts")},
    });
}

TEST(PlayedFromStart, MPEGAndVP9) {
    expectEveryAnswerAsPlayed({
        {"MPEG-2 open groups cut mid-stream, TS",
         cutTS(numbered("mpeg2-long.ts", 2 * tableSeconds, mpeg2Coding), "mpeg2-cut.ts", 0.43)},
        {"MPEG-4 part 2, MP4", numbered("mpeg4.mp4", tableSeconds, mpeg4Coding)},
        {"VP9, WebM", numbered("vp9.webm", tableSeconds, {"-pix_fmt", "yuv420p", "-c:v", "libvpx-vp9", "-g", "50",
                                                          "-cpu-used", "8", "-b:v", "400k"})},
    });
}

TEST(PlayedFromStart, AV1OfTwoEncoders) {
    expectEveryAnswerAsPlayed({
        {"AV1 of SVT-AV1, MP4", numbered("svt.mp4", tableSeconds, svtCoding)},
        {"AV1 of libaom, MP4", numbered("aom.mp4", tableSeconds, aomCoding)},
    });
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
