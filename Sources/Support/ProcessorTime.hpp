// Processor time: the one measure of every budget a request has. A request's work is timed by the
// processor time of the threads that do it, never by the clock on the wall, so that one file gets
// one answer on a quiet machine and on a busy one. Only waits on other processes (a bounded child,
// a thumbnailer) keep limits on the wall clock, where they are made.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace ProcessorTime {

using Duration = std::chrono::nanoseconds;

// The processor time the calling thread has used since it started.
Duration thisThread();

// Processor time shared by the threads that work for one request, or one part of it (the
// thumbnails of one contact sheet): each thread charges what it spent since it last looked, so the
// budget counts the work of every thread that takes part and nothing of the machine's other
// processes. Safe to share between threads.
class Budget {
public:
    explicit Budget(Duration limit) : limit_(limit) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    Duration limit() const { return limit_; }
    Duration spent() const { return Duration{spent_.load(std::memory_order_relaxed)}; }
    // What is left, never below zero.
    Duration left() const { return spent() >= limit_ ? Duration{0} : limit_ - spent(); }
    bool exhausted() const { return spent() >= limit_; }
    // Adds time spent elsewhere (a part of the work measured on its own).
    void charge(Duration spent) { spent_.fetch_add(spent.count(), std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> spent_{0};
    Duration limit_;
};

// One thread's share in a budget: made on the thread that works, it charges that thread's
// processor time to the budget each time it is asked, and what is left when it ends. Used only on
// the thread that made it.
class Meter {
public:
    explicit Meter(Budget& budget) : budget_(&budget), mark_(thisThread()) {}
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;
    ~Meter() { charge(); }

    // Charges what this thread spent since the last look; then whether the budget is spent.
    bool passed() {
        charge();
        return budget_->exhausted();
    }
    // Charges, then what is left of the budget.
    Duration left() {
        charge();
        return budget_->left();
    }

private:
    void charge() {
        const auto now = thisThread();
        budget_->charge(now - mark_);
        mark_ = now;
    }
    Budget* budget_;
    Duration mark_;
};

// A limit for work done on one thread: passed once that thread has used `limit` of processor
// time since the deadline was made. Checked only on the thread that made it; cheap enough to ask
// between any two steps of a loop.
class Deadline {
public:
    static Deadline after(Duration limit) { return Deadline(thisThread() + limit); }
    bool passed() const { return thisThread() >= end_; }
    // What is left, never below zero.
    Duration left() const {
        const auto now = thisThread();
        return now >= end_ ? Duration{0} : end_ - now;
    }

private:
    explicit Deadline(Duration end) : end_(end) {}
    Duration end_;
};

}  // namespace ProcessorTime
