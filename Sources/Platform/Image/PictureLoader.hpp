// The interface of the still-picture loaders that PictureSource walks in order, one file pair per
// loader. Private to the picture layer.
#pragma once
#include "Platform/Image/PictureSourceState.hpp"

#include <cstddef>
#include <optional>

namespace PlatformImage {

// What a loader is asked for: picture `index` of a source, no larger than `target` on its long side.
struct LoadRequest {
    PictureSource::State& state;
    std::size_t index;
    const ThumbnailOptions& options;
    VipsImage* header = nullptr;  // the picture's header; null for camera raws, which vips does not read
    int target = 0;               // never more than the stored long side, so nothing is enlarged; 0 for raws
};

// A picture, or a failure that ends the search; nothing passes the request to the next loader.
using LoadOutcome = std::optional<Result<Picture, ThumbnailError>>;

struct Loader {
    const char* name;
    bool (*accepts)(const LoadRequest& request);
    LoadOutcome (*thumbnail)(LoadRequest& request);
};

}  // namespace PlatformImage
