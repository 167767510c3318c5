#include "Support/ProcessorTime.hpp"

#include <ctime>

namespace ProcessorTime {

Duration thisThread() {
    timespec now{};
    // Every thread has this clock on Linux; it cannot fail for the calling thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

}  // namespace ProcessorTime
