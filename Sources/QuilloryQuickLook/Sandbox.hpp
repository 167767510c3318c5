// The sandbox a preview is drawn in: read-only access to the catalog and to the system files that
// drawing needs (libraries, fonts), no writing anywhere, no network. Entered once; never left.
#pragma once
#include "Support/Result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Sandbox {

struct Error {
    enum class Kind {
        unavailable,      // the kernel offers no Landlock (detail: what it answered)
        unreadablePath,   // a path that must stay readable cannot be opened (detail: the path)
        refused,          // the kernel refused a step of setting it up (detail: the call and its error)
    };
    Kind kind;
    std::string detail;
    std::string description() const;
};

// The system folders a drawing reads beside the catalog: shared libraries and their modules,
// fonts and the font configuration and its caches. Those that do not exist are skipped.
std::vector<std::filesystem::path> systemReadablePaths();

// Restricts this process and every child it starts for good: files and folders beneath the given
// paths can be read (a file path opens that file only), nothing can be written, made, removed or
// executed anywhere, no socket can be made, and no signal reaches a process outside the sandbox
// where the kernel can restrict it. Descriptors opened before keep what they were opened for.
// Fails when the kernel has no Landlock or refuses a step; part of the sandbox may stand by then,
// and the caller must not go on to read anything.
Result<Unit, Error> enter(const std::vector<std::filesystem::path>& readable);

// What the drawing side may use: a catalog that makes its reader spin or grow stops at these,
// however it does it. Processor time past the limit ends the process (SIGXCPU, then SIGKILL a
// second later); an allocation past the address space fails.
struct Limits {
    std::chrono::seconds processor;
    std::uint64_t addressSpaceBytes;
};
inline constexpr Limits drawingLimits{std::chrono::seconds(10), 2ULL * 1024 * 1024 * 1024};

// Applies the limits to this process and every child it starts; they cannot be raised again. The
// address space is left unlimited where AddressSanitizer's shadow (terabytes of reservations)
// runs in the process: see addressSpaceBounded().
Result<Unit, Error> limit(const Limits& limits);
bool addressSpaceBounded();

// What a child wrote on a pipe before it ended, and how it ended.
struct Collected {
    std::vector<char> bytes;  // empty when it wrote more than allowed
    int status = 0;           // as waitpid gives it
    bool tooLarge = false;
    bool overdue = false;     // still running at the deadline, and killed
};

// Reads `pipe` until `child` closes it, keeping at most `maxBytes`, then reaps the child. A child
// that has not closed its end after `wait` is killed and reaped, so the caller is never held
// longer than that.
Collected collect(int pipe, pid_t child, std::size_t maxBytes, std::chrono::milliseconds wait);

}  // namespace Sandbox
