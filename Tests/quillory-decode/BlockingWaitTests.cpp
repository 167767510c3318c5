// Waiting on another thread for a value or the exception it threw.
#include "Execution/BlockingWait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(BlockingWait, DeliversTheValueOrTheError) {
    EXPECT_EQ(awaitBlocking([] {
                  std::this_thread::sleep_for(20ms);
                  return 42;
              }),
              42);
    EXPECT_THROW(awaitBlocking([]() -> int { throw std::out_of_range("no frame"); }), std::out_of_range);
    std::string moved = awaitBlocking([] { return std::string("track list"); });
    EXPECT_EQ(moved, "track list");
}

}  // namespace
