// What a movie's decoded frames and their converted copies hold at once, counted buffer by buffer
// as each decoder really allocates and lets go of them, against what a grab may take of the
// request's memory: private to this folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Media {

// The memory one request may hold, and what a grab's frames may take of it: the frames the decoder
// holds (the one it draws into, its references, those it holds back to put them in order, the ones
// the road keeps) and the road's converted copies of frames. The rest holds the process itself and
// the answer's encoding.
constexpr std::int64_t requestBytes = std::int64_t{1} << 30;
constexpr std::int64_t maxFramesBytes = std::int64_t{896} << 20;

std::string framesOf(std::int64_t width, std::int64_t height);
std::int64_t megabytesOf(std::int64_t bytes);
std::int64_t bytesOf(std::int64_t width, std::int64_t height, int bits);
// The bits a pixel of FFmpeg's pixel format takes in memory, padding included; nothing for a format
// that is not known or whose pixels are not in memory.
std::optional<int> storedBits(int format);

// The refusal of frames of which `frames`, `heldBytes` in all, would be held beside `copiesBytes`
// of converted copies: it names what holds the request's memory and the share frames may take.
std::string pastFramesShare(std::int64_t width, std::int64_t height, int bits, std::int64_t frames,
                            std::int64_t heldBytes, std::int64_t copiesBytes);

// One frame's size, as its refusal names it: width × height pixels at `bits`, and `bytes` of the
// decoder's for each frame (pixels, padding and tables).
struct FrameSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    int bits = 0;
    std::int64_t bytes = 0;
};

class FrameAccount {
public:
    // Whether one more frame of this size would pass the share beside what is held; the refusal,
    // which names the frame's size, is then kept.
    bool refuses(const FrameSize& frame);
    // Takes `bytes` more of a decoder's buffers for a frame of this size when all that is held then
    // still fits; otherwise takes nothing and keeps the refusal. Safe from any thread.
    bool admit(const FrameSize& frame, std::int64_t bytes);
    // Takes bytes of a frame of unknown pixels, which are not refused.
    void take(std::int64_t bytes) { frames_.fetch_add(bytes, std::memory_order_relaxed); }
    void release(std::int64_t bytes) { frames_.fetch_sub(bytes, std::memory_order_relaxed); }

    // Storage of `bytes` for a converted copy of a frame of this size, counted until the last
    // picture over it lets go of it; nothing, with the refusal kept, when it would pass the share.
    // The account must be owned by a shared pointer, which the storage keeps.
    std::shared_ptr<std::vector<std::uint8_t>> copyStorage(const FrameSize& frame, std::size_t bytes);
    // Takes bytes of a converted copy's working storage until they are given back; false, with the
    // refusal kept, when they would pass the share.
    bool admitCopy(const FrameSize& frame, std::int64_t bytes);
    void releaseCopy(std::int64_t bytes) { copies_.fetch_sub(bytes, std::memory_order_relaxed); }

    // Memory a decoder keeps for reuse stays counted as held; when a frame or a copy would not fit
    // beside what is held, `spare` is asked to let go of what it keeps (releasing its bytes here),
    // and answers whether it let go of anything. Called on the thread that asks for the room; set
    // and cleared on the reading thread, while no frame or copy is asked for.
    void keepSpare(std::function<bool()> spare) { spare_ = std::move(spare); }

    // The bytes of the largest frame admitted so far.
    std::int64_t largestFrame() const { return largest_.load(std::memory_order_relaxed); }

    void refuse(std::string text);
    std::optional<std::string> refusal() const;
    bool refused() const;

    // The weak self of the shared pointer that owns the account, which copies' storage keeps.
    std::weak_ptr<FrameAccount> self;

private:
    void refuseHolding(const FrameSize& frame, std::int64_t frames, std::int64_t copies);
    // Whether letting go of spare memory freed anything.
    bool reclaimed() { return spare_ && spare_(); }

    std::atomic<std::int64_t> frames_{0};
    std::atomic<std::int64_t> copies_{0};
    std::atomic<std::int64_t> largest_{0};
    std::function<bool()> spare_;
    mutable std::mutex refusalLock_;
    std::optional<std::string> refusal_;
};

}  // namespace Media
