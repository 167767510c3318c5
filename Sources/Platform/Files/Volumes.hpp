// The mounted volumes and what they can do, in place of the platform's mount list and volume
// capability queries.
#pragma once
#include "Support/Result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace Volumes {

struct Volume {
    std::uint64_t device = 0;  // the device number of files on the volume, as stat reports it
    std::string mountPoint;    // where it is mounted, as this process sees it
    std::string fileSystem;    // the file system type ("ext4", "tmpfs")
    bool wholeFileSystem = false;  // the mount shows the file system from its root (not a bind of a sub-folder)
};

// The mounts of this process's mount name space, from /proc/self/mountinfo, in its order. Reads
// no volume, so an unresponsive network volume cannot hold the caller. Empty when the list cannot
// be read.
std::vector<Volume> mounted();

// Whether the volume holding `path` can exchange two files atomically (renameat2 with
// RENAME_EXCHANGE). Linux offers no query: a read-only mount cannot; otherwise two empty hidden
// files of our own are exchanged in the folder of `path` and removed again, and where they cannot
// be made there the file system type decides. Fails with the system error number when `path`
// cannot be examined.
Result<bool, int> canSwap(const std::string& path);

}  // namespace Volumes
