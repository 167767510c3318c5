// Camera raws, read by libraw: the embedded preview when it is large enough, else a half-size
// development.
#pragma once
#include "Platform/Image/PictureLoader.hpp"

namespace PlatformImage::RawLoader {

bool accepts(const LoadRequest& request);
LoadOutcome thumbnail(LoadRequest& request);
// The pixel size, model, depth and orientation of a camera raw, added to its metadata groups.
void addProperties(PictureSource::State& state, PropertyMap& map);

}  // namespace PlatformImage::RawLoader
