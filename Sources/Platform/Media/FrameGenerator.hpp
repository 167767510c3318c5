// Frames of a movie's video track at given times, decoded, turned upright by the track's preferred
// transform and scaled down to fit a square: stands in for the platform's asset image generator.
#pragma once
#include "MovieAsset.hpp"
#include "Platform/Image/Picture.hpp"
#include "Support/Result.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace Media {

// How frames come out: standard range is 8-bit RGB; extended range keeps a PQ or HLG frame's
// signal as 16-bit RGB in BT.2020 primaries, for our tone mapper (other frames stay 8-bit); Dolby
// Vision keeps the base layer's three components as stored (16-bit, full resolution chroma) with
// the frame's reshaping metadata, for our compositor.
enum class Range { standard, extended, dolbyVision };

// The signal a frame's samples carry.
enum class Signal { standard, pq, hlg, dolbyVision };

// What a Dolby Vision frame's reshaping unit says, as plain numbers.
struct DolbyVisionMetadata {
    int baseBitDepth = 10;
    struct Piece {
        bool mmr = false;
        int order = 1;
        double polynomial[3] = {0, 0, 0};  // x^0, x^1, x^2
        double constant = 0;               // MMR
        double mmrCoefficients[3][7] = {};
    };
    struct Curve {
        std::vector<double> pivots;  // normalised to 0...1, ascending
        std::vector<Piece> pieces;   // one fewer than the pivots
    };
    Curve curves[3];
    double yccToRGB[9] = {};      // applied before PQ linearisation
    double yccToRGBOffset[3] = {};
    double rgbToLMS[9] = {};      // after it
};

struct Frame {
    PlatformImage::Picture picture;
    double seconds = 0;  // the frame's own time in the movie
    Signal signal = Signal::standard;
    std::optional<DolbyVisionMetadata> dolbyVision;  // of a Dolby Vision frame that carries its reshaping unit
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
// The same, drawn into `storage` (resized to the turned picture's bytes).
PlatformImage::Picture turnedInto(const PlatformImage::Picture& picture, int quarterTurns,
                                  std::shared_ptr<std::vector<std::uint8_t>> storage);

}  // namespace Media
