// What an open movie holds of FFmpeg: private to this folder.
#pragma once
#include "MovieAsset.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Support/ProcessorTime.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <utility>
#include <vector>

namespace Media {

// No movie frame larger than 8K by 8K is decoded, whatever the stream declares: not while the
// movie is opened and its streams probed, nor when its frames are drawn.
constexpr std::int64_t maxMovieFramePixels = std::int64_t{8192} * 8192;

// No single buffer of FFmpeg's grows past this (a parser gathering a frame that never ends would
// otherwise take the whole file into memory); the largest frame we decode, as RGBA, still fits.
constexpr std::size_t maxLibraryAllocation = std::size_t{320} << 20;
// The decoders' rows are padded to this many pixels, and the frame cap holds to padded rows.
constexpr std::int64_t decoderRowAlignment = 64;

struct MovieAsset::State {
    std::optional<Files::BoundedFile> file;
    std::uint64_t position = 0;  // where the demuxer reads next
    // The reading's budget, in the processor time of the thread that opened the movie: it reads,
    // decodes and converts every frame itself, so nothing done elsewhere in the process (an earlier
    // request's work still winding down) is charged to it.
    ProcessorTime::Deadline deadline = ProcessorTime::Deadline::after(readingBudget);
    // What probing the streams cost, on the same thread: it decodes their first frames.
    ProcessorTime::Duration probeTime{0};
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    double duration = 0;
    std::vector<VideoTrack> videoTracks;
    std::vector<AudioTrack> audioTracks;
    Metadata metadata;
    // Each stream's frame size as the container declares it, before probing, which forgets a size
    // past maxMovieFramePixels.
    std::vector<std::pair<int, int>> declaredSizes;
    // Each stream's palette where its samples carry one (QuickTime's paletted codecs): the demuxer
    // gives it with the stream's first packet only, and a seek reads the packets again without it.
    std::vector<std::vector<std::uint8_t>> palettes;

    ~State();
    bool expired() const { return deadline.passed(); }
};

// FFmpeg's text for an error code.
std::string errorText(int code);

}  // namespace Media
