// The operation "path": the current paths of files given by device and inode numbers, found
// again after they were moved or renamed on the same volume.
#pragma once
#include "Protocol/FileRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace OriginalPath {

// The outcome of one pair: exactly one of the two is present.
struct Answer {
    std::optional<std::string> path;
    std::optional<std::string> reason;
};

// One pair's numbers as the host writes them: decimal texts with an optional sign ("+" only for
// the inode), within 64 bits, a device not negative and an inode above 0.
std::optional<std::int64_t> parseDevice(std::string_view text);
std::optional<std::uint64_t> parseInode(std::string_view text);

// Resolves every pair in order, with the volumes examined once for the whole request. Never fails.
PathResponse answer(const PathRequest& request);

}  // namespace OriginalPath
