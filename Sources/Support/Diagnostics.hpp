// The lines library code has for a program's standard error. Libraries never write there
// themselves: the program's main installs the one writer, and until it does every line is dropped.
#pragma once
#include <string_view>

namespace Diagnostics {

// Writes one line, without its program name or line feed; the writer adds both.
using Writer = void (*)(std::string_view line);

inline Writer& installedWriter() {
    static Writer writer = nullptr;
    return writer;
}

// Called once by a program's main, before the first request.
inline void install(Writer writer) { installedWriter() = writer; }

inline void report(std::string_view line) {
    if (Writer writer = installedWriter()) writer(line);
}

}  // namespace Diagnostics
