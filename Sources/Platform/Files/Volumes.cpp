#include "Volumes.hpp"

#include "Platform/Files/Descriptor.hpp"
#include "Platform/Files/DurableWrite.hpp"

#include <array>
#include <optional>
#include <cstdio>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Volumes {
namespace {

// Past this the mount list is cut: thousands of mounts fit well below it.
constexpr std::size_t maxMountInfoBytes = 16 << 20;

std::string readMountInfo() {
    std::string text;
    const int descriptor = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return text;
    char buffer[65536];
    while (text.size() < maxMountInfoBytes) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return text;
}

// Mount points escape blanks, tabs, line feeds and backslashes as three octal digits.
std::string unescape(std::string_view field) {
    std::string text;
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        text.push_back(field[i]);
    }
    return text;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> parts;
    while (!line.empty()) {
        const std::size_t end = line.find(' ');
        if (end != 0) parts.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end + 1);
    }
    return parts;
}

bool parseNumber(std::string_view text, unsigned& number) {
    if (text.empty() || text.size() > 9) return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the device, the root of the
// mount within its file system, the mount point, optional fields up to "-", then the type.
bool parseLine(std::string_view line, Volume& volume) {
    const auto parts = fields(line);
    if (parts.size() < 7) return false;
    const std::string_view device = parts[2];
    const std::size_t colon = device.find(':');
    unsigned major = 0, minor = 0;
    if (colon == std::string_view::npos || !parseNumber(device.substr(0, colon), major) ||
        !parseNumber(device.substr(colon + 1), minor))
        return false;
    std::size_t separator = 6;
    while (separator < parts.size() && parts[separator] != "-") ++separator;
    if (separator + 1 >= parts.size()) return false;
    volume.device = makedev(major, minor);
    volume.mountPoint = unescape(parts[4]);
    volume.fileSystem = unescape(parts[separator + 1]);
    volume.wholeFileSystem = parts[3] == "/";
    return true;
}

// File systems whose rename supports RENAME_EXCHANGE, by their magic numbers. The ext2, ext3 and
// ext4 file systems share one number and are served by the ext4 driver, which has it.
constexpr std::array<unsigned long, 8> swappingFileSystems{
    0x858458F6,  // ramfs
    0xEF53,      // ext2, ext3, ext4
    0x01021994,  // tmpfs
    0x9123683E,  // btrfs
    0x58465342,  // xfs
    0xF2F52010,  // f2fs
    0x24051905,  // ubifs
    0x794C7630,  // overlayfs, as containers mount their root
};

// Exchanges two empty files of our own in the folder of `path` (the path itself when it is a
// folder): whether the volume did it, or nothing when the probe could not be made there (no right
// to write the folder, a full volume), the file system type then deciding.
std::optional<bool> probeSwap(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    std::string folder = path;
    if (!S_ISDIR(status.st_mode)) {
        const std::size_t slash = path.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    Files::Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) return std::nullopt;
    std::string names[2];
    int made = 0;
    for (; made < 2; ++made) {
        names[made] = DurableWrite::freshHiddenName();
        const int file = ::openat(directory.get(), names[made].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0) break;
        ::close(file);
    }
    std::optional<bool> answer;
    if (made == 2) {
        if (::renameat2(directory.get(), names[0].c_str(), directory.get(), names[1].c_str(), RENAME_EXCHANGE) == 0)
            answer = true;
        else if (errno == EINVAL || errno == ENOSYS || errno == EROFS || errno == ENOTSUP)
            answer = false;
    }
    for (int i = 0; i < made; ++i) ::unlinkat(directory.get(), names[i].c_str(), 0);
    return answer;
}

}  // namespace

std::vector<Volume> mounted() {
    std::vector<Volume> volumes;
    const std::string text = readMountInfo();
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        Volume volume;
        if (parseLine(rest.substr(0, end), volume)) volumes.push_back(std::move(volume));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return volumes;
}

Result<bool, int> canSwap(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(EINVAL);
    struct statfs status;
    if (::statfs(path.c_str(), &status) != 0) return fail(errno);
    // Nothing can be renamed on a read-only mount, whatever its file system could do.
    if (status.f_flags & ST_RDONLY) return false;
    if (auto probed = probeSwap(path)) return *probed;
    const auto type = static_cast<unsigned long>(status.f_type);
    for (unsigned long magic : swappingFileSystems)
        if (type == magic) return true;
    return false;
}

}  // namespace Volumes
