#include "Support/ProcessorTime.hpp"

#include <ctime>

namespace ProcessorTime {

namespace {

Duration clockTime(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

}  // namespace

// Every thread and every process has these clocks on Linux; they cannot fail for the caller's own.
Duration thisThread() { return clockTime(CLOCK_THREAD_CPUTIME_ID); }

Duration thisProcess() { return clockTime(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace ProcessorTime
