#include "Platform/Image/JpegThumbnailLoader.hpp"

#include "Platform/Image/JpegThumbnail.hpp"
#include "Platform/Image/PictureTransform.hpp"

#include <algorithm>

namespace PlatformImage::JpegThumbnailLoader {

// libjpeg's reduced scales are all a thumbnail needs; it is fed the file in large reads.
bool accepts(const LoadRequest& request) {
    return !request.state.raw && request.index == 0 && request.state.type == "public.jpeg";
}

// Nothing when libjpeg cannot decode the bytes: the general loader tries next.
LoadOutcome thumbnail(LoadRequest& request) {
    PictureSource::State& state = request.state;
    auto decoded = JpegThumbnail::decode(state.reader(), state.length(), request.target);
    if (!decoded) return std::nullopt;
    state.warned = decoded->truncated;
    Picture picture = std::move(decoded->picture);
    const int longer = std::max(picture.width(), picture.height());
    if (longer > request.target) {
        const FittedSize size = fitLongSide(picture.width(), picture.height(), request.target);
        picture = resized(picture, static_cast<int>(size.width), static_cast<int>(size.height));
    }
    if (request.options.withTransform)
        picture = oriented(picture, static_cast<int>(state.ensureMetadata().orientation.value_or(1)));
    return picture;
}

}  // namespace PlatformImage::JpegThumbnailLoader
