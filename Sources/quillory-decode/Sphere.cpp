/*
 * Answers every picture with nothing, ignoring the path and orientation.
 */
#include "Sphere.hpp"

namespace Sphere {

std::optional<Found> read(const std::filesystem::path&, std::optional<std::int64_t>) { return std::nullopt; }

}  // namespace Sphere
