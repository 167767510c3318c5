// Deep and floating-point pictures, resampled keeping their samples.
#pragma once
#include "Platform/Image/PictureLoader.hpp"
#include "Platform/Image/ReadAhead.hpp"

#include <optional>

namespace PlatformImage::DeepLoader {

// A loaded picture resampled to the target keeping its sample format (alpha premultiplied for the
// resampling), or brought to 8-bit sRGB when the options ask (reducesToEightBits) and its samples
// are 16-bit. `sized` is let go of once the pipeline is built, before it is computed.
std::optional<Picture> resampled(Vips::Image image, int target, const ThumbnailOptions& options,
                                 std::optional<Vips::SizedForReadAhead>& sized);

bool accepts(const LoadRequest& request);
LoadOutcome thumbnail(LoadRequest& request);

}  // namespace PlatformImage::DeepLoader
