// The one clock of a picture: the processor time its reading and drawing may take together. The
// parser asks it between opcodes, the region decoder between scan lines and rows, the renderer
// between opcodes; once it has run out it stays out, and the picture ends there as if its file did.
#pragma once
#include "Support/ProcessorTime.hpp"

#include <chrono>
#include <optional>

namespace QuickDraw {

class PictureClock {
public:
    PictureClock() = default;
    explicit PictureClock(std::optional<ProcessorTime::Deadline> deadline) : deadline_(deadline) {}

    // Whether the picture's time has run out. Reading a thread's processor time is a system call,
    // dearer than the cheapest step of a loop; a thread cannot spend more processor time than
    // passes on the wall, so the processor clock is read only once the wall clock (read without a
    // call) has moved on by readEvery since it was last read. The deadline is passed by at most
    // that much more.
    bool passed() {
        if (ranOut_) return true;
        if (!deadline_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (lastRead_ && now - *lastRead_ < readEvery) return false;
        lastRead_ = now;
        ranOut_ = deadline_->passed();
        return ranOut_;
    }
    // Whether an earlier look found the time run out.
    bool ranOut() const { return ranOut_; }

    static constexpr std::chrono::microseconds readEvery{500};

private:
    std::optional<ProcessorTime::Deadline> deadline_;
    std::optional<std::chrono::steady_clock::time_point> lastRead_;
    bool ranOut_ = false;
};

}  // namespace QuickDraw
