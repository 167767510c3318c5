// Work fanned out to threads: every index done once, on the caller when its own thread failed, and
// no thread left running when the caller's part fails.
#include "Support/ThreadGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(ThreadGroup, ForEachFinishesEveryIndexOnce) {
    struct Row {
        const char* name;
        int count;
        int failingOnItsThread;  // an index whose first run on a helper throws; -1 for none
        int expectedRuns;        // runs in all, the failed one included
    };
    const Row rows[] = {
        {"nothing to do", 0, -1, 0},
        {"one index, on the caller", 1, -1, 1},
        {"several", 8, -1, 8},
        {"a helper that failed is run again on the caller", 8, 3, 9},
    };
    const std::thread::id caller = std::this_thread::get_id();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::atomic<int>> finished(static_cast<std::size_t>(row.count));
        std::atomic<int> runs{0};
        std::atomic<bool> failedOnce{false};
        ThreadGroup::forEach(row.count, [&](int index) {
            ++runs;
            if (index == row.failingOnItsThread && std::this_thread::get_id() != caller && !failedOnce.exchange(true))
                throw std::bad_alloc();
            ++finished[static_cast<std::size_t>(index)];
        });
        EXPECT_EQ(runs.load(), row.expectedRuns);
        for (int index = 0; index < row.count; ++index)
            EXPECT_EQ(finished[static_cast<std::size_t>(index)].load(), 1) << "index " << index;
    }
}

TEST(ThreadGroup, ACallerFailureWaitsForTheHelpers) {
    std::atomic<int> helpersDone{0};
    EXPECT_THROW(ThreadGroup::forEach(4,
                                      [&](int index) {
                                          if (index == 0) throw std::runtime_error("band 0");
                                          std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                          ++helpersDone;
                                      }),
                 std::runtime_error);
    EXPECT_EQ(helpersDone.load(), 3);  // joined before the failure left
}

}  // namespace
