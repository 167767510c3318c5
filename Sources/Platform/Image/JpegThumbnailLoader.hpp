// The first picture of a JPEG, decoded by libjpeg at a reduced scale.
#pragma once
#include "Platform/Image/PictureLoader.hpp"

namespace PlatformImage::JpegThumbnailLoader {

bool accepts(const LoadRequest& request);
LoadOutcome thumbnail(LoadRequest& request);

}  // namespace PlatformImage::JpegThumbnailLoader
