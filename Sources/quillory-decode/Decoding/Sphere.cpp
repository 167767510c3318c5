#include "Decoding/Sphere.hpp"

#include <algorithm>

namespace Sphere {

PropertyMap Facts::dictionary() const {
    PropertyMap map{{"CoverLeft", coverLeft}, {"CoverRight", coverRight}, {"CoverTop", coverTop},
                    {"CoverBottom", coverBottom}, {"PosePitch", pitch},  {"PoseRoll", roll},
                    {"DefaultPan", defaultPan}, {"DefaultTilt", defaultTilt}, {"DefaultFOV", defaultFOV},
                    {"ViewAspect", aspect}};
    if (heading) map["Heading"] = *heading;
    return map;
}

std::optional<Found> read(const std::filesystem::path&, std::optional<std::int64_t>) { return std::nullopt; }

std::int64_t posterDecodeEdge(const Found& found, const std::optional<PosterView>&) {
    return std::max<std::int64_t>(16, std::max(found.width, found.height));
}

}  // namespace Sphere
