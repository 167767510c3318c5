#include "AttributeCopy.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Files/Descriptor.hpp"

#include <acl/libacl.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace AttributeCopy {
namespace {

using Files::Descriptor;
using Files::SelfPath;

// The kernel's own limits: a list of names and one value are at most 64 KiB each.
constexpr std::size_t maxListBytes = 65536;
constexpr std::size_t maxValueBytes = 65536;

// Extended attributes in the user name space and the other unprivileged ones. The "system." names
// are the file system's own (ACLs among them, copied below through their own interface); the
// "security." and "trusted." names carry powers and labels that only privilege sets.
bool isCarried(std::string_view name) {
    return !name.empty() && !name.starts_with("system.") && !name.starts_with("security.") && !name.starts_with("trusted.");
}

int copyExtendedAttributes(int from, int to) {
    std::vector<char> names(maxListBytes);
    const ssize_t length = ::flistxattr(from, names.data(), names.size());
    if (length < 0) return errno == ENOTSUP ? 0 : errno;
    std::vector<char> value(maxValueBytes);
    for (ssize_t start = 0; start < length;) {
        const std::string_view name(names.data() + start);
        start += static_cast<ssize_t>(name.size()) + 1;
        if (!isCarried(name)) continue;
        const ssize_t size = ::fgetxattr(from, name.data(), value.data(), value.size());
        if (size < 0) {
            if (errno == ENODATA) continue;  // removed while we looked
            return errno;
        }
        if (::fsetxattr(to, name.data(), value.data(), static_cast<std::size_t>(size), 0) != 0) return errno;
    }
    return 0;
}

// Sets the access ACL of `from` on `to`, also when it holds no more than the permission bits, so
// that named entries `to` had before do not survive. A regular file has no default ACL: a
// folder's is not carried.
int copyAccessControl(int from, int to) {
    acl_t access = ::acl_get_fd(from);
    if (!access) return errno == ENOTSUP ? 0 : errno;
    const bool extended = ::acl_equiv_mode(access, nullptr) != 0;
    int error = 0;
    if (::acl_set_fd(to, access) != 0 && !(errno == ENOTSUP && !extended)) error = errno;
    ::acl_free(access);
    return error;
}

}  // namespace

int copy(int from, int to) {
    struct stat status, targetStatus;
    if (::fstat(from, &status) != 0 || ::fstat(to, &targetStatus) != 0) return errno;
    if (!S_ISREG(targetStatus.st_mode)) return notRegularFile;
    if (int error = copyExtendedAttributes(from, to)) return error;
    // Ownership before the mode: a change of owner clears the set-user-ID and set-group-ID bits.
    if (targetStatus.st_uid != status.st_uid || targetStatus.st_gid != status.st_gid) {
        if (::fchown(to, status.st_uid, status.st_gid) != 0) return errno;
    }
    if (::fchmod(to, status.st_mode & 01777) != 0) return errno;
    // The ACL after the mode, whose change would otherwise rewrite the ACL's mask.
    if (int error = copyAccessControl(from, to)) return error;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(to, times) != 0) return errno;
    return ::fsync(to) == 0 ? 0 : errno;
}

int copy(const std::string& from, const std::string& to) {
    // A NUL would cut the path short and name another file.
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) return EINVAL;
    // Read-only and non-blocking: a FIFO at "from" cannot hold us.
    Descriptor source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (source.get() < 0) return errno;
    // `to` is first opened as a place only, which opens no device, FIFO or folder for reading, and
    // is judged by what it is. A link there is held as itself (O_NOFOLLOW) and refused, so none
    // swapped in later can turn the writes below onto the file it leads to.
    Descriptor place(::open(to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (place.get() < 0) return errno;
    struct stat status;
    if (::fstat(place.get(), &status) != 0) return errno;
    if (S_ISLNK(status.st_mode)) return ELOOP;
    if (!S_ISREG(status.st_mode)) return notRegularFile;
    // The same file opened again through the place's own entry, never by its name again; its
    // descriptor serves the flush at the end.
    Descriptor target(::open(SelfPath(place.get()).text, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (target.get() < 0) return errno;
    const int error = copy(source.get(), target.get());
    target.close();
    return error;
}

std::string description(int result) {
    if (result == notRegularFile) return Files::Error{Files::ErrorKind::notRegularFile}.description();
    return std::strerror(result);
}

}  // namespace AttributeCopy
