// Frames of a dual-lens 360-degree camera: two video tracks, each a strip of three faces of an
// equi-angular cube map, stacked one above the other ("eac-gopro" layout).
#pragma once
#include "Decoding/MovieDecoder.hpp"
#include "Decoding/PanoramaPoster.hpp"
#include "Platform/Media/MovieAsset.hpp"

#include <optional>
#include <variant>

namespace GoProMax {

// The overlap in pixels of a stacked frame's side faces when none is given.
double defaultOverlap(int width, int height);

// The colour the stacked frame shows in a direction (any length); side faces cross-fade their
// overlapping columns.
PanoramaPoster::Colour sample(const PanoramaPoster::Pixels& pixels, const PanoramaPoster::Vector& direction,
                              std::optional<double> overlap = std::nullopt);

// The two strips stacked, the first on top; the second is scaled to the first's size.
Result<PlatformImage::Picture, DecodeError> stacked(const PlatformImage::Picture& top,
                                                    const PlatformImage::Picture& bottom);

struct Frame {
    PlatformImage::Picture image;  // the two strips stacked
    bool blank = false;
    double seconds = 0;  // the first track's frame time
};

// One stacked frame of a movie of two video tracks: at `seconds` when given, else the first
// candidate time whose first strip is not blank. Fails with noVideoTrack for fewer than two tracks.
Result<Frame, MovieDecoder::Failure> frame(Media::MovieAsset& asset, double duration, std::int64_t maxPixel,
                                           std::optional<double> seconds);

}  // namespace GoProMax
