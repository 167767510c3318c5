// Runs work that can hang (text recognition) on a thread of its own and waits for it only up to a
// limit. Work that runs out of time is asked to stop, never killed: work that stops ends there;
// work that does not is abandoned and counted until it ends, so that callers can hold back further
// work while a stuck call is still running.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace BoundedCall {

struct Outcome {
    enum class Kind { completed, timedOut, failed };
    Kind kind = Kind::completed;
    std::exception_ptr error;  // what the work threw, for failed
};

// A call whose work waits for something that never comes spends no processor time: it is given up
// after this many times its limit on the clock, more than the busiest machine takes to give the
// work its processor time.
inline constexpr double waitingLimitFactor = 8;

// How long, on the clock, a call past its limit waits for its work to stop once asked: work that
// looks at its stop token between small steps ends well within it.
inline constexpr std::chrono::milliseconds stoppingGrace{2000};

// The name of every bounded-call thread, cut to the 15 characters Linux keeps.
inline constexpr const char* threadName = "quillory-decode";

// Guards abandonedCount() and the state of every call. Held only for a few reads and writes.
std::mutex& lock();

// Calls that ran out of time and whose work has not ended yet, read under the lock.
std::int64_t abandoned();

// Without a limit, runs the work on the calling thread. With one, runs it on a new thread and
// waits until the work has spent `timeoutSeconds` of processor time, counted over the whole
// process while the caller waits (the work's thread and any it hands work to, as the recognizer's
// parallel loops; nothing else of the service runs meanwhile), so that a call ends the same way on
// a busy machine. Work that waits instead of working is given up after `waitingLimit` on the
// clock, `waitingLimitFactor` times the limit. A call given up asks its work to stop through the
// token the work is handed, and waits up to `stoppingGrace` for it to end, so that nothing of it
// runs on into the next request; the outcome is timedOut either way, and only work still running
// then is abandoned. The work must own everything it touches, since it may outlive the call. A
// thread that cannot be made gives a failed outcome. Never throws.
Outcome run(std::optional<double> timeoutSeconds, std::function<void(std::stop_token)> work);

}  // namespace BoundedCall
