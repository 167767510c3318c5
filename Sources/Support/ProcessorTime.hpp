// Processor time: the one measure of every budget a request has. A request's work is timed by the
// processor time of the threads that do it, never by the clock on the wall, so that one file gets
// one answer on a quiet machine and on a busy one. Only waits on other processes (a bounded child,
// a thumbnailer) keep limits on the wall clock, where they are made.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ProcessorTime {

using Duration = std::chrono::nanoseconds;

// The processor time the calling thread has used since it started.
Duration thisThread();

// The processor time every thread of this process has used since it started: the measure of work
// done for a request by threads that are not ours to meter (a library's own workers: vips' pool,
// a recognizer's parallel loops), taken while nothing else of the process works (the service
// answers one request at a time, and a recognition given up is stopped).
Duration thisProcess();

// Whose processor time a meter or a deadline counts: the thread that made it, or the whole process
// (see thisProcess).
enum class Scope { thread, process };

inline Duration now(Scope scope) { return scope == Scope::thread ? thisThread() : thisProcess(); }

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
// the thread that made it. A meter of the process charges every thread's time instead, for work
// handed to threads that are not ours; no other meter of the budget may run beside it, or their
// time would be charged twice.
class Meter {
public:
    explicit Meter(Budget& budget, Scope scope = Scope::thread) : budget_(&budget), scope_(scope), mark_(now(scope)) {}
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
    // Charges, then what this meter has charged in all.
    Duration charged() {
        charge();
        return charged_;
    }

private:
    void charge() {
        const auto time = now(scope_);
        budget_->charge(time - mark_);
        charged_ += time - mark_;
        mark_ = time;
    }
    Budget* budget_;
    Scope scope_;
    Duration mark_;
    Duration charged_{0};
};

// A limit for work done on one thread: passed once that thread has used `limit` of processor
// time since the deadline was made. Checked only on the thread that made it; cheap enough to ask
// between any two steps of a loop.
class Deadline {
public:
    static Deadline after(Duration limit, Scope scope = Scope::thread) { return Deadline(now(scope) + limit, scope); }
    bool passed() const { return now(scope_) >= end_; }
    // What is left, never below zero.
    Duration left() const {
        const auto time = now(scope_);
        return time >= end_ ? Duration{0} : end_ - time;
    }

private:
    Deadline(Duration end, Scope scope) : end_(end), scope_(scope) {}
    Duration end_;
    Scope scope_;
};

}  // namespace ProcessorTime
