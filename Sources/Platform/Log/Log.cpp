#include "Platform/Log/Log.hpp"
#include <atomic>
#include <climits>
#include <syslog.h>

namespace Log {
namespace {

std::atomic<bool> opened{false};

const char* name(Category category) {
    switch (category) {
    case Category::parser:
        return "parser";
    case Category::render:
        return "render";
    case Category::decode:
        return "decode";
    case Category::files:
        return "files";
    }
    return "";
}

int priority(Level level) {
    switch (level) {
    case Level::debug:
        return LOG_DEBUG;
    case Level::info:
        return LOG_INFO;
    case Level::error:
        return LOG_ERR;
    }
    return LOG_INFO;
}

}  // namespace

void open(const char* programName) {
    // syslog keeps the pointer, so the name must live as long as the program (argv[0] or a literal).
    ::openlog(programName, LOG_PID | LOG_NDELAY, LOG_USER);
    opened = true;
}

void write(Category category, Level level, std::string_view message) {
    if (!opened) return;
    // The message goes as an argument, never as the format: it may hold text from a file.
    const int length = message.size() > INT_MAX ? INT_MAX : static_cast<int>(message.size());
    ::syslog(priority(level), "%s: %.*s", name(category), length, message.data());
}

}  // namespace Log
