// What decoding a picture whole costs, forecast from its header and what its file tells of its
// coding, and where it may be decoded within the request's memory. Private to the picture layer.
#pragma once
#include "Platform/Image/PictureSourceState.hpp"

#include <cstddef>
#include <cstdint>

namespace PlatformImage {

// The bytes the loader of a picture holds at its peak to read it at `target` pixels on its longer
// side (0: its stored size), measured library by library and bit depth by bit depth with their
// working copies; the target counts where the loader reads at a reduced scale (WebP). 0 when it
// reads the picture in stored order and holds rows only. `header` is the picture's header as vips
// read it. Without the file, a WebP, JPEG XL or HEIF picture counts as the costliest coding of
// its size.
std::uint64_t wholeDecodeBytes(VipsImage* header, int target = 0);

// What a loader would hold to decode a picture whole, as far as its file tells: the same figure
// where the file decides it (its coding, sampling and frames read), a range where it depends on
// the content or on boxes that may lie.
struct DecodeForecast {
    std::uint64_t cheapest = 0;
    std::uint64_t costliest = 0;
};

// What the loader of picture index holds at its peak to read it at `target` (wholeDecodeBytes),
// with what the source's file tells of its coding.
DecodeForecast decodeForecast(PictureSource::State& state, VipsImage* header, int target = 0, std::size_t index = 0);

// Where picture index, of the header's size, from the source's file, may be decoded at `target`
// (0: its stored size): a header can claim any size, a progressive JPEG holds its coefficients
// whole, and other loaders the whole picture (maxWholeDecodeBytes; how a WebP or JPEG XL picture
// is coded, and how a HEIF one is sampled, is read from its file). A caller that keeps the picture
// it is given (ThumbnailOptions' kept bytes, of the picture at `target`) holds it beside the
// decoder's peak, and then what it keeps once the decoder has let go: the larger of the two is
// counted; and a turn of that picture (ThumbnailOptions' turnedAfter, or the file's orientation),
// which holds the picture and its turned copy at once, is held to the bound on its own, as is the
// picture as given with what the caller holds beside it (ThumbnailOptions' heldBeside). `here` when the costliest forecast fits; `measured` when only its cheapest does, so that
// only a decode whose memory the system bounds may find out (what the caller keeps after it is held
// here, apart from that decode).
enum class Affordability { here, measured, refused };
Affordability affordability(PictureSource::State& state, VipsImage* header, int target = 0, std::size_t index = 0,
                            const ThumbnailOptions& kept = {});
// Whether it may be decoded in this process: affordability() is `here`.
bool isAffordable(PictureSource::State& state, VipsImage* header, int target = 0, std::size_t index = 0,
                  const ThumbnailOptions& kept = {});

}  // namespace PlatformImage
