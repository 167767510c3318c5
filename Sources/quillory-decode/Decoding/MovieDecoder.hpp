// Movies: which files the movie decoder takes, their facts in the shape of a picture's properties,
// and their poster frames.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Decoding/HDRVideo.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Media/MovieAsset.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace MovieDecoder {

// The failures of the movie code; description() is the message the host receives.
struct MovieError {
    enum class Kind { unopenable, noFrame, noVideoTrack, mpeg1NotSupported };
    Kind kind;
    std::string detail;  // for unopenable and noFrame
    std::string description() const;
};

// A movie failure, or a picture failure of its poster.
using Failure = std::variant<MovieError, DecodeError>;
std::string description(const Failure& failure);

// Container names by lower-case file extension.
const std::map<std::string, std::string>& formatByExtension();

// True when the path's lower-cased extension names a movie container the decoder reads; reads nothing.
bool handles(const std::filesystem::path& path);

// Whether the file starts with an MPEG-1 pack header (00 00 01 BA, then 0010 in the upper bits).
bool isMPEG1ProgramStream(const std::filesystem::path& path);

// What the movie says of itself.
struct MovieFacts {
    double duration = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<double> frameRate;
    std::optional<std::string> videoCodec;
    std::optional<std::string> videoCodecTag;
    std::optional<std::string> audioCodec;
    std::optional<std::int64_t> audioChannels;
    std::optional<std::int64_t> audioChannelMask;
    std::optional<double> audioSampleRate;
    std::optional<double> creationDate;  // seconds since 1970
    std::optional<std::int64_t> creationOffsetSeconds;
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> contentIdentifier;
    HDRVideo::Facts hdr;
    std::optional<PropertyMap> stereo;
    bool goPro = false;
};

// The required facts of an opened movie, then the optional ones.
Result<MovieFacts, MovieError> loadFacts(Media::MovieAsset& asset);
void loadOptionalFacts(MovieFacts& facts, const Media::MovieAsset& asset);

std::string fourCC(std::uint32_t code);
std::string videoCodecName(std::uint32_t code);
std::string audioCodecName(std::uint32_t code);
// The speaker bitmap of an audio track, when its set bits match the channel count.
std::optional<std::int64_t> channelMask(const Media::AudioTrack& track);
// Seconds east of UTC of a date text's zone ("Z", "+0530", "-08:00").
std::optional<std::int64_t> offsetSeconds(const std::string& text);
// A date text in the ISO 8601 forms movies carry, as seconds since 1970.
std::optional<double> parseDate(const std::string& text);

struct WallClock {
    std::string digits;  // "2023:06:01 12:00:00"
    std::string offset;  // "-08:00"
};
WallClock wallClock(double secondsSince1970, std::int64_t offsetSeconds);

// The file's creation (birth) time, when the file system keeps one.
std::optional<double> fileBirthtime(const std::filesystem::path& path);

// What a movie says of itself, in the shape of a picture's.
struct Described {
    PropertyMap properties;
    std::string format;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct Opened {
    Media::MovieAsset asset;
    Described described;
    MovieFacts facts;
};

// Opens a movie and describes it.
Result<Opened, Failure> open(const std::filesystem::path& path, const std::optional<VideoProjection>& projection);

struct Decoded {
    PlatformImage::Picture picture;  // the poster frame, the eye cut out, no larger than asked
    bool blank = false;              // whether the chosen frame looked blank
    PropertyMap properties;
    std::string format;
    std::optional<double> lensSeconds;  // a dual-lens movie's stacked frame: its time, to pose it by
};

// The poster frame of a movie, no larger than maxPixel on its long side.
Result<Decoded, Failure> decode(const std::filesystem::path& path, std::int64_t maxPixel,
                                const std::optional<FramePacking>& packing,
                                const std::optional<VideoProjection>& projection, std::optional<double> seconds);

// A dual-lens movie's two strips stacked into one frame, for export.
struct StackedFrame {
    PlatformImage::Picture picture;
    bool blank = false;
    double seconds = 0;  // the frame's time, to pose it by
};

// The stacked frame of a movie whose first track is one strip of a dual-lens camera, each strip
// no larger than maxPixel; any other movie fails with noFrame.
Result<StackedFrame, Failure> goProFrame(const std::filesystem::path& path, std::int64_t maxPixel);

}  // namespace MovieDecoder
