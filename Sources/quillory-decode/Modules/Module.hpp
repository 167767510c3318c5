// The parts of the service that need a heavy library (movies through FFmpeg, text recognition
// through tesseract, classification through OpenCV) are shared modules beside the program, opened
// the first time a request needs one. An idle service then maps only what every picture needs.
//
// A module is looked for in ../lib/quillory-decode/ from the folder of the running program (the build
// tree and an installed prefix lay out alike), or, when the program was copied away from that folder,
// in the folder its build put them in; never through the loader's search path. It hands
// out one table of entry points, which is checked against this build's before any entry is called.
#pragma once
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Modules {

// Changes whenever a table, or a type handed through one, changes shape: a module from another
// build is refused instead of called.
constexpr std::uint32_t entriesVersion = 1;

// The one symbol a module exports: its table, which begins with this header.
inline constexpr const char* entrySymbol = "quillory_module_entries";

struct Header {
    std::uint32_t version = 0;
    std::uint32_t size = 0;  // of the whole table
    const char* name = nullptr;
    // Called once as the module opens, before any entry: silences the libraries under it.
    void (*start)() = nullptr;
};

// The module's table, opened on first need and kept for the life of the process (an abandoned call
// may still run in it). A module that cannot be opened, or whose table does not match, fails every
// later call the same way, with the reason in one phrase. Safe to call from any thread.
Result<const Header*, std::string> open(const char* name, std::size_t tableSize);

template <class Table>
Result<const Table*, std::string> table() {
    auto header = open(Table::name, sizeof(Table));
    if (!header) return fail(header.error());
    return reinterpret_cast<const Table*>(header.value());
}

}  // namespace Modules
