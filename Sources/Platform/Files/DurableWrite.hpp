// The steps of writing a file that replaces another: every byte written, the data flushed before
// the rename and the folder after it, so that a crash or a power loss leaves the old file or the
// new one, never one cut short or empty.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>
#include <unistd.h>

namespace DurableWrite {

// Writes every byte through `write` (a ::write-like call); 0, or the system error number. A write
// that takes no byte would never finish: it counts as a full device (ENOSPC).
template <class Write>
int writeAllWith(Write&& write, int descriptor, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (count == 0) return ENOSPC;
        done += static_cast<std::size_t>(count);
    }
    return 0;
}

inline int writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    return writeAllWith(::write, descriptor, bytes);
}

// Flushes a file's data and size to its device; 0, or the system error number. A file system
// that cannot flush (EINVAL) has nothing more to give.
int flush(int descriptor);

// Flushes a folder, so that names made or renamed in it last; 0, or the system error number.
int flushFolder(int folderDescriptor);

// The same for the folder holding `path` (the current folder for a bare name).
int flushFolderOf(const char* path);

}  // namespace DurableWrite
