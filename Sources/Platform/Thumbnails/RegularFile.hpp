// Whole-file reads shared by the thumbnail cache and the thumbnailer runner. Private to this folder.
#pragma once
#include "Platform/Files/ReadAt.hpp"
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace RegularFile {

enum class Links { follow, refuse };

// The bytes of a regular file of minBytes to maxBytes, read with pread; nothing for anything else.
// Opened non-blocking, so a FIFO put in a file's place cannot hang the caller.
inline std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& path, std::size_t minBytes,
                                                      std::uintmax_t maxBytes, Links links) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    int descriptor = ::open(path.c_str(), flags);
    if (descriptor < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::vector<std::uint8_t>> bytes;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<std::uintmax_t>(status.st_size) >= minBytes && static_cast<std::uintmax_t>(status.st_size) <= maxBytes) {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(status.st_size));
        if (ReadAt::read(descriptor, buffer.data(), buffer.size()).count == buffer.size()) bytes = std::move(buffer);
    }
    ::close(descriptor);
    return bytes;
}

}  // namespace RegularFile
