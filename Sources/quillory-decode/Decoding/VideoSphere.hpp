// Still frames of 360-degree pictures and video: poster geometry of an equirectangular, cube-map
// or stacked equi-angular ("eac-gopro") frame, the size to decode it at, its conversion to an
// equirectangular picture, and the photo-sphere tags of such an exported picture.
#pragma once
#include "Decoding/PanoramaPoster.hpp"

#include "Protocol/DecodeRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VideoSphere {

// The poster geometry of a frame of width x height; nothing when the projection is not a
// 360-degree layout or the frame does not fit it. Non-finite numbers of the projection count as
// absent.
std::optional<PanoramaPoster::Geometry> geometry(const VideoProjection& projection, std::int64_t width,
                                                 std::int64_t height);

// The long side at which to decode a frame of width x height so that its default poster view
// keeps about one source pixel a poster pixel (at most the frame's own, at least 16); nothing when
// geometry gives nothing.
std::optional<std::int64_t> decodeEdge(const VideoProjection& projection, std::int64_t width, std::int64_t height);

// A cube-map or eac-gopro frame redrawn as a 4N x 2N equirectangular picture (the eac-gopro pose
// applied to the pixels); every other projection returns the picture itself.
Result<PlatformImage::Picture, DecodeError> equirect(const VideoProjection& projection,
                                                     const PlatformImage::Picture& picture);

// The photo-sphere tags ("GPano" namespace) of an exported equirectangular picture, sorted by
// name; nothing for a size below 1, another projection, or covers that leave nothing.
using Tags = std::vector<std::pair<std::string, std::string>>;
std::optional<Tags> exportMetadata(const VideoProjection& projection, std::int64_t width, std::int64_t height);

// The tags as an XMP packet to embed in the exported file; empty when none can be made.
std::string xmpPacket(const Tags& tags);

// A degree value as written in the tags: rounded to 4 decimals, whole numbers without a point.
std::string degreeText(double degrees);

// A copy of the projection posed at a movie time from its leveling rows (time, pitch, roll).
VideoProjection posed(const VideoProjection& projection, double seconds);

}  // namespace VideoSphere
