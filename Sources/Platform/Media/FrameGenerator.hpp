// Frames of a movie's video track at given times, decoded, turned upright by the track's preferred
// transform and scaled down to fit a square: stands in for the platform's asset image generator.
#pragma once
#include "MovieAsset.hpp"
#include "Platform/Image/Picture.hpp"
#include "Support/Result.hpp"

#include <limits>
#include <memory>

namespace Media {

// How frames come out: standard range is 8-bit RGB; extended range keeps a PQ or HLG frame's
// signal as 16-bit RGB in BT.2020 primaries, for our tone mapper (other frames stay 8-bit).
enum class Range { standard, extended };

// The signal a frame's samples carry.
enum class Signal { standard, pq, hlg };

struct Frame {
    PlatformImage::Picture picture;
    double seconds = 0;  // the frame's own time in the movie
    Signal signal = Signal::standard;
};

// How far before and after the asked time the frame may lie, in seconds; infinity for any.
struct Tolerance {
    double before = 0;
    double after = 0;
    static constexpr double any = std::numeric_limits<double>::infinity();
};

class FrameGenerator {
public:
    // A generator of frames that fit in maxPixel x maxPixel. The asset must outlive it.
    static Result<FrameGenerator, Error> create(MovieAsset& asset, const VideoTrack& track, int maxPixel, Range range);
    FrameGenerator(FrameGenerator&&) noexcept;
    FrameGenerator& operator=(FrameGenerator&&) noexcept;
    ~FrameGenerator();

    // The frame shown at `seconds`, within the tolerance.
    Result<Frame, Error> frame(double seconds, Tolerance tolerance);

    struct State;

private:
    explicit FrameGenerator(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Whole quarter turns clockwise of a picture (0 to 3).
PlatformImage::Picture turned(const PlatformImage::Picture& picture, int quarterTurns);

}  // namespace Media
