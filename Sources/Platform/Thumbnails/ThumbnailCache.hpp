// The freedesktop thumbnail cache: PNG files named by the MD5 of a file's URI, in one folder per
// size, each recording the URI and the modification time of the file it was made from.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ThumbnailCache {

// Cached thumbnails larger than this are not cache entries; they are not read.
constexpr std::uintmax_t maxEntryBytes = 32 * 1024 * 1024;

// The user's cache: "thumbnails" in the XDG cache directory.
std::filesystem::path defaultDirectory();

// The "file://" URI of an absolute path, escaped as the cache names it.
std::string uriOf(const std::filesystem::path& path);

// The PNG bytes of a fresh entry for the file, of a size folder whose side (128, 256, 512, 1024)
// is at least maxPixel, smallest first; nothing when there is none. Fresh means that the entry's
// "Thumb::URI" is the file's URI, its "Thumb::MTime" the file's modification time in whole
// seconds and, when it records one, its "Thumb::Size" the file's size. Never fails.
std::optional<std::vector<std::uint8_t>> fresh(const std::filesystem::path& file, int maxPixel,
                                               const std::filesystem::path& cacheDirectory);

}  // namespace ThumbnailCache
