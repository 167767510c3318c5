/*
 * Holds the timing rules for handing freed memory back: quietDeadline says when a quiet spell may
 * return pages, mayReturnWhileBusy and dueWhileBusy decide during a stream, and returned() records
 * the return that the other checks consult. residentBytes reads the current resident size from
 * /proc, and giveBack trims the malloc arenas.
 */
#include "Execution/FreedMemory.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace FreedMemory {

Clock::time_point Schedule::quietDeadline(Clock::time_point now) const {
    const auto quiet = now + policy_.quietSpell;
    // Once a return has happened, the later of the two wins: a return 10 s ago with a 30 s
    // interval waits 20 s more, even after 250 ms of quiet.
    return everReturned_ ? std::max(quiet, last_ + policy_.quietInterval) : quiet;
}

bool Schedule::mayReturnWhileBusy(Clock::time_point now) const {
    return servedSince_ && (!everReturned_ || now >= last_ + policy_.busyInterval);
}

bool Schedule::dueWhileBusy(Clock::time_point now, std::size_t resident) const {
    // A resident size of 0 means it could not be read, so it never makes a return due.
    return mayReturnWhileBusy(now) && resident != 0 && resident >= residentAfter_ + policy_.heldLimit;
}

void Schedule::returned(Clock::time_point now, std::size_t resident) {
    servedSince_ = false;
    everReturned_ = true;
    last_ = now;
    residentAfter_ = resident;
}

std::size_t residentBytes() {
    // The second field of statm is the resident size in pages; the file stays open (a read at its
    // start gives the current figures).
    static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) return 0;
    char text[128];
    const ssize_t count = ::pread(statm, text, sizeof text - 1, 0);
    if (count <= 0) return 0;
    text[count] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    // Every failure above gives 0 rather than an error.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void giveBack() { ::malloc_trim(0); }

}  // namespace FreedMemory
