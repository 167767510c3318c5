#include "Execution/BoundedChild.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace BoundedChild {
namespace {

// Closes a descriptor when it goes.
struct Closer {
    int descriptor = -1;
    ~Closer() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

// The service's environment, with the child's memory kept in one arena and vips to one worker,
// so that the address-space limit measures the page and not the reservations of idle threads.
std::vector<std::string> childEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("MALLOC_ARENA_MAX=") || text.starts_with("VIPS_CONCURRENCY=")) continue;
        entries.emplace_back(text);
    }
    entries.emplace_back("MALLOC_ARENA_MAX=1");
    entries.emplace_back("VIPS_CONCURRENCY=1");
    return entries;
}

}  // namespace

std::string description(Failure failure) {
    switch (failure) {
    case Failure::couldNotStart: return "the renderer could not be started";
    case Failure::timedOut: return "the renderer ran out of time";
    case Failure::failed: return "the renderer failed";
    }
    return "the renderer failed";
}

Result<std::vector<std::uint8_t>, Failure> run(const std::vector<std::string>& arguments, int descriptor,
                                                const Limits& limits) {
    // Everything the child touches is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> words{"/proc/self/exe", childArgument};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = childEnvironment();
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const rlimit memory{static_cast<rlim_t>(limits.addressSpace), static_cast<rlim_t>(limits.addressSpace)};
    // Past the soft limit the child gets SIGXCPU, which ends it; the hard limit stands behind.
    const rlimit processor{static_cast<rlim_t>(limits.processorSeconds), static_cast<rlim_t>(limits.processorSeconds) + 1};

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(Failure::couldNotStart);
    Closer reading{ends[0]}, writing{ends[1]};
    // Above the three standard descriptors, so that moving it to 3 never meets itself.
    Closer file{::fcntl(descriptor, F_DUPFD_CLOEXEC, 10)};
    if (file.descriptor < 0) return fail(Failure::couldNotStart);

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<std::int64_t>(limits.seconds * 1000));
    const pid_t child = ::fork();
    if (child < 0) return fail(Failure::couldNotStart);
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(writing.descriptor, 1) < 0 || ::dup2(null, 2) < 0 ||
            ::dup2(file.descriptor, fileDescriptor) < 0)
            ::_exit(126);
        ::syscall(SYS_close_range, static_cast<unsigned>(fileDescriptor + 1), ~0u, 0u);
        ::setrlimit(RLIMIT_AS, &memory);
        ::setrlimit(RLIMIT_CPU, &processor);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(writing.descriptor);
    writing.descriptor = -1;

    std::vector<std::uint8_t> output;
    bool tooMuch = false, timedOut = false;
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd watch{reading.descriptor, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t count = ::read(reading.descriptor, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) break;  // the child closed its output: it has ended or is ending
        if (output.size() + static_cast<std::size_t>(count) > limits.outputBytes) {
            tooMuch = true;
            break;
        }
        output.insert(output.end(), buffer, buffer + count);
    }
    // A child that closed its output may still be running: it too is waited for only until the
    // deadline.
    int status = 0;
    while (!timedOut && !tooMuch) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) timedOut = true;
        else ::usleep(2000);
    }
    if (timedOut || tooMuch) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (timedOut) return fail(Failure::timedOut);
    if (tooMuch || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Failure::failed);
    return output;
}

}  // namespace BoundedChild
