// The poster frame of a movie: the time to grab it at, the grab with its tolerances, and whether the
// frame looks blank. Without a requested time a few candidate times are tried in order; the first
// frame that is not blank wins, and the least flat blank frame is kept as the fallback.
#pragma once
#include "Decoding/HDRVideo.hpp"
#include "Decoding/MovieDecoder.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Media/MovieAsset.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace PosterFrame {

// The measurement of one frame on a 32 x 32 rendition of it.
struct Reading {
    double lumaDeviation = 0;  // standard deviation of the luma, 0 to 255
    int channelRange = 0;      // the largest of the red, green and blue ranges
    bool blank() const { return lumaDeviation < 4.0 && channelRange < 24; }
};

std::vector<double> candidates(double duration);
std::vector<double> times(double duration, std::optional<double> seconds);
// Nothing when the picture has no pixels to read.
std::optional<Reading> read(const PlatformImage::Picture& picture);

struct Found {
    PlatformImage::Picture image;
    bool blank = false;
};

struct Shown {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The poster frame of the movie's first video track at `seconds`, else of its candidate times.
Result<Found, MovieDecoder::MovieError> find(Media::MovieAsset& asset, const Media::VideoTrack& track,
                                             double duration, std::int64_t maxPixel, HDRVideo::Drawing drawing,
                                             Shown shown, std::optional<double> peak, std::optional<double> seconds);

}  // namespace PosterFrame
