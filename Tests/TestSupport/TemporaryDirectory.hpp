// A fresh folder under the system's temporary folder for one test, removed with the object.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace TestSupport {

class TemporaryDirectory {
public:
    // Throws when no folder can be made, which fails the test that asked with the reason.
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

    // Writes the file `name` inside the folder, making the folders on its way, and returns its path.
    std::filesystem::path write(const std::filesystem::path& name, const std::vector<std::uint8_t>& bytes) const;
    std::filesystem::path write(const std::filesystem::path& name, std::string_view text) const;

private:
    std::filesystem::path path_;
};

}  // namespace TestSupport
