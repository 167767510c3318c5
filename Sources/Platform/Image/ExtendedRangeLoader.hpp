// HEIF and AVIF pictures on a high-dynamic-range curve (PQ or HLG), as extended-range linear light.
#pragma once
#include "Platform/Image/PictureLoader.hpp"

namespace PlatformImage::ExtendedRangeLoader {

bool accepts(const LoadRequest& request);
LoadOutcome thumbnail(LoadRequest& request);

}  // namespace PlatformImage::ExtendedRangeLoader
