#include "FrameAccount.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>

namespace Media {

std::string framesOf(std::int64_t width, std::int64_t height) {
    return "the frames of " + std::to_string(width) + " × " + std::to_string(height) + " pixels";
}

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

std::int64_t bytesOf(std::int64_t width, std::int64_t height, int bits) { return (width * height * bits + 7) / 8; }

std::optional<int> storedBits(int format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(AVPixelFormat(format));
    if (!descriptor || (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL)) return std::nullopt;
    const int bits = av_get_padded_bits_per_pixel(descriptor);
    if (bits <= 0) return std::nullopt;
    return bits;
}

void FrameAccount::setCopies(std::int64_t copiesBytes) { copiesBytes_ = std::max<std::int64_t>(copiesBytes, 0); }

void FrameAccount::noteFrame(std::int64_t frameBytes) {
    std::int64_t largest = largest_.load(std::memory_order_relaxed);
    while (frameBytes > largest && !largest_.compare_exchange_weak(largest, frameBytes, std::memory_order_relaxed)) {
    }
}

void FrameAccount::refuseHolding(std::int64_t width, std::int64_t height, int bits, std::int64_t frameBytes,
                                 std::int64_t held) {
    // The frames held, counted in frames of this size: the buffers of other sizes, and the rows
    // and planes a decoder pads, make the count a rounding of the bytes, never less than one.
    const std::int64_t frames = frameBytes > 0 ? std::max<std::int64_t>(1, (held + frameBytes / 2) / frameBytes) : 1;
    refuse(pastFramesShare(width, height, bits, frames, held, copiesBytes_));
}

bool FrameAccount::admit(std::int64_t width, std::int64_t height, int bits, std::int64_t frameBytes,
                         std::int64_t bytes) {
    noteFrame(frameBytes);
    std::int64_t live = live_.load(std::memory_order_relaxed);
    do {
        if (live + bytes > bound()) {
            refuseHolding(width, height, bits, frameBytes, live + bytes);
            return false;
        }
    } while (!live_.compare_exchange_weak(live, live + bytes, std::memory_order_relaxed));
    return true;
}

bool FrameAccount::refuses(std::int64_t width, std::int64_t height, int bits, std::int64_t frameBytes) {
    const std::int64_t held = live() + frameBytes;
    if (held <= bound()) return false;
    refuseHolding(width, height, bits, frameBytes, held);
    return true;
}

void FrameAccount::refuse(std::string text) {
    std::lock_guard lock(refusalLock_);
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
