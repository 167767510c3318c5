// The check a module's file passes before the loader maps it. The loader maps each segment from the
// bytes of the file that its program header names, and the first touch of a mapped page that lies
// past the end of the file raises SIGBUS inside dlopen, which nothing can answer: a module cut
// short (a half-written install) would end the service instead of failing its request.
#pragma once
#include "Platform/Files/BoundedFile.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace Modules {

// Caps the program headers read: a module has about a dozen.
constexpr std::size_t maxProgramHeaders = 256;

// Why the loader must not map this file, as a phrase that follows its path ("is cut short: its
// program header 3 names 1904 bytes at offset 137104, past the file's end at 84548"), or nothing for a
// file whose ELF header and program headers are sane and whose every program header's bytes lie
// inside the file. The headers are read with pread, never mapped. A file that is no ELF object of
// this process's class and byte order is left to the loader, which reads (not maps) what it
// refuses and says why. Says nothing of a file that changes after the check.
std::optional<std::string> unmappableReason(const Files::BoundedFile& file);

}  // namespace Modules
