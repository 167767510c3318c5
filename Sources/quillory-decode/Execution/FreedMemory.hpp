// When quillory-decode hands the memory its requests freed back to the system.
//
// What a request frees stays in glibc's arenas as resident pages wherever longer-lived blocks sit
// above it, so between requests the service would hold some of the peaks it has served, more or
// less by chance. Handing the free pages back after every answer keeps it flat, but in a stream of
// requests the next ones then fault their working memory in afresh (a fifth to two fifths fewer
// answers in the same time). So the pages go back:
// - once the input has been quiet for a quarter of a second, at most once in thirty seconds (a host
//   that pauses between requests pays now and then, not after each pause; a service left waiting
//   has given them back within thirty seconds);
// - while requests stream, when the resident size stands 64 MB or more above what it was after the
//   last return, at most once in five seconds: a large picture's freed working memory is not kept
//   for the small ones that follow, and a stream of large pictures pays for at most one fresh start
//   in five seconds.
#pragma once
#include <chrono>
#include <cstddef>

namespace FreedMemory {

using Clock = std::chrono::steady_clock;

struct Policy {
    Clock::duration quietSpell = std::chrono::milliseconds(250);
    Clock::duration quietInterval = std::chrono::seconds(30);
    std::size_t heldLimit = std::size_t{64} << 20;
    Clock::duration busyInterval = std::chrono::seconds(5);
};

class Schedule {
public:
    explicit Schedule(Policy policy = {}) : policy_(policy) {}

    // Requests were answered since the last return.
    void served() { servedSince_ = true; }

    // Whether there is anything to give back once the input is quiet (a request since the last
    // return), and until when the service waits for input before it does.
    bool waitsForQuiet() const { return servedSince_; }
    Clock::time_point quietDeadline(Clock::time_point now) const;

    // Whether, after a request answered in a stream, the resident size is worth a look (the last
    // return is long enough ago), and whether at that size the pages go back now.
    bool mayReturnWhileBusy(Clock::time_point now) const;
    bool dueWhileBusy(Clock::time_point now, std::size_t resident) const;

    // The pages were handed back; `resident` is the size after it.
    void returned(Clock::time_point now, std::size_t resident);

private:
    Policy policy_;
    bool servedSince_ = false;
    bool everReturned_ = false;
    Clock::time_point last_{};
    std::size_t residentAfter_ = 0;
};

// This process's resident size in bytes, or 0 when it cannot be read.
std::size_t residentBytes();

// Hands the arenas' free pages back to the system.
void giveBack();

}  // namespace FreedMemory
