/*
 * Gives fuzz targets two kinds of file to read from. MemoryFile is an anonymous memory file that
 * readers open through its /proc/self/fd path, and it is rewritten in place for each input.
 * ScratchFolder is a private temporary folder that is emptied between runs; inputs are written
 * into it under checked relative paths. split cuts one input into sections at a marker and returns
 * views into the input, so its parts are valid only while the input buffer is.
 */
#include "FuzzSupport.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace FuzzSupport {

MemoryFile::MemoryFile() {
    // MFD_CLOEXEC keeps the descriptor out of child processes; the name is only a label, so
    // several instances may share it.
    fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    // The path reaches this same memory file through the process's own descriptor table, so a
    // reader given only a path sees the current contents.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { ::close(fd_); }

const std::string& MemoryFile::write(Bytes bytes) {
    // Truncating first drops any tail left by a longer earlier input; pwrite at explicit offsets
    // leaves the descriptor's file offset untouched.
    if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("ftruncate failed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        // A zero count would loop forever, so it is treated as a failure like a negative one.
        if (count <= 0) throw std::runtime_error("pwrite failed");
        done += static_cast<std::size_t>(count);
    }
    return path_;
}

ScratchFolder::ScratchFolder() {
    // /dev/shm keeps the folder in memory when it exists; otherwise the system temporary directory
    // is used.
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/quillory-fuzz-XXXXXX";
    // mkdtemp replaces the six X's inside the string's own buffer and creates the folder with
    // owner-only permissions.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::reset() {
    std::error_code ignored;
    // Only the entries are removed, so the folder and its path stay valid across runs; errors are
    // swallowed.
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) std::filesystem::remove_all(entry.path(), ignored);
}

bool ScratchFolder::write(std::string_view relativePath, Bytes bytes) {
    // Example: "a/b.txt" passes, while "", "/etc/x" or a 201-character path is refused before any
    // part is looked at.
    if (relativePath.empty() || relativePath.size() > 200 || relativePath.front() == '/') return false;
    std::filesystem::path relative(relativePath);
    int depth = 0;
    for (const auto& part : relative) {
        // Each component is checked. "..", "." and the empty part left by a trailing slash are
        // refused, and so is a seventh component: "a/b/c/d/e/f/g" fails at g.
        if (part == ".." || part == "." || part.empty() || ++depth > 6) return false;
        for (char c : part.string())
            if (c == '\0' || c == '\n') return false;
    }
    std::filesystem::path target = std::filesystem::path(path_) / relative;
    std::error_code error;
    // Missing parent folders are made first; a file already standing where a folder is needed
    // makes this fail.
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return false;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream's state after the write covers both a failed open and a short write.
    return static_cast<bool>(out);
}

// Example: input "A|B|C" with marker "|" and most 2 stops after one cut, giving "A" and "B|C".
// With most 0 or 1, or with no marker in the input, the whole input is the single part.
std::vector<Bytes> split(Bytes input, std::string_view marker, std::size_t most) {
    std::vector<Bytes> parts;
    std::string_view rest = text(input);
    while (parts.size() + 1 < most) {
        std::size_t at = rest.find(marker);
        if (at == std::string_view::npos) break;
        // The distance of rest from the start of input turns the string view back into a subspan
        // of the original bytes.
        parts.push_back(input.subspan(static_cast<std::size_t>(rest.data() - text(input).data()), at));
        rest.remove_prefix(at + marker.size());
    }
    parts.push_back(input.subspan(static_cast<std::size_t>(rest.data() - text(input).data())));
    return parts;
}

}  // namespace FuzzSupport
