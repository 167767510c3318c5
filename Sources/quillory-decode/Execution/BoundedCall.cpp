#include "Execution/BoundedCall.hpp"

#include "Support/ProcessorTime.hpp"

#include <chrono>
#include <memory>
#include <pthread.h>
#include <semaphore>
#include <stdexcept>
#include <system_error>

namespace BoundedCall {
namespace {

struct State {
    std::function<void(std::stop_token)> work;
    std::stop_source stop;
    std::binary_semaphore done{0};
    bool finished = false;
    bool gaveUp = false;
    std::exception_ptr error;
};

// Calls that ran out of time and whose work has not ended yet; touched only under lock().
std::int64_t& abandonedCount() {
    static std::int64_t count = 0;
    return count;
}

// How often a wait looks at the processor time spent: the work may overrun its limit by this much
// on each thread it runs on.
constexpr std::chrono::milliseconds lookInterval{100};

Outcome outcomeOf(const std::exception_ptr& error) {
    if (error) return {Outcome::Kind::failed, error};
    return {Outcome::Kind::completed, nullptr};
}

void* body(void* argument) {
    // The thread holds its own reference, so the state outlives a caller that gave up.
    std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(argument));
    std::shared_ptr<State> state = *holder;
    std::exception_ptr error;
    try {
        state->work(state->stop.get_token());
    } catch (...) {
        error = std::current_exception();
    }
    state->work = nullptr;
    {
        std::lock_guard guard(lock());
        state->finished = true;
        state->error = error;
        if (state->gaveUp) --abandonedCount();
    }
    state->done.release();
    return nullptr;
}

}  // namespace

std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

std::int64_t abandoned() {
    std::lock_guard guard(lock());
    return abandonedCount();
}

Outcome run(std::optional<double> timeoutSeconds, std::function<void(std::stop_token)> work) {
    if (!timeoutSeconds) {
        try {
            work(std::stop_token{});
        } catch (...) {
            return outcomeOf(std::current_exception());
        }
        return outcomeOf(nullptr);
    }

    // The call's thread is detached, not one of a ThreadGroup: a call that runs out of time is
    // abandoned, and the caller must be able to leave while it runs on.
    auto state = std::make_shared<State>();
    state->work = std::move(work);
    auto* holder = new std::shared_ptr<State>(state);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, body, holder);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete holder;
        return outcomeOf(std::make_exception_ptr(
            std::system_error(created, std::generic_category(), "the bounded call's thread could not be made")));
    }
    pthread_setname_np(thread, threadName);

    const auto limit = std::chrono::duration_cast<ProcessorTime::Duration>(std::chrono::duration<double>(std::max(0.0, *timeoutSeconds)));
    const auto working = ProcessorTime::Deadline::after(limit, ProcessorTime::Scope::process);
    const auto waiting = std::chrono::steady_clock::now() + limit * waitingLimitFactor;
    for (;;) {
        const auto left = working.left();
        if (left <= ProcessorTime::Duration{0} || std::chrono::steady_clock::now() >= waiting) break;
        // One thread spends at most the time on the clock; the work may spread over several, so
        // the time is looked at again at least this often.
        if (state->done.try_acquire_for(std::min<ProcessorTime::Duration>(left, lookInterval))) return outcomeOf(state->error);
    }

    {
        std::lock_guard guard(lock());
        if (state->finished) return outcomeOf(state->error);
    }
    // Past the limit: the work is asked to stop and given a moment to do so. What it answers then
    // is not waited for, only its end.
    state->stop.request_stop();
    if (state->done.try_acquire_for(stoppingGrace)) return {Outcome::Kind::timedOut, nullptr};
    std::lock_guard guard(lock());
    if (!state->finished) {
        state->gaveUp = true;
        ++abandonedCount();
    }
    return {Outcome::Kind::timedOut, nullptr};
}

}  // namespace BoundedCall
