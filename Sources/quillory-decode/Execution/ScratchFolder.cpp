#include "Execution/ScratchFolder.hpp"

#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Files/WatchedFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace ScratchFolder {
namespace {

std::optional<Files::WatchedFolder>& folder() {
    static std::optional<Files::WatchedFolder> made;
    return made;
}

// The temporary directory the service was given, as GLib and the other libraries read it.
std::filesystem::path givenDirectory() {
    const char* given = std::getenv("TMPDIR");
    std::filesystem::path directory = given && *given ? given : "/tmp";
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(directory, error);
    return error ? directory : absolute;
}

}  // namespace

void setUp() {
    // A failure for want of a temporary directory names the one the host gave, not ours inside it.
    nameTemporaryDirectory(givenDirectory().string());
    auto made = Files::WatchedFolder::make(givenDirectory(), "quillory-decode-");
    if (!made) return;
    const std::string path = made->path().string();
    ::setenv("TMPDIR", path.c_str(), 1);
    ::setenv("MAGICK_TEMPORARY_PATH", path.c_str(), 1);
    folder().emplace(std::move(made).value());
}

void remove() { folder().reset(); }

}  // namespace ScratchFolder
