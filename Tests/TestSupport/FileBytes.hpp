// Files read and written whole by the tests, as bytes or text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace TestSupport {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text);

// Empty when the file cannot be read.
Bytes readBytes(const std::filesystem::path& path);

// Both make the missing folders on the way to the file and replace what was there.
void writeBytes(const std::filesystem::path& path, const Bytes& bytes);
void writeText(const std::filesystem::path& path, std::string_view text);

}  // namespace TestSupport
