// What an open movie holds of FFmpeg: private to this folder.
#pragma once
#include "MovieAsset.hpp"
#include "Platform/Files/BoundedFile.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>

namespace Media {

struct MovieAsset::State {
    std::optional<Files::BoundedFile> file;
    std::uint64_t position = 0;  // where the demuxer reads next
    std::chrono::steady_clock::time_point deadline;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    double duration = 0;
    std::vector<VideoTrack> videoTracks;
    std::vector<AudioTrack> audioTracks;
    Metadata metadata;

    ~State();
    bool expired() const { return std::chrono::steady_clock::now() > deadline; }
};

// FFmpeg's text for an error code.
std::string errorText(int code);

}  // namespace Media
