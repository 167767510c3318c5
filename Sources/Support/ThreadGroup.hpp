// Threads started for one piece of work, joined when the group ends however it ends, so that an
// error on the starting thread never leaves a running thread behind (which would end the process).
#pragma once
#include <thread>
#include <utility>
#include <vector>

class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join(); }

    // Runs `work` on a thread of its own. False when no thread (or no memory for one) can be had:
    // the caller then does the work itself. Whatever `work` throws stays on its thread; work that
    // can fail records that for the caller to see after `join`.
    template <class Work>
    bool start(Work work) noexcept {
        try {
            threads_.emplace_back([work = std::move(work)]() mutable {
                try {
                    work();
                } catch (...) {
                }
            });
            return true;
        } catch (...) {
            return false;
        }
    }

    void join() noexcept {
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};
