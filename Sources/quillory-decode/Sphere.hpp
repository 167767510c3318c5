// Photo spheres: equirectangular pictures with photo-sphere metadata.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace Sphere {

struct Found {
    std::int64_t width = 0;   // as displayed
    std::int64_t height = 0;  // as displayed
};

// The sphere facts of a picture, or nothing when it carries none. Never fails.
// FIXME: photo-sphere metadata is not read yet; every picture is answered with nothing.
std::optional<Found> read(const std::filesystem::path& path, std::optional<std::int64_t> orientation);

}  // namespace Sphere
