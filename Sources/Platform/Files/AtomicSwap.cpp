#include "AtomicSwap.hpp"

#include "Platform/Files/Descriptor.hpp"
#include "Platform/Files/DurableWrite.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <sys/stat.h>

namespace AtomicSwap {
namespace {

// Flushes the file or folder an entry names before it moves, so that after a power loss neither
// name holds a file whose data never reached the device. Other entries (links, devices, FIFOs)
// are never opened, and one that is missing or cannot be opened is left to the exchange to judge.
int flushEntry(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) return 0;
    Files::Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) return 0;
    if (!(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) return 0;
    return DurableWrite::flush(file.get());
}

}  // namespace

int swap(const std::string& a, const std::string& b) {
    // A NUL would cut a path short and name another file.
    if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return EINVAL;
    if (int error = flushEntry(a)) return error;
    if (int error = flushEntry(b)) return error;
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
    // The exchange lasts once both folders are flushed (one when the entries share it).
    if (int error = DurableWrite::flushFolderOf(a.c_str())) return error;
    if (std::filesystem::path(a).parent_path() == std::filesystem::path(b).parent_path()) return 0;
    return DurableWrite::flushFolderOf(b.c_str());
}

}  // namespace AtomicSwap
