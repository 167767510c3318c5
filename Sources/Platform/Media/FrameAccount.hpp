// What a movie's decoded frames hold at once, counted buffer by buffer as each decoder really
// allocates and lets go of them, against what a grab may take of the request's memory: private to
// this folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Media {

// The memory one request may hold, and what a grab's frames may take of it: the frames the decoder
// holds (the one it draws into, its references, those it holds back to put them in order, the ones
// the road keeps) and the road's converted copies of a frame. The rest holds the process itself and
// the answer's encoding.
constexpr std::int64_t requestBytes = std::int64_t{1} << 30;
constexpr std::int64_t maxFramesBytes = std::int64_t{896} << 20;

std::string framesOf(std::int64_t width, std::int64_t height);
std::int64_t megabytesOf(std::int64_t bytes);
std::int64_t bytesOf(std::int64_t width, std::int64_t height, int bits);
// The bits a pixel of FFmpeg's pixel format takes in memory, padding included; nothing for a format
// that is not known or whose pixels are not in memory.
std::optional<int> storedBits(int format);

// The refusal of frames of which `frames`, `heldBytes` in all, would be held beside the converted
// copies: it names what holds the request's memory and the share frames may take of it.
std::string pastFramesShare(std::int64_t width, std::int64_t height, int bits, std::int64_t frames,
                            std::int64_t heldBytes, std::int64_t copiesBytes);

class FrameAccount {
public:
    // What the frames may take: the frames' share less the converted copies' bytes.
    void setCopies(std::int64_t copiesBytes);
    std::int64_t bound() const { return maxFramesBytes - copiesBytes_; }
    std::int64_t copies() const { return copiesBytes_; }

    // Whether a frame of width × height pixels at `bits`, `frameBytes` of pixels, would pass the
    // bound beside what is held; the refusal, which names the frame's size, is then kept.
    bool refuses(std::int64_t width, std::int64_t height, int bits, std::int64_t frameBytes);
    // Takes `bytes` more for such a frame when all that is held then still fits; otherwise takes
    // nothing and keeps the refusal. Safe from any thread.
    bool admit(std::int64_t width, std::int64_t height, int bits, std::int64_t frameBytes, std::int64_t bytes);
    // Takes bytes of a frame of unknown pixels, which are not refused.
    void take(std::int64_t bytes) { live_.fetch_add(bytes, std::memory_order_relaxed); }
    void release(std::int64_t bytes) { live_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::int64_t live() const { return live_.load(std::memory_order_relaxed); }
    // The bytes of the largest frame admitted or charged so far.
    std::int64_t largestFrame() const { return largest_.load(std::memory_order_relaxed); }

    void refuse(std::string text);
    std::optional<std::string> refusal() const;
    bool refused() const;

private:
    void refuseHolding(std::int64_t width, std::int64_t height, int bits, std::int64_t frameBytes, std::int64_t held);
    void noteFrame(std::int64_t frameBytes);

    std::int64_t copiesBytes_ = 0;
    std::atomic<std::int64_t> live_{0};
    std::atomic<std::int64_t> largest_{0};
    mutable std::mutex refusalLock_;
    std::optional<std::string> refusal_;
};

}  // namespace Media
