/*
 * Counts a grab's decoded frames and converted copies against maxFramesBytes, and words the
 * refusal when they would not fit. Frames go through refuses and admit, copies through admitCopy
 * and copyStorage. Each tests the sum of both counters. When the sum is too large, it asks the
 * spare hook to free memory and retries, and it keeps a refusal only when nothing more is freed.
 * Only the first refusal is kept.
 */
#include "FrameAccount.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <new>

namespace Media {

std::string framesOf(std::int64_t width, std::int64_t height) {
    return "the frames of " + std::to_string(width) + " × " + std::to_string(height) + " pixels";
}

// Rounds up: 1 byte is 1 MB, and 1 MB plus 1 byte is 2.
std::int64_t megabytesOf(std::int64_t bytes) { return (bytes + (std::int64_t{1} << 20) - 1) >> 20; }

std::string pastFramesShare(std::int64_t width, std::int64_t height, int bits, std::int64_t frames,
                            std::int64_t heldBytes, std::int64_t copiesBytes) {
    const std::string held = frames <= 1 ? "one takes " + std::to_string(megabytesOf(heldBytes)) + " MB"
                                         : "the decoder would hold " + std::to_string(frames) + " of them, " +
                                               std::to_string(megabytesOf(heldBytes)) + " MB";
    // The converted copies are named only when they tip the frames over, so that frames too large
    // for any road are refused in the same words on every road.
    const std::string copies = heldBytes > maxFramesBytes
                                   ? std::string(",")
                                   : ", which with " + std::to_string(megabytesOf(copiesBytes)) + " MB of converted copies is";
    return framesOf(width, height) + " at " + std::to_string(bits) + " bits are too large: " + held + copies +
           " more than the " + std::to_string(maxFramesBytes >> 20) + " MB of a request's " +
           std::to_string(requestBytes >> 20) + " MB that its frames may take";
}

// Rounds bits up to whole bytes: 3 × 1 pixels at 12 bits are 36 bits, 5 bytes.
std::int64_t bytesOf(std::int64_t width, std::int64_t height, int bits) { return (width * height * bits + 7) / 8; }

std::optional<int> storedBits(int format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(AVPixelFormat(format));
    // Hardware formats hold no pixels in memory, so they have no stored size.
    if (!descriptor || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL)) return std::nullopt;
    const int bits = av_get_padded_bits_per_pixel(descriptor);
    if (bits <= 0) return std::nullopt;
    return bits;
}

void FrameAccount::refuseHolding(const FrameSize& frame, std::int64_t frames, std::int64_t copies) {
    // The frames held, counted in frames of this size: buffers of other sizes, and the rows and
    // planes a decoder pads, make the count a rounding of the bytes.
    const std::int64_t count = frame.bytes > 0 ? std::max<std::int64_t>(1, (frames + frame.bytes / 2) / frame.bytes) : 1;
    refuse(pastFramesShare(frame.width, frame.height, frame.bits, count, frames, copies));
}

bool FrameAccount::refuses(const FrameSize& frame) {
    for (;;) {
        const std::int64_t frames = frames_.load(std::memory_order_relaxed) + frame.bytes;
        const std::int64_t copies = copies_.load(std::memory_order_relaxed);
        if (frames + copies <= maxFramesBytes) return false;
        // reclaimed is true only when the spare hook freed something, so the loop ends once
        // nothing more is freed; this only tests and takes nothing.
        if (reclaimed()) continue;
        refuseHolding(frame, frames, copies);
        return true;
    }
}

bool FrameAccount::admit(const FrameSize& frame, std::int64_t bytes) {
    std::int64_t largest = largest_.load(std::memory_order_relaxed);
    // The largest is raised before the fit is checked, so a refused frame's size is kept too; a
    // failed weak exchange reloads largest and tries again.
    while (frame.bytes > largest && !largest_.compare_exchange_weak(largest, frame.bytes, std::memory_order_relaxed)) {
    }
    std::int64_t frames = frames_.load(std::memory_order_relaxed);
    for (;;) {
        const std::int64_t copies = copies_.load(std::memory_order_relaxed);
        // Frames and copies share one limit, so copies are reloaded on every turn.
        if (frames + bytes + copies > maxFramesBytes) {
            if (!reclaimed()) {
                refuseHolding(frame, frames + bytes, copies);
                return false;
            }
            frames = frames_.load(std::memory_order_relaxed);
            continue;
        }
        // A failed exchange loads the current count into frames, and the sum is tested again
        // before adding.
        if (frames_.compare_exchange_weak(frames, frames + bytes, std::memory_order_relaxed)) return true;
    }
}

bool FrameAccount::admitCopy(const FrameSize& frame, std::int64_t bytes) {
    std::int64_t copies = copies_.load(std::memory_order_relaxed);
    for (;;) {
        const std::int64_t frames = frames_.load(std::memory_order_relaxed);
        if (frames + copies + bytes > maxFramesBytes) {
            if (!reclaimed()) {
                refuseHolding(frame, frames, copies + bytes);
                return false;
            }
            copies = copies_.load(std::memory_order_relaxed);
            continue;
        }
        if (copies_.compare_exchange_weak(copies, copies + bytes, std::memory_order_relaxed)) return true;
    }
}

std::shared_ptr<std::vector<std::uint8_t>> FrameAccount::copyStorage(const FrameSize& frame, std::size_t bytes) {
    std::shared_ptr<FrameAccount> owner = self.lock();
    // Without an owning shared pointer the storage could not keep the account, so nothing is
    // given; the bytes are counted before allocating and given back below if the allocation fails.
    if (!owner || !admitCopy(frame, std::int64_t(bytes))) return nullptr;
    auto* storage = new (std::nothrow) std::vector<std::uint8_t>();
    if (storage) {
        try {
            storage->resize(bytes);
        } catch (const std::bad_alloc&) {
            delete storage;
            storage = nullptr;
        }
    }
    if (!storage) {
        releaseCopy(std::int64_t(bytes));
        return nullptr;
    }
    // The deleter's owner pointer keeps the account alive until the storage is freed, and it then
    // gives the bytes back.
    return std::shared_ptr<std::vector<std::uint8_t>>(storage, [owner, bytes](std::vector<std::uint8_t>* kept) {
        delete kept;
        owner->releaseCopy(std::int64_t(bytes));
    });
}

void FrameAccount::refuse(std::string text) {
    std::lock_guard lock(refusalLock_);
    // Later refusals are dropped, so the message names what first passed the share.
    if (!refusal_) refusal_ = std::move(text);
}

std::optional<std::string> FrameAccount::refusal() const {
    std::lock_guard lock(refusalLock_);
    return refusal_;
}

bool FrameAccount::refused() const {
    std::lock_guard lock(refusalLock_);
    return refusal_.has_value();
}

}  // namespace Media
