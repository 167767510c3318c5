#include "InodeLookup.hpp"

#include "Platform/Files/Descriptor.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace InodeLookup {
namespace {

using Files::Descriptor;

// The handle type ext2/3/4 hand out: a 32-bit inode and a 32-bit generation. Generation 0 skips
// the generation check, so a file is found by its inode alone.
constexpr int inodeAndGeneration = 1;

bool isExtFileSystem(const std::string& type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

int openByInode(int mount, std::uint32_t inode) {
    const std::uint32_t words[2] = {inode, 0};
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + sizeof words] = {};
    auto* handle = reinterpret_cast<file_handle*>(storage);
    handle->handle_bytes = sizeof words;
    handle->handle_type = inodeAndGeneration;
    std::memcpy(storage + sizeof(file_handle), words, sizeof words);
    return ::open_by_handle_at(mount, handle, O_PATH | O_CLOEXEC);
}

}  // namespace

bool canLookUp(const Volumes::Volume& volume) {
    if (!isExtFileSystem(volume.fileSystem)) return false;
    Descriptor mount(::open(volume.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (mount.get() < 0) return false;
    struct stat root;
    if (::fstat(mount.get(), &root) != 0 || root.st_dev != volume.device) return false;
    if (root.st_ino > std::numeric_limits<std::uint32_t>::max()) return false;
    // EPERM here means the process lacks the capability, in this user name space or the first.
    Descriptor probe(openByInode(mount.get(), static_cast<std::uint32_t>(root.st_ino)));
    return probe.get() >= 0;
}

Result<std::string, Error> pathOf(const Volumes::Volume& volume, std::uint64_t inode) {
    // ext2/3/4 inode numbers are 32 bits wide: a larger one names no file.
    if (inode > std::numeric_limits<std::uint32_t>::max()) return fail(Error{ErrorKind::gone});
    Descriptor mount(::open(volume.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (mount.get() < 0) return fail(Error{ErrorKind::openFailed, errno});
    Descriptor file(openByInode(mount.get(), static_cast<std::uint32_t>(inode)));
    if (file.get() < 0) {
        // The kernel says ESTALE for an inode that is free or out of range.
        if (errno == ESTALE || errno == ENOENT) return fail(Error{ErrorKind::gone});
        return fail(Error{ErrorKind::openFailed, errno});
    }
    struct stat status;
    if (::fstat(file.get(), &status) != 0) return fail(Error{ErrorKind::unreadable, errno});
    // Deleted, though still held open somewhere: its last name is gone with it.
    if (status.st_nlink == 0) return fail(Error{ErrorKind::gone});

    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", file.get());
    char buffer[4097];
    const ssize_t length = ::readlink(link, buffer, sizeof buffer - 1);
    if (length < 0) return fail(Error{ErrorKind::unreadable, errno});
    std::string path(buffer, static_cast<std::size_t>(length));
    if (path.empty() || path.front() != '/') return fail(Error{ErrorKind::unusable});
    // The path must name this very file: a dentry cut off from its directories reads back as
    // its bare name, and a rename between the two calls as a stale one.
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != status.st_dev || named.st_ino != status.st_ino)
        return fail(Error{ErrorKind::unusable});
    return path;
}

}  // namespace InodeLookup
