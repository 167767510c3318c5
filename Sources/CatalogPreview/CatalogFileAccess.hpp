// Reading catalog files without trusting them: regular files only, never a directory, device or
// pipe (which could block or never end), every read capped, and bundle files resolved strictly
// inside their bundle. Private to the catalog readers.
#pragma once
#include "Platform/Files/Descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CatalogFileAccess {

// An open file descriptor, closed with the object.
using Files::Descriptor;

// Opens a regular file for reading; nothing for anything else.
Descriptor openRegularFile(const std::string& path);
// Opens a directory for resolving bundle files beneath it.
Descriptor openDirectory(const std::string& path);

// Opens a regular file at a path relative to a directory, refusing absolute paths, ".." parts and
// symbolic links that lead out of the directory.
Descriptor openBeneath(const Descriptor& directory, std::string_view relativePath);

// The size of an open file, when it can be asked.
std::optional<std::uint64_t> fileSize(const Descriptor& file);

// Up to `count` bytes from `offset` (fewer at the end of the file); nothing on a read error or an
// offset the system cannot address.
std::optional<std::vector<std::uint8_t>> readAt(const Descriptor& file, std::uint64_t offset, std::size_t count);

// The whole file when it holds at most `cap` bytes; nothing when it is larger or unreadable.
std::optional<std::vector<std::uint8_t>> readWhole(const Descriptor& file, std::size_t cap);

// Whether the bytes are well-formed UTF-8.
bool isUTF8(std::string_view bytes);

// Lines split at every line feed, the pieces kept as they are (a final empty piece included).
std::vector<std::string> splitLines(std::string_view text);

}  // namespace CatalogFileAccess
