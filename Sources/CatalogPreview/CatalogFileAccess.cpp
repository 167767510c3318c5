#include "CatalogPreview/CatalogFileAccess.hpp"

#include "Platform/Files/BoundedFile.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace CatalogFileAccess {

namespace {

constexpr int readFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

Descriptor keepIfRegular(int fd) {
    Descriptor file(fd);
    if (!file || !Files::isRegularFile(file.get())) return {};
    // The flag stays: a regular file whose read can block (a FUSE file, a procfs entry) then
    // fails its read instead of holding the service.
    return file;
}

bool climbsOrIsAbsolute(std::string_view path) {
    if (path.empty() || path.front() == '/') return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Descriptor openRegularFile(const std::string& path) {
    return keepIfRegular(::open(path.c_str(), readFlags));
}

Descriptor openDirectory(const std::string& path) {
    return Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
}

Descriptor openBeneath(const Descriptor& directory, std::string_view relativePath) {
    if (!directory || climbsOrIsAbsolute(relativePath)) return {};
    std::string relative(relativePath);
    open_how how{};
    how.flags = readFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, directory.get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) return keepIfRegular(static_cast<int>(fd));
    if (errno != ENOSYS) return {};

    // Kernels without openat2: resolve the whole path and insist it still lies in the directory.
    std::string base = realPath("/proc/self/fd/" + std::to_string(directory.get()));
    std::string target = realPath("/proc/self/fd/" + std::to_string(directory.get()) + "/" + relative);
    if (base.empty() || target.size() <= base.size() + 1 || target.compare(0, base.size(), base) != 0 || target[base.size()] != '/')
        return {};
    return keepIfRegular(::open(target.c_str(), readFlags | O_NOFOLLOW));
}

std::optional<std::uint64_t> fileSize(const Descriptor& file) {
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || status.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

std::optional<std::vector<std::uint8_t>> readAt(const Descriptor& file, std::uint64_t offset, std::size_t count) {
    if (!file || offset > static_cast<std::uint64_t>(LLONG_MAX) || count > static_cast<std::uint64_t>(LLONG_MAX) - offset)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(count);
    const Files::ReadOutcome outcome = Files::readAt(file.get(), bytes.data(), count, offset);
    if (outcome.error != 0) return std::nullopt;
    bytes.resize(outcome.count);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> readWhole(const Descriptor& file, std::size_t cap) {
    auto size = fileSize(file);
    if (!size || *size > cap) return std::nullopt;
    // A buffer of the file's size and one byte more, not of the cap: a small file costs little.
    const std::size_t wanted = static_cast<std::size_t>(*size);
    auto bytes = readAt(file, 0, wanted == SIZE_MAX ? wanted : wanted + 1);
    // The file grew since fstat: read it again up to one byte more than the cap, so that growth
    // past the cap is still caught.
    if (bytes && bytes->size() > wanted) bytes = readAt(file, 0, cap == SIZE_MAX ? cap : cap + 1);
    if (!bytes || bytes->size() > cap) return std::nullopt;
    return bytes;
}

bool isUTF8(std::string_view bytes) {
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace CatalogFileAccess
