// scripts/bench P4: frames per second of our Animation, planar, Targa and Cinepak decoders against
// FFmpeg's decoders on the same image data (a 640 × 480 frame each, made by FFmpeg's encoders or by
// hand), of our QuickTime Graphics and Road Pizza decoders likewise, and of the platform video decoder
// (DV and H.263 frames to RGB) against FFmpeg's decoders followed by FFmpeg's conversion to the same
// RGB rows, in processor time of the decoding thread. The video lines are followed by the two halves
// of that peer apart: the floor our decoder, which runs FFmpeg's decoder itself, stands on. QuickTake
// 100 has no peer: its line gives our frames per second alone.
#include "CodecPeer.hpp"

#include "CatalogPreview/QuickDraw/Animation.hpp"
#include "CatalogPreview/QuickDraw/Cinepak.hpp"
#include "CatalogPreview/QuickDraw/DV.hpp"
#include "CatalogPreview/QuickDraw/Planar.hpp"
#include "CatalogPreview/QuickDraw/QuickTake.hpp"
#include "CatalogPreview/QuickDraw/QuickTimeGraphics.hpp"
#include "CatalogPreview/QuickDraw/RoadPizza.hpp"
#include "CatalogPreview/QuickDraw/Targa.hpp"

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>

using namespace QuickDraw;

namespace {

std::uint8_t pattern(int x, int y, int c) {
    if (y % 9 < 3) return static_cast<std::uint8_t>(30 * c);
    if (x % 64 < 20) return static_cast<std::uint8_t>(200 - c * 40);
    return static_cast<std::uint8_t>((x * 7 + y * 13 + c * 29) ^ (x * y));
}

// Seconds of this thread's processor time: on a machine shared with other work, wall time measures
// the other work too. Both sides decode on this one thread (FFmpeg's decoders run single-threaded here).
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The best of three rounds of at least a third of a second each.
template <class Decode>
double framesPerSecond(Decode decode) {
    decode();
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        int frames = 0;
        const double start = threadSeconds();
        double seconds = 0;
        do {
            for (int i = 0; i < 10; ++i) decode();
            frames += 10;
            seconds = threadSeconds() - start;
        } while (seconds < 0.34);
        best = std::max(best, frames / seconds);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // An argument keeps only the cases whose name contains it (for profiling one decoder).
    const std::string only = argc > 1 ? argv[1] : "";
    const int width = 640, height = 480;
    struct Case {
        const char* name;
        PeerCodec codec;
        PeerPixels format;
        int depth;
        Bytes data;
        CodecDecode ours;
        const char* codecType = "    ";
        int width = 640, height = 480;
    };
    const Case cases[] = {
        {"Animation 24-bit", PeerCodec::animation, PeerPixels::rgb24, 24,
         peerEncode(PeerCodec::animation, PeerPixels::rgb24, width, height, pattern), decodeAnimation},
        {"Planar 24-bit", PeerCodec::planar, PeerPixels::rgb24, 24, planarData(width, height, 3, pattern), decodePlanar},
        {"Targa 24-bit packed", PeerCodec::targa, PeerPixels::rgb24, 24,
         peerEncode(PeerCodec::targa, PeerPixels::rgb24, width, height, pattern), decodeTarga},
        {"Cinepak 24-bit", PeerCodec::cinepak, PeerPixels::rgb24, 24,
         peerEncode(PeerCodec::cinepak, PeerPixels::rgb24, width, height, pattern), decodeCinepak},
        {"QuickTime Graphics 8-bit", PeerCodec::smc, PeerPixels::pal8, 8,
         peerEncode(PeerCodec::smc, PeerPixels::pal8, width, height, pattern), decodeQuickTimeGraphics},
        {"Road Pizza 16-bit", PeerCodec::rpza, PeerPixels::rgb555be, 16,
         peerEncode(PeerCodec::rpza, PeerPixels::rgb555be, width, height, pattern), decodeRoadPizza},
        {"DV 720 x 480", PeerCodec::dv, PeerPixels::rgb24, 24, peerEncodeVideo(PeerCodec::dv, "yuv411p", 720, 480, pattern),
         decodeDV, "dvc ", 720, 480},
        {"H.263 352 x 288", PeerCodec::h263, PeerPixels::rgb24, 24,
         peerEncodeVideo(PeerCodec::h263, "yuv420p", 352, 288, pattern), decodeDV, "h263", 352, 288},
    };
    for (const auto& c : cases) {
        if (std::string(c.name).find(only) == std::string::npos) continue;
        const MacTypeCode codecType{std::uint32_t(c.codecType[0]) << 24 | std::uint32_t(c.codecType[1]) << 16 |
                                    std::uint32_t(c.codecType[2]) << 8 | std::uint32_t(c.codecType[3])};
        CodecInput input{{FixedPoint::whole(c.width), FixedPoint::whole(c.height)}, c.depth, nullptr, c.data, codecType};
        if (!c.ours(input).ok()) {
            std::fprintf(stderr, "p4: our %s decoder refused the data\n", c.name);
            return 1;
        }
        const bool video = c.codec == PeerCodec::dv || c.codec == PeerCodec::h263;
        double ours = framesPerSecond([&] { (void)c.ours(input); });
        double peer = framesPerSecond([&] { (void)peerTimedDecode(c.codec, c.data, c.width, c.height, c.depth, video); });
        std::printf("p4 %s frames per second (%zu bytes%s): ours %.0f, peer %.0f, ratio %.2f\n", c.name, c.data.size(),
                    video ? ", to RGB" : "", ours, peer, ours / peer);
        if (video) {
            double decode = framesPerSecond([&] { (void)peerTimedDecode(c.codec, c.data, c.width, c.height, c.depth); });
            double convert = framesPerSecond([&] { (void)peerTimedConvert(c.codec, c.data, c.width, c.height, c.depth); });
            std::printf("p4 %s peer apart: FFmpeg's decoding alone %.0f frames per second, its conversion to RGB alone %.0f\n",
                        c.name, decode, convert);
        }
    }
    if (std::string("QuickTake 100 640 x 480").find(only) != std::string::npos) {
        // A stream of the right length whose codes wander over every step.
        Bytes stream(12 + width * height * 3 / 8);
        for (std::size_t i = 12; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        CodecInput input{{FixedPoint::whole(width), FixedPoint::whole(height)}, 24, nullptr, stream};
        if (!decodeQuickTake(input).ok()) {
            std::fprintf(stderr, "p4: our QuickTake decoder refused the data\n");
            return 1;
        }
        double ours = framesPerSecond([&] { (void)decodeQuickTake(input); });
        std::printf("p4 QuickTake 100 640 x 480 frames per second (%zu bytes): ours %.0f, no peer decoder\n", stream.size(), ours);
    }
    return 0;
}
