// The thumbnailers installed on the system: ".thumbnailer" entries naming a program and the MIME
// types it draws, and the argument vector that runs one on a file.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Thumbnailers {

struct Entry {
    std::filesystem::path file;  // the ".thumbnailer" entry it was read from
    std::string exec;            // the command line, field codes unexpanded
};

// The "thumbnailers" folders of the user's data directory and then of the system's, in the order
// in which an entry of one name hides the entries of that name after it.
std::vector<std::filesystem::path> defaultDirectories();

// The first entry, in the order of the directories and then of the file names, that lists this
// MIME type and whose TryExec program (when it names one) is installed. An entry name seen in an
// earlier directory hides later ones. Unreadable and malformed entries are passed over.
std::optional<Entry> find(std::string_view mimeType, const std::vector<std::filesystem::path>& directories);

// What the field codes of a command line stand for: %i, %u, %o and %s.
struct Substitutions {
    std::string input;   // the file's absolute path
    std::string uri;     // the file's URI
    std::string output;  // the PNG to write
    int size = 0;        // the longest side wanted
};

// The argument vector of a command line: split first, by the quoting rules of desktop entries,
// then each field code replaced inside its own argument, so no path or name can add, split or
// quote an argument. Nothing for a command line that does not parse, is empty, names its program
// with a field code, or holds a field code other than %i, %u, %o, %s and %%.
std::optional<std::vector<std::string>> arguments(std::string_view exec, const Substitutions& substitutions);

// The program named by the first argument: a path with a slash as it is, any other name searched
// in PATH; nothing when no executable file is found.
std::optional<std::filesystem::path> program(const std::string& name);

}  // namespace Thumbnailers
