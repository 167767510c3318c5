// Still frames of 360-degree video: the size to decode a frame at and its poster geometry.
#pragma once
#include "Decoding/PanoramaPoster.hpp"

#include "Protocol/DecodeRecords.hpp"

#include <cstdint>
#include <optional>

namespace VideoSphere {

// The long side at which to decode a frame of width x height so that its default poster view
// keeps full detail; nothing when the projection has no geometry at that size.
// FIXME: the projections are not read yet: every frame is declined.
std::optional<std::int64_t> decodeEdge(const VideoProjection& projection, std::int64_t width, std::int64_t height);

// The poster geometry of a frame of width x height; nothing when the projection has none.
// FIXME: the projections are not read yet: every frame is declined.
std::optional<PanoramaPoster::Geometry> geometry(const VideoProjection& projection, std::int64_t width,
                                                 std::int64_t height);

}  // namespace VideoSphere
