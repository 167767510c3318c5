// Threads started for one piece of work, joined when the group ends however it ends, so that an
// error on the starting thread never leaves a running thread behind (which would end the process).
// This is how work is fanned out to threads here. Threads that live as long as the service (a
// timer, a watcher, the worker starter) and bounded calls, which may be abandoned, are started
// where they are used, each with the reason it is not one of these.
#pragma once
#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join(); }

    // The processors work may be spread over; at least 1.
    static unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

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

    // Runs work(0) to work(count - 1) side by side: 0 on the calling thread, the others on
    // threads of their own. One that no thread could be had for, or that did not get to its end on
    // its thread (memory running out), is run again on the calling thread once the others are
    // done, where a failure reaches the caller. Each index writes only what is its own.
    template <class Work>
    static void forEach(int count, const Work& work) {
        if (count <= 1) {
            if (count == 1) work(0);
            return;
        }
        // Each flag is written by its own index's thread only, and read after the join.
        std::vector<char> unfinished(static_cast<std::size_t>(count), 1);
        const auto run = [&](int index) {
            work(index);
            unfinished[static_cast<std::size_t>(index)] = 0;
        };
        {
            ThreadGroup workers;  // joined before anything the calling thread meets leaves here
            for (int index = 1; index < count; ++index)
                if (!workers.start([&run, index] { run(index); })) break;  // no thread to be had
            run(0);
        }
        for (int index = 1; index < count; ++index)
            if (unfinished[static_cast<std::size_t>(index)]) run(index);
    }

private:
    std::vector<std::thread> threads_;
};
