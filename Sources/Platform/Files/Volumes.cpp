#include "Volumes.hpp"

#include <array>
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
constexpr std::array<unsigned long, 7> swappingFileSystems{
    0xEF53,      // ext2, ext3, ext4
    0x01021994,  // tmpfs
    0x9123683E,  // btrfs
    0x58465342,  // xfs
    0xF2F52010,  // f2fs
    0x24051905,  // ubifs
    0x794C7630,  // overlayfs, as containers mount their root
};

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
    const auto type = static_cast<unsigned long>(status.f_type);
    for (unsigned long magic : swappingFileSystems)
        if (type == magic) return true;
    return false;
}

}  // namespace Volumes
