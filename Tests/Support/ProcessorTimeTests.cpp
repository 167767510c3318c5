#include "Support/ProcessorTime.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Spins on this thread until it has used `amount` of processor time.
void work(ProcessorTime::Duration amount) {
    const auto end = ProcessorTime::thisThread() + amount;
    volatile std::uint64_t sink = 0;
    while (ProcessorTime::thisThread() < end) sink = sink + 1;
}

}  // namespace

TEST(ProcessorTime, DeadlineCountsThisThreadsWorkNotSleep) {
    auto deadline = ProcessorTime::Deadline::after(20ms);
    std::this_thread::sleep_for(60ms);  // waiting spends no processor time
    EXPECT_FALSE(deadline.passed());
    work(25ms);
    EXPECT_TRUE(deadline.passed());
    EXPECT_EQ(deadline.left(), 0ns);
}

TEST(ProcessorTime, BudgetAddsUpTheWorkOfEveryThreadThatTakesPart) {
    ProcessorTime::Budget budget(1s);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] {
                ProcessorTime::Meter meter(budget);
                work(30ms);
            });
        for (auto& thread : threads) thread.join();
    }
    EXPECT_GE(budget.spent(), 90ms);
    EXPECT_LT(budget.spent(), 1s);
    EXPECT_FALSE(budget.exhausted());

    ProcessorTime::Budget small(10ms);
    ProcessorTime::Meter meter(small);
    EXPECT_FALSE(meter.passed());
    work(15ms);
    EXPECT_TRUE(meter.passed());
    EXPECT_EQ(meter.left(), 0ns);
}

// A meter or a deadline of the process counts the work of threads that no meter follows (a
// library's own workers); a meter tells what it has charged in all.
TEST(ProcessorTime, TheProcessCountsEveryThreadsWork) {
    ProcessorTime::Budget budget(1s);
    ProcessorTime::Meter process(budget, ProcessorTime::Scope::process);
    auto deadline = ProcessorTime::Deadline::after(40ms, ProcessorTime::Scope::process);
    std::thread([] { work(50ms); }).join();
    EXPECT_TRUE(deadline.passed());
    const auto charged = process.charged();
    EXPECT_GE(charged, 50ms);
    EXPECT_LT(charged, 1s);
    EXPECT_EQ(budget.spent(), charged);

    ProcessorTime::Meter thread(budget);
    std::thread([] { work(30ms); }).join();
    EXPECT_LT(thread.charged(), 30ms);  // another thread's work is not this thread's
}
