// Thumbnailer entries: a small reader of the desktop-entry key-file form, and the expansion of
// their command lines into argument vectors.
#include "Platform/Thumbnails/Thumbnailers.hpp"

#include "Platform/Files/BoundedFile.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

namespace Thumbnailers {

namespace {

// An entry is a few lines; anything larger is not one, and is not read into memory.
constexpr std::uintmax_t maxEntryBytes = 64 * 1024;
// Bounds the walk of a directory that holds far more than entries.
constexpr std::size_t maxEntriesPerDirectory = 1000;

// Removes spaces, tabs and carriage returns from both ends; the '\r' takes off the line ending of
// CRLF files, which getline leaves. Blank text gives an empty view. The result points into the
// argument, so it must not outlive that text.
std::string_view trimmed(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The escapes of key-file values: \s, \n, \t, \r and \\; other backslashes stay as written.
std::string unescaped(std::string_view value) {
    std::string text;
    for (std::size_t at = 0; at < value.size(); ++at) {
        // A backslash at the very end has nothing after it to escape and is kept: "a\" stays "a\".
        if (value[at] != '\\' || at + 1 == value.size()) {
            text += value[at];
            continue;
        }
        char next = value[++at];
        switch (next) {
        case 's': text += ' '; break;
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case '\\': text += '\\'; break;
        // An unknown escape keeps both characters, so "\"" reaches split as backslash and quote,
        // which split then reads as an escaped quote inside a quoted word.
        default:
            text += '\\';
            text += next;
        }
    }
    return text;
}

// The keys that find needs. A repeated Exec or TryExec keeps its last value, while every MimeType
// line adds to the list.
struct Parsed {
    std::string exec;
    std::string tryExec;
    std::vector<std::string> mimeTypes;
};

// Nothing when the path is not a regular file, is over maxEntryBytes, cannot be opened, or gives
// no Exec.
std::optional<Parsed> readEntry(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    auto size = std::filesystem::file_size(path, error);
    if (error || size > maxEntryBytes) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;

    Parsed parsed;
    bool inGroup = false;
    std::string line;
    while (std::getline(stream, line)) {
        std::string_view text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            // A header switches the group for the lines that follow it. Only lines under exactly
            // "[Thumbnailer Entry]" are read, and any other header stops reading until that header
            // appears again.
            inGroup = text == "[Thumbnailer Entry]";
            continue;
        }
        if (!inGroup) continue;
        // Lines without '=' are skipped and do not reject the entry. The split is at the first
        // '=', so "Exec=t --x=1" gives the key "Exec" and the value "t --x=1".
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = trimmed(text.substr(0, equals));
        std::string value = unescaped(trimmed(text.substr(equals + 1)));
        if (key == "Exec") {
            parsed.exec = value;
        } else if (key == "TryExec") {
            parsed.tryExec = value;
        } else if (key == "MimeType") {
            // Each piece between semicolons is trimmed and empty pieces are dropped: "image/a;
            // image/b;" gives two types.
            std::string_view rest(value);
            while (!rest.empty()) {
                auto semicolon = rest.find(';');
                auto type = trimmed(rest.substr(0, semicolon));
                if (!type.empty()) parsed.mimeTypes.emplace_back(type);
                if (semicolon == std::string_view::npos) break;
                rest.remove_prefix(semicolon + 1);
            }
        }
    }
    // An entry with no MimeType is still returned, but find matches it to no type.
    if (parsed.exec.empty()) return std::nullopt;
    return parsed;
}

bool isExecutableFile(const std::filesystem::path& path) {
    return Files::isRegularFile(path.string()) && ::access(path.c_str(), X_OK) == 0;
}

// The arguments of a command line, unquoted: double quotes group, and inside them a backslash
// escapes the next character. Nothing for an unterminated quote.
std::optional<std::vector<std::string>> split(std::string_view exec) {
    // Outside quotes, runs of spaces or tabs separate words and make no empty word. A pair of
    // quotes starts a word even when nothing is between them, so "" gives one empty argument.
    // Quotes may sit inside a word: a"b c"d gives "ab cd". A backslash outside quotes is kept as
    // written.
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t at = 0; at < exec.size(); ++at) {
        char c = exec[at];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && at + 1 < exec.size()) {
                word += exec[++at];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else if (c == '"') {
            quoted = inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) return std::nullopt;
    if (inWord) words.push_back(std::move(word));
    return words;
}

}  // namespace

// The user's directory comes first. g_get_system_data_dirs returns a NULL-terminated array that
// GLib owns and that must not be freed.
std::vector<std::filesystem::path> defaultDirectories() {
    std::vector<std::filesystem::path> directories;
    directories.emplace_back(std::filesystem::path(g_get_user_data_dir()) / "thumbnailers");
    for (auto directory = g_get_system_data_dirs(); *directory; ++directory)
        directories.emplace_back(std::filesystem::path(*directory) / "thumbnailers");
    return directories;
}

// A directory that is missing or unreadable sets the error, which ends its loop and leaves it with
// no files. The cap counts files in the order the directory gives them, before sorting. The sort
// by path only makes the choice among the files kept the same from run to run.
std::optional<Entry> find(std::string_view mimeType, const std::vector<std::filesystem::path>& directories) {
    std::set<std::string> seen;
    for (const auto& directory : directories) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".thumbnailer") files.push_back(it->path());
            if (files.size() >= maxEntriesPerDirectory) break;
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // The name is recorded before the entry is read, so a later file of the same name
            // stays hidden even when the earlier one is unreadable or lists other types. For
            // example, a user "foo.thumbnailer" that lists only image/png hides a system
            // "foo.thumbnailer" that lists image/x-tga.
            if (!seen.insert(file.filename().string()).second) continue;
            auto parsed = readEntry(file);
            if (!parsed) continue;
            if (std::find(parsed->mimeTypes.begin(), parsed->mimeTypes.end(), mimeType) == parsed->mimeTypes.end())
                continue;
            // TryExec is looked up in the same way as the program; when it is not found, the
            // search goes on to the next file.
            if (!parsed->tryExec.empty() && !program(parsed->tryExec)) continue;
            return Entry{file, parsed->exec};
        }
    }
    return std::nullopt;
}

// The line is split before any code is replaced, so a path that holds spaces or quotes stays one
// argument. For example, "t -s %s %u %o" with a size of 256 gives {"t", "-s", "256", uri, output}.
std::optional<std::vector<std::string>> arguments(std::string_view exec, const Substitutions& substitutions) {
    auto words = split(exec);
    if (!words || words->empty()) return std::nullopt;
    // The program is the entry's own: a field code there would run the file being thumbnailed.
    if (words->front().find('%') != std::string::npos) return std::nullopt;
    std::vector<std::string> expanded;
    for (const auto& word : *words) {
        std::string argument;
        for (std::size_t at = 0; at < word.size(); ++at) {
            if (word[at] != '%') {
                argument += word[at];
                continue;
            }
            // A '%' at the end of a word, as in "50%", rejects the whole line, and so does an
            // unknown code such as %f.
            if (at + 1 == word.size()) return std::nullopt;
            switch (word[++at]) {
            case 'i': argument += substitutions.input; break;
            case 'u': argument += substitutions.uri; break;
            case 'o': argument += substitutions.output; break;
            case 's': argument += std::to_string(substitutions.size); break;
            case '%': argument += '%'; break;
            default: return std::nullopt;
            }
        }
        expanded.push_back(std::move(argument));
    }
    // A first word written as "" has no '%' in it but splits into an empty argument, which names
    // no program.
    if (expanded.front().empty()) return std::nullopt;
    return expanded;
}

std::optional<std::filesystem::path> program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A name that contains a slash is used as a path, so a relative one is resolved against the
    // working directory and PATH is not searched.
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to this fixed list.
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        // Entries are tried in order and the first executable file wins. Empty entries, which come
        // from "::" or from a colon at either end, are passed over because they do not start with
        // '/'.
        auto colon = rest.find(':');
        auto directory = rest.substr(0, colon);
        // A relative entry would search wherever the process happens to stand.
        if (!directory.empty() && directory.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(directory) / name;
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace Thumbnailers
