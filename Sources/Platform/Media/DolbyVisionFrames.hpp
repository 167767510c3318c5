// The reshaping unit a Dolby Vision frame carries, read from FFmpeg's side data: private to this
// folder.
#pragma once
#include "FrameGenerator.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <optional>

namespace Media {

// The frame's reshaping unit in plain numbers; nothing when it carries none, or one whose offsets,
// bit depth, denominator or pivots lie outside what the format allows.
std::optional<DolbyVisionMetadata> dolbyVisionOf(const AVFrame& frame);

}  // namespace Media
