// A movie file opened for reading: its duration, video and audio tracks with their formats, and
// the metadata its container carries. Stands in for the platform's movie asset.
//
// Only regular files are opened (a FIFO or a device never blocks us), through our own descriptor
// read with pread; the demuxer and the decoders run on the thread that opened the movie, under a
// budget of that thread's processor time taken at open, so a file that stalls or loops ends in an
// error instead of holding the service, and a file gets the same answer on a busy machine and on
// one of any number of cores.
#pragma once
#include "AtomReader.hpp"
#include "Support/Result.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Media {

struct Error {
    std::string text;
    const std::string& description() const { return text; }
};

enum class Transfer { other, pq, hlg };
enum class Primaries { unknown, bt709, ebu3213, smpteC, bt2020, dciP3, p3D65 };

// What a video track's format description says of itself: its media subtype, colour tags, HDR
// light blocks and the extension atoms of its sample description.
struct VideoFormat {
    std::uint32_t subtype = 0;
    Transfer transfer = Transfer::other;
    Primaries primaries = Primaries::unknown;
    // The mastering display colour volume in the ST 2086 byte order (24 bytes, big-endian: primaries,
    // white point, maximum then minimum luminance in 0.0001 cd/m²).
    std::optional<std::vector<std::uint8_t>> masteringDisplay;
    // The content light level (4 bytes: MaxCLL, MaxFALL).
    std::optional<std::vector<std::uint8_t>> contentLightLevel;
    AtomReader::ExtensionAtoms atoms;
};

// The preferred transform of a track, as the 2 x 2 part of its display matrix, rows (a b) (c d).
struct Transform {
    double a = 1, b = 0, c = 0, d = 1;
    // Quarter turns clockwise (0 to 3) when the transform is a plain rotation, else 0.
    int quarterTurns() const;
};

struct VideoTrack {
    int stream = -1;
    std::uint32_t trackID = 0;
    int naturalWidth = 0;
    int naturalHeight = 0;
    Transform transform;
    double nominalFrameRate = 0;  // frames a second; 0 when unknown
    std::optional<VideoFormat> format;
};

struct AudioTrack {
    std::uint32_t subtype = 0;
    int channels = 0;
    double sampleRate = 0;
    // The speaker bitmap of the channel layout (bit 0 left, 1 right, 2 centre, 3 LFE...), when the
    // layout names its speakers.
    std::optional<std::uint64_t> channelBitmap;
};

// Container metadata as texts, each only when present.
struct Metadata {
    std::optional<std::string> creationDate;  // as written, e.g. "2023-06-01T12:00:00+0200"
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> contentIdentifier;
};

// Silences FFmpeg's own messages; done again by every open, so a program that forgets stays quiet.
void silenceLibraries();

// The processor time a movie's reads may take in all, from open to its last frame, counted on the
// thread that opened it, which decodes every frame itself. A movie is read on that thread only.
constexpr std::chrono::seconds readingBudget{30};

class MovieAsset {
public:
    static Result<MovieAsset, Error> open(const std::filesystem::path& path,
                                          std::chrono::nanoseconds budget = readingBudget);
    MovieAsset(MovieAsset&&) noexcept;
    MovieAsset& operator=(MovieAsset&&) noexcept;
    ~MovieAsset();

    // Seconds; not a number when the container does not say.
    double duration() const;
    const std::vector<VideoTrack>& videoTracks() const;
    const std::vector<AudioTrack>& audioTracks() const;
    const Metadata& metadata() const;
    // The bytes of the track's first sample that has data (of the first 8 of that track), as stored.
    std::optional<std::vector<std::uint8_t>> firstSample(const VideoTrack& track);

    // Whether the reading budget is spent.
    bool expired() const;

    struct State;
    State& state() { return *state_; }

private:
    explicit MovieAsset(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace Media
