#include "DurableWrite.hpp"

#include "Platform/Files/Descriptor.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <utility>

namespace DurableWrite {

int flush(int descriptor) {
    int result;
    do {
        result = ::fsync(descriptor);
    } while (result != 0 && errno == EINTR);
    if (result == 0 || errno == EINVAL) return 0;
    return errno;
}

int flushFolder(int folderDescriptor) { return flush(folderDescriptor); }

int flushFolderOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    std::string folder = slash ? std::string(path, slash == path ? 1 : static_cast<std::size_t>(slash - path)) : ".";
    Files::Descriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.get() < 0) return errno;
    return flushFolder(descriptor.get());
}

// ".q", 16 hexadecimal digits and ".tmp": 22 bytes whatever the target's name, unlikely to be taken.
std::string freshHiddenName() {
    unsigned char bytes[8] = {};
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // Without the kernel's randomness the name only has to be unlikely to be taken: a
            // clash is met by EEXIST and another try.
            static unsigned counter = 0;
            const unsigned long long mix = (static_cast<unsigned long long>(::getpid()) << 32) ^ ++counter ^
                                           reinterpret_cast<std::uintptr_t>(&filled);
            for (; filled < sizeof bytes; ++filled) bytes[filled] = static_cast<unsigned char>(mix >> (filled * 8));
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    char text[23];
    std::snprintf(text, sizeof text, ".q%02x%02x%02x%02x%02x%02x%02x%02x.tmp", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5], bytes[6], bytes[7]);
    return text;
}

namespace {

// Tries fresh hidden names with `make` (0, or a system error number) while the one tried is taken:
// 0 with `found` set, or the first other error (EEXIST when sixteen names in a row were taken).
template <class Make>
int underFreshName(std::string& found, Make&& make) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
        std::string name = freshHiddenName();
        error = make(name);
        if (error == 0) found = std::move(name);
    }
    return error;
}

// A regular file without a name in `folder`, with its status: -1 where the file system or the
// kernel refuses one, or where /proc/self/fd does not lead back to it (no /proc mounted, or one of
// another process name space). Replacement::link names the file through that entry, since linking
// the descriptor itself (AT_EMPTY_PATH) takes CAP_DAC_READ_SEARCH, which the service has no need
// of; the entry is tried here, while the named road is still open, not once the file is complete.
int unnamedFile(int folder, mode_t mode, struct stat& status) {
    int file;
    do {
        // Never with O_EXCL, which would keep the file from ever being linked.
        file = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } while (file < 0 && errno == EINTR);
    if (file < 0) return -1;
    struct stat reached;
    if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && ::stat(Files::SelfPath(file).text, &reached) == 0 &&
        reached.st_dev == status.st_dev && reached.st_ino == status.st_ino)
        return file;
    ::close(file);
    return -1;
}

}  // namespace

Result<Replacement, int> Replacement::begin(const std::string& target, mode_t mode) {
    if (target.find('\0') != std::string::npos) return fail(EINVAL);
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    Files::Descriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (descriptor.get() < 0) return fail(errno);
    return beginIn(descriptor.get(), name, mode);
}

Result<Replacement, int> Replacement::beginIn(int folder, const std::string& name, mode_t mode) {
    // A name that is empty, a folder's own entries or holds a slash would not name a file in it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return fail(EISDIR);
    const int ownFolder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (ownFolder < 0) return fail(errno);
    struct stat status;
    if (const int file = unnamedFile(ownFolder, mode, status); file >= 0)
        return Replacement(ownFolder, file, name, {}, status.st_dev, status.st_ino);
    // Refused, for whatever reason: the file is made under its hidden name, as on any file system.
    // A folder that takes no file at all (read-only, full) fails here with the error that says why.
    std::string hidden;
    int file = -1;
    int error = underFreshName(hidden, [&](const std::string& candidate) {
        do {
            file = ::openat(ownFolder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
        } while (file < 0 && errno == EINTR);
        return file < 0 ? errno : 0;
    });
    if (error == 0 && ::fstat(file, &status) != 0) {
        error = errno;
        ::unlinkat(ownFolder, hidden.c_str(), 0);
        ::close(file);
    }
    if (error != 0) {
        ::close(ownFolder);
        return fail(error);
    }
    return Replacement(ownFolder, file, name, std::move(hidden), status.st_dev, status.st_ino);
}

Replacement::Replacement(Replacement&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), file_(std::exchange(other.file_, -1)), name_(std::move(other.name_)),
      hidden_(std::move(other.hidden_)), device_(other.device_), inode_(other.inode_),
      placed_(std::exchange(other.placed_, true)) {}

Replacement::~Replacement() {
    if (folder_ < 0) return;
    if (!placed_ && !hidden_.empty() && names(hidden_)) ::unlinkat(folder_, hidden_.c_str(), 0);
    if (file_ >= 0) ::close(file_);
    ::close(folder_);
}

bool Replacement::names(const std::string& name) const {
    struct stat status;
    return ::fstatat(folder_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
           status.st_dev == device_ && status.st_ino == inode_;
}

bool Replacement::targetIs(const Files::FileIdentity& file) const {
    struct stat status;
    const auto isFile = [&] {
        return file.isSameFile({.device = static_cast<std::uint64_t>(status.st_dev), .inode = static_cast<std::uint64_t>(status.st_ino)});
    };
    if (::fstatat(folder_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (isFile()) return true;
    return S_ISLNK(status.st_mode) && ::fstatat(folder_, name_.c_str(), &status, 0) == 0 && isFile();
}

// Names the unnamed file under a fresh hidden name by its /proc/self/fd entry, which the kernel
// follows to the open file itself, never to a name anyone can change.
int Replacement::link() {
    return underFreshName(hidden_, [&](const std::string& candidate) {
        return ::linkat(AT_FDCWD, Files::SelfPath(file_).text, folder_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
}

int Replacement::place(const Files::FileIdentity* spare) {
    if (placed_) return EINVAL;
    if (int error = flush(file_)) return error;
    // Only a complete, flushed file is given a name in the folder.
    if (hidden_.empty())
        if (int error = link()) return error;
    if (!names(hidden_)) return ESTALE;
    if (spare && targetIs(*spare)) return EEXIST;
    if (::renameat(folder_, hidden_.c_str(), folder_, name_.c_str()) != 0) return errno;
    placed_ = true;
    // Swapped between the check and the rename: what now has the target's name is not ours.
    if (!names(name_)) return ESTALE;
    return flushFolder(folder_);
}

}  // namespace DurableWrite
