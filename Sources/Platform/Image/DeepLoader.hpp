// Deep and floating-point pictures, resampled keeping their samples.
#pragma once
#include "Platform/Image/PictureLoader.hpp"

namespace PlatformImage::DeepLoader {

bool accepts(const LoadRequest& request);
LoadOutcome thumbnail(LoadRequest& request);

}  // namespace PlatformImage::DeepLoader
