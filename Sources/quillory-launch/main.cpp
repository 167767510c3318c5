// quillory-launch: becomes a program (same process, same id) that leads a session of its own, so
// that it answers for itself rather than for the application that started it; or prints the
// process responsible for another one, which on Linux is the leader of its session.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int usageStatus = 64;
constexpr int startFailedStatus = 127;

[[noreturn]] void fail(const std::string& message, int status) {
    std::string line = "quillory-launch: " + message + "\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    std::exit(status);
}

[[noreturn]] void failUsage() {
    fail("usage: quillory-launch <program> [arguments\u2026] | --responsible-pid <pid>", usageStatus);
}

// A signed 32-bit decimal number: an optional sign and digits only, nothing around them.
bool parsePid(std::string_view text, std::int32_t& pid) {
    bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (negative || text.front() == '+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::int64_t value = 0;
    for (char digit : text) {
        value = value * 10 + (digit - '0');
        if (value > std::int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return false;
    pid = static_cast<std::int32_t>(value);
    return true;
}

// The session leader stands for the responsible process. Only real processes have one: 0 would
// name this process itself to getsid, and negative numbers name no process.
[[noreturn]] void printResponsible(const char* argument) {
    std::int32_t pid = 0;
    if (!parsePid(argument, pid)) fail("can't read the responsible process", 1);
    pid_t leader = pid > 0 ? ::getsid(pid) : -1;
    if (leader <= 0) fail("can't read the responsible process of " + std::to_string(pid), 1);
    std::string line = std::to_string(leader) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--responsible-pid") == 0) printResponsible(argv[2]);
    if (argc < 2 || argv[1][0] == '-') failUsage();

    // The program sees its own path as argument zero; every argument after it passes unchanged.
    const char* program = argv[1];
    std::vector<char*> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(::strdup(argv[i]));
    arguments.push_back(nullptr);

    // A new session disclaims the starter: the program's group and terminal are its own. When this
    // process already leads a process group, setsid refuses, and the program starts without the
    // disclaim, as it must still start.
    ::setsid();
    // execv replaces this process (its id stays the one the host knows) and does not search PATH.
    ::execv(program, arguments.data());
    fail(std::string("couldn't start ") + program + ": " + std::strerror(errno), startFailedStatus);
}
