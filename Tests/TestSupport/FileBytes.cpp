#include "TestSupport/FileBytes.hpp"

#include <fstream>
#include <iterator>

namespace TestSupport {

Bytes bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const std::filesystem::path& path, std::string_view text) {
    // A test that writes beside something that is not a folder finds out when it reads the file back.
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    writeText(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace TestSupport
