// The one clock of a picture: the processor time its reading and drawing may take together. The
// parser asks it between opcodes, the region decoder between scan lines and rows, the renderer
// between opcodes and between the bands of a costly shape (with the time the band is expected to
// take); once it has run out it stays out, and the picture ends there as if its file did.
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
    // Whether work expected to take `seconds` of processor time would run past the deadline, or it
    // has passed: the time counts as run out then, and the work is not begun.
    bool wouldPass(double seconds) {
        if (passed()) return true;
        if (!deadline_ || !(seconds > minimumForecast)) return false;
        ranOut_ = std::chrono::duration<double>(deadline_->left()).count() < seconds;
        return ranOut_;
    }
    // Whether an earlier look found the time run out.
    bool ranOut() const { return ranOut_; }

    static constexpr std::chrono::microseconds readEvery{500};
    // Work expected to take less is begun on passed() alone.
    static constexpr double minimumForecast = 0.005;

private:
    std::optional<ProcessorTime::Deadline> deadline_;
    std::optional<std::chrono::steady_clock::time_point> lastRead_;
    bool ranOut_ = false;
};

}  // namespace QuickDraw
