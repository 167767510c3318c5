#include "AttributeCopy.hpp"

#include "Platform/Files/Descriptor.hpp"

#include <acl/libacl.h>
#include <cerrno>
#include <cstdio>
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

// The kernel's own limits: a list of names and one value are at most 64 KiB each.
constexpr std::size_t maxListBytes = 65536;
constexpr std::size_t maxValueBytes = 65536;

// Extended attributes in the user, trusted and security name spaces. The "system." names are
// the file system's own (ACLs among them, copied below through their own interface).
int copyExtendedAttributes(const std::string& from, int to) {
    std::vector<char> names(maxListBytes);
    const ssize_t length = ::listxattr(from.c_str(), names.data(), names.size());
    if (length < 0) return errno == ENOTSUP ? 0 : errno;
    std::vector<char> value(maxValueBytes);
    for (ssize_t start = 0; start < length;) {
        const std::string_view name(names.data() + start);
        start += static_cast<ssize_t>(name.size()) + 1;
        if (name.empty() || name.starts_with("system.")) continue;
        const ssize_t size = ::getxattr(from.c_str(), name.data(), value.data(), value.size());
        if (size < 0) {
            if (errno == ENODATA) continue;  // removed while we looked
            return errno;
        }
        if (::fsetxattr(to, name.data(), value.data(), static_cast<std::size_t>(size), 0) != 0) return errno;
    }
    return 0;
}

// Sets the access ACL of `from` on `to`, also when it holds no more than the permission bits, so
// that named entries `to` had before do not survive; directories get the default ACL as well.
int copyAccessControl(const std::string& from, int to, const struct stat& status) {
    acl_t access = ::acl_get_file(from.c_str(), ACL_TYPE_ACCESS);
    if (!access) return errno == ENOTSUP ? 0 : errno;
    const bool extended = ::acl_equiv_mode(access, nullptr) != 0;
    int error = 0;
    if (::acl_set_fd(to, access) != 0 && !(errno == ENOTSUP && !extended)) error = errno;
    ::acl_free(access);
    if (error || !S_ISDIR(status.st_mode)) return error;
    acl_t defaults = ::acl_get_file(from.c_str(), ACL_TYPE_DEFAULT);
    if (!defaults) return errno == ENOTSUP ? 0 : errno;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", to);
    if (::acl_entries(defaults) > 0 ? ::acl_set_file(self, ACL_TYPE_DEFAULT, defaults) != 0
                                    : ::acl_delete_def_file(self) != 0)
        error = errno == ENOTSUP ? 0 : errno;
    ::acl_free(defaults);
    return error;
}

}  // namespace

int copy(const std::string& from, const std::string& to) {
    // A NUL would cut the path short and name another file.
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) return EINVAL;
    struct stat status;
    if (::stat(from.c_str(), &status) != 0) return errno;
    // Read-only and non-blocking: a FIFO at `to` cannot hold us, and the descriptor serves the
    // flush at the end.
    Descriptor target(::open(to.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (target.get() < 0) return errno;
    struct stat targetStatus;
    if (::fstat(target.get(), &targetStatus) != 0) return errno;

    if (int error = copyExtendedAttributes(from, target.get())) return error;
    // Ownership before the mode: a change of owner clears the set-user-ID and set-group-ID bits.
    if (targetStatus.st_uid != status.st_uid || targetStatus.st_gid != status.st_gid) {
        if (::fchown(target.get(), status.st_uid, status.st_gid) != 0) return errno;
    }
    if (::fchmod(target.get(), status.st_mode & 07777) != 0) return errno;
    // The ACL after the mode, whose change would otherwise rewrite the ACL's mask.
    if (int error = copyAccessControl(from, target.get(), status)) return error;
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(target.get(), times) != 0) return errno;

    // The error number of the flush is kept before the close can change it.
    const int flushError = ::fsync(target.get()) == 0 ? 0 : errno;
    target.close();
    return flushError;
}

}  // namespace AttributeCopy
