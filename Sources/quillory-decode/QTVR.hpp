// QuickTime VR movies: which kind a movie file is.
#pragma once
#include <filesystem>
#include <optional>

namespace QTVR {

enum class Sniffed { panorama, objectMovie, version1Panorama };

// The kind of QuickTime VR movie a file is, or nothing when it is none or cannot be read.
// FIXME: no movie is recognised yet; every file is answered with nothing.
std::optional<Sniffed> sniff(const std::filesystem::path& path);

}  // namespace QTVR
