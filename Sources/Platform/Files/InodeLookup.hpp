// Finding a file by its inode number, in place of the platform's volume file-id name space:
// open_by_handle_at with an ext2/3/4 file handle, and the path read back from /proc/self/fd.
#pragma once
#include "Platform/Files/Volumes.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <string>

namespace InodeLookup {

// Whether files of the volume can be looked up by inode here: an ext2, ext3 or ext4 file system
// (whose handles are the inode and generation numbers) and a process allowed to open by handle
// (CAP_DAC_READ_SEARCH). Tries one lookup of the volume's root; may touch the volume.
bool canLookUp(const Volumes::Volume& volume);

enum class ErrorKind {
    gone,         // no file has that inode on the volume, or it was deleted
    openFailed,   // the volume refused the lookup otherwise
    unreadable,   // the open file's path could not be read back
    unusable,     // the path read back is no absolute path that names the file
};

struct Error {
    ErrorKind kind;
    int systemError = 0;  // openFailed, unreadable
};

// The current path of the file with that inode on the volume. The file is opened with O_PATH, so
// no file's data or device is touched. A file whose dentry the kernel no longer caches may come
// back without its directories; such a path does not name the file and is reported unusable.
Result<std::string, Error> pathOf(const Volumes::Volume& volume, std::uint64_t inode);

}  // namespace InodeLookup
