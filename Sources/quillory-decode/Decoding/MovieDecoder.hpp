// Movies: which files the movie decoder takes, their facts and their poster frames.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace MovieDecoder {

// True when the path's extension names a movie container the movie decoder reads; reads nothing.
// FIXME: there is no movie decoder yet, so it takes no file.
bool handles(const std::filesystem::path& path);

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

// What a movie says of itself, in the shape of a picture's.
struct Described {
    PropertyMap properties;
    std::string format;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct Decoded {
    PlatformImage::Picture picture;  // the poster frame, the eye cut out, no larger than asked
    bool blank = false;              // whether the chosen frame looked blank
    PropertyMap properties;
    std::string format;
};

// Opens a movie and describes it.
// FIXME: there is no movie decoder yet: every movie is unopenable.
Result<Described, Failure> open(const std::filesystem::path& path, const std::optional<VideoProjection>& projection);

// The poster frame of a movie, no larger than maxPixel on its long side.
// FIXME: there is no movie decoder yet: every movie is unopenable.
Result<Decoded, Failure> decode(const std::filesystem::path& path, std::int64_t maxPixel,
                                const std::optional<FramePacking>& packing,
                                const std::optional<VideoProjection>& projection, std::optional<double> seconds);

}  // namespace MovieDecoder
