// When the service hands freed memory back: after a quiet spell, or in a stream once its resident
// size has grown well past what it was after the last return.
#include "Execution/FreedMemory.hpp"
#include "Support/LeakCheck.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using namespace std::chrono_literals;
using FreedMemory::Clock;
constexpr std::size_t MB = std::size_t{1} << 20;

TEST(FreedMemory, QuietReturnsWaitForARequestAndComeAtMostEveryThirtySeconds) {
    FreedMemory::Schedule freed(FreedMemory::Policy{.quietSpell = 250ms, .quietInterval = 30s});
    const Clock::time_point start{100s};
    EXPECT_FALSE(freed.waitsForQuiet());
    freed.served();
    ASSERT_TRUE(freed.waitsForQuiet());
    EXPECT_EQ(freed.quietDeadline(start), start + 250ms);
    freed.returned(start + 250ms, 60 * MB);
    EXPECT_FALSE(freed.waitsForQuiet());
    freed.served();
    EXPECT_EQ(freed.quietDeadline(start + 1s), start + 250ms + 30s);
    EXPECT_EQ(freed.quietDeadline(start + 40s), start + 40s + 250ms);
}

TEST(FreedMemory, StreamReturnsComeWhenTheSizeGrewByTheLimitAtMostEveryFiveSeconds) {
    struct Case {
        const char* name;
        Clock::duration sinceReturn;
        std::size_t resident;
        bool due;
    };
    const std::vector<Case> cases{
        {"grown by the limit, long enough ago", 6s, 164 * MB, true},
        {"grown by less than the limit", 6s, 163 * MB, false},
        {"grown by the limit, too soon", 4s, 300 * MB, false},
        {"smaller than after the return", 60s, 80 * MB, false},
        {"size unreadable", 60s, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreedMemory::Schedule freed(FreedMemory::Policy{.heldLimit = 64 * MB, .busyInterval = 5s});
        const Clock::time_point start{100s};
        freed.returned(start, 100 * MB);
        EXPECT_FALSE(freed.dueWhileBusy(start + c.sinceReturn, c.resident)) << "nothing served since";
        freed.served();
        EXPECT_EQ(freed.dueWhileBusy(start + c.sinceReturn, c.resident), c.due);
    }
}

TEST(FreedMemory, GivingBackLowersTheResidentSizeAfterALargeFreedBlock) {
    // A sanitizer's allocator keeps its own pools, which glibc's return does not reach.
    if (LeakCheck::inProcess()) GTEST_SKIP() << "the sanitizer's allocator is in the process";
    const std::size_t before = FreedMemory::residentBytes();
    ASSERT_GT(before, 0u);
    // Blocks below the mmap threshold stay in the arena when freed; with a small block kept after
    // each, none of them reaches the heap's top, so only a return lets their pages go.
    std::vector<void*> blocks, kept;
    for (int i = 0; i < 256; ++i) {
        auto* block = static_cast<char*>(std::malloc(100'000));
        for (std::size_t at = 0; at < 100'000; at += 4096) block[at] = 1;
        blocks.push_back(block);
        kept.push_back(std::malloc(64));
    }
    for (void* block : blocks) std::free(block);
    const std::size_t held = FreedMemory::residentBytes();
    FreedMemory::giveBack();
    EXPECT_LT(FreedMemory::residentBytes() + 16 * MB, held) << "before " << before;
    for (void* block : kept) std::free(block);
}

}  // namespace
