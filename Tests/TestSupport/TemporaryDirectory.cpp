/*
 * Makes a uniquely named folder under the system's temporary folder, writes test files into it
 * through the FileBytes helpers, and deletes the folder with everything in it when the object is
 * destroyed.
 */
#include "TestSupport/TemporaryDirectory.hpp"

#include "TestSupport/FileBytes.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace TestSupport {

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp fills in the trailing six X characters in place, so the pattern must be a writable
    // string that ends in them.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillory-test-XXXXXX").string();
    // The message for errno goes into the exception's text.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind silently.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TemporaryDirectory::write(const std::filesystem::path& name, const std::vector<std::uint8_t>& bytes) const {
    const auto path = path_ / name;
    writeBytes(path, bytes);
    return path;
}

std::filesystem::path TemporaryDirectory::write(const std::filesystem::path& name, std::string_view text) const {
    const auto path = path_ / name;
    writeText(path, text);
    return path;
}

}  // namespace TestSupport
