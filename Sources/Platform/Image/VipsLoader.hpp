// Every other picture vips reads, through its thumbnail operation: the last loader, which always
// answers.
#pragma once
#include "Platform/Image/PictureLoader.hpp"

namespace PlatformImage::VipsLoader {

bool accepts(const LoadRequest& request);
LoadOutcome thumbnail(LoadRequest& request);

}  // namespace PlatformImage::VipsLoader
