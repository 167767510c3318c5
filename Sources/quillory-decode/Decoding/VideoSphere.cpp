#include "Decoding/VideoSphere.hpp"

namespace VideoSphere {

std::optional<std::int64_t> decodeEdge(const VideoProjection&, std::int64_t, std::int64_t) { return std::nullopt; }

std::optional<PanoramaPoster::Geometry> geometry(const VideoProjection&, std::int64_t, std::int64_t) {
    return std::nullopt;
}

}  // namespace VideoSphere
