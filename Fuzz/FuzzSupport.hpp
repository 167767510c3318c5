// What the fuzz targets share: fuzz input as a file that the readers open by path, and input cut
// into the several files one reader takes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace FuzzSupport {

using Bytes = std::span<const std::uint8_t>;

// A file in memory, opened by path ("/proc/self/fd/N") like a file on disk; each write replaces
// its contents.
class MemoryFile {
public:
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::string& write(Bytes bytes);
    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

// A folder of its own for one fuzzing process, emptied on each reset.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }
    void reset();
    // Writes a file at a path relative to the folder, making its folders; false when the path
    // is not a plain relative one (no "..", no absolute path, at most a few levels).
    bool write(std::string_view relativePath, Bytes bytes);

private:
    std::string path_;
};

// The input cut at each `marker`, into at most `most` parts (the last keeps the rest).
std::vector<Bytes> split(Bytes input, std::string_view marker, std::size_t most);

inline std::string_view text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The section marker of inputs that hold several files; seeds are written with it.
constexpr std::string_view sectionMarker = "\n--8<--\n";

}  // namespace FuzzSupport
