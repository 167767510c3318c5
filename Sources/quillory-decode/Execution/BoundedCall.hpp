// Runs work that can hang (text recognition) on a thread of its own and waits for it only up to a
// limit. Work that runs out of time is abandoned, never killed, and counted until it ends, so that
// callers can hold back further work while a stuck call is still running.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace BoundedCall {

struct Outcome {
    enum class Kind { completed, timedOut, failed };
    Kind kind = Kind::completed;
    std::exception_ptr error;  // what the work threw, for failed
};

// The name of every bounded-call thread, cut to the 15 characters Linux keeps.
inline constexpr const char* threadName = "quillory-decode";

// Guards abandonedCount() and the state of every call. Held only for a few reads and writes.
std::mutex& lock();

// Calls that ran out of time and whose work has not ended yet, read under the lock.
std::int64_t abandoned();

// Without a limit, runs the work on the calling thread. With one, runs it on a new thread and
// waits at most `timeoutSeconds`; the work must own everything it touches, since it may outlive the
// call. A thread that cannot be made gives a failed outcome. Never throws.
Outcome run(std::optional<double> timeoutSeconds, std::function<void()> work);

}  // namespace BoundedCall
