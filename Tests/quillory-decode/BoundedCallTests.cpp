#include "Execution/BoundedCall.hpp"
#include "Support/ProcessorTime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Kind = BoundedCall::Outcome::Kind;

// Lets a test hold a bounded call's work until it chooses to release it.
struct Gate {
    std::atomic<bool> open{false};
    void wait() const {
        while (!open) std::this_thread::sleep_for(1ms);
    }
};

void waitForAbandoned(std::int64_t expected) {
    for (int i = 0; i < 2000 && BoundedCall::abandoned() != expected; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(BoundedCall::abandoned(), expected);
}

TEST(BoundedCall, CountsAbandonedWorkUntilItEnds) {
    auto first = std::make_shared<Gate>();
    auto second = std::make_shared<Gate>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BoundedCall::run(0.05, [first](std::stop_token) { first->wait(); }).kind, Kind::timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(BoundedCall::run(0.0, [second](std::stop_token) { second->wait(); }).kind, Kind::timedOut);
    EXPECT_EQ(BoundedCall::abandoned(), 2);
    first->open = true;
    waitForAbandoned(1);
    second->open = true;
    waitForAbandoned(0);
}

// The limit is the processor time the work spends, on its thread and on any it hands work to; work
// that only waits is given up after a few times its limit on the clock.
TEST(BoundedCall, TheLimitIsTheProcessorTimeTheWorkSpends) {
    const auto before = ProcessorTime::thisProcess();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(BoundedCall::run(0.3, [](std::stop_token stop) {
                  const auto spin = [stop] {
                      while (!stop.stop_requested()) {
                      }
                  };
                  std::thread helper(spin);  // the work's own helper thread spends the time too
                  spin();
                  helper.join();
              }).kind,
              Kind::timedOut);
    const auto spent = ProcessorTime::thisProcess() - before;
    // On a machine too busy to give the spinning threads 0.3 s of processor time within the waiting
    // limit, the call is given up on the clock instead; otherwise it ran until its processor time.
    if (std::chrono::steady_clock::now() - began < 300ms * BoundedCall::waitingLimitFactor) EXPECT_GE(spent, 300ms);
    EXPECT_LT(spent, 1s);
    EXPECT_EQ(BoundedCall::abandoned(), 0);

    auto gate = std::make_shared<Gate>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BoundedCall::run(0.05, [gate](std::stop_token) { gate->wait(); }).kind, Kind::timedOut);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 50ms * BoundedCall::waitingLimitFactor);
    gate->open = true;
    waitForAbandoned(0);
}

// Work past its limit is asked to stop; work that stops leaves nothing running and is not counted
// as abandoned, whether it stops at once or after a last step.
TEST(BoundedCall, WorkPastItsLimitIsAskedToStop) {
    for (auto lastStep : {0ms, 200ms}) {
        SCOPED_TRACE(lastStep.count());
        auto ended = std::make_shared<std::atomic<bool>>(false);
        const auto outcome = BoundedCall::run(0.05, [ended, lastStep](std::stop_token stop) {
            while (!stop.stop_requested()) {
            }
            std::this_thread::sleep_for(lastStep);
            *ended = true;
        });
        EXPECT_EQ(outcome.kind, Kind::timedOut);
        EXPECT_TRUE(*ended);
        EXPECT_EQ(BoundedCall::abandoned(), 0);
    }
    // Without a limit nothing asks the work to stop.
    EXPECT_EQ(BoundedCall::run(std::nullopt, [](std::stop_token stop) { EXPECT_FALSE(stop.stop_possible()); }).kind,
              Kind::completed);
}

TEST(BoundedCall, HandsBackTheWorksOwnResult) {
    EXPECT_EQ(BoundedCall::run(5.0, [](std::stop_token) {}).kind, Kind::completed);
    auto failed = BoundedCall::run(5.0, [](std::stop_token) { throw std::runtime_error("recognition failed"); });
    ASSERT_EQ(failed.kind, Kind::failed);
    try {
        std::rethrow_exception(failed.error);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "recognition failed");
    }
    EXPECT_EQ(BoundedCall::abandoned(), 0);
}

TEST(BoundedCall, RunsOnItsOwnNamedThreadOnlyWithALimit) {
    auto nameOfThread = [](std::optional<double> limit) {
        auto name = std::make_shared<std::string>();
        EXPECT_EQ(BoundedCall::run(limit, [name](std::stop_token) {
                      // The name is set just after the thread starts; give it a moment.
                      for (int i = 0; i < 100; ++i) {
                          char buffer[16] = {};
                          pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                          *name = buffer;
                          if (*name == BoundedCall::threadName) break;
                          std::this_thread::sleep_for(1ms);
                      }
                  }).kind,
                  Kind::completed);
        return *name;
    };
    EXPECT_EQ(nameOfThread(5.0), "quillory-decode");
    EXPECT_NE(nameOfThread(std::nullopt), "quillory-decode");
}

}  // namespace
