// Private to the split decoding of JPEG scans: the entropy-coded bits of a file, read through a
// window of its own, with stuffed bytes taken out.
#pragma once
#include "Platform/Image/HeifBoxes.hpp"
#include "Support/Endian.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace PlatformImage::JpegSegments {

using ReadAt = HeifBoxes::ReadAt;

// The file window of one bit reader.
constexpr std::size_t windowBytes = 128u << 10;

inline bool hasByteFF(std::uint64_t word) {
    const std::uint64_t inverted = ~word;
    return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
}

// The entropy-coded bits of the file from a byte position on, with stuffed zero bytes taken out.
// Stops before any marker (or the end of the data). Positions are raw: byte offset in the file x 8
// + bit in that byte; `dataIndex` counts the bits delivered since the last seek.
class BitReader {
public:
    BitReader(const ReadAt& read, std::uint64_t end)
        : read_(read), end_(end), window_(new (std::nothrow) std::uint8_t[windowBytes]) {}

    bool usable() const { return window_ != nullptr; }

    void seek(std::uint64_t position) {
        const std::uint64_t byte = position / 8;
        if (byte >= windowStart_ && byte <= windowStart_ + have_) {
            at_ = static_cast<std::size_t>(byte - windowStart_);
        } else {
            windowStart_ = byte;
            have_ = at_ = 0;
        }
        bits_ = 0, count_ = 0, history_ = 0, loaded_ = 0, seekIndex_ = 0, stopped_ = false;
        refill();
        const int skip = static_cast<int>(position % 8);
        if (skip <= count_) consume(skip);
        else stopped_ = true, count_ = 0;
        seekIndex_ = dataIndex();
    }

    // Keeps at least 57 bits ready unless the data stops first.
    void refill() {
        while (count_ <= 56 && !stopped_) {
            if (have_ - at_ < 8) slide();
            if (have_ - at_ >= 8) {
                const std::uint64_t word = Endian::loadBE64(window_.get() + at_);
                if (!hasByteFF(word)) {
                    const int bytes = (64 - count_) >> 3;
                    const int shift = 64 - 8 * bytes;
                    bits_ |= (word >> shift) << (64 - count_ - 8 * bytes);
                    history_ = bytes == 8 ? word : (history_ << (8 * bytes)) | (word >> shift);
                    at_ += static_cast<std::size_t>(bytes);
                    loaded_ += static_cast<std::uint64_t>(bytes);
                    count_ += 8 * bytes;
                    continue;
                }
            }
            if (at_ >= have_) {
                stopped_ = true;
                break;
            }
            const std::uint8_t byte = window_[at_];
            if (byte == 0xFF) {
                if (at_ + 1 >= have_ || window_[at_ + 1] != 0) {
                    stopped_ = true;
                    break;
                }
                at_ += 2;
            } else {
                at_ += 1;
            }
            bits_ |= static_cast<std::uint64_t>(byte) << (56 - count_);
            history_ = (history_ << 8) | byte;
            ++loaded_;
            count_ += 8;
        }
    }

    int available() const { return count_; }
    std::uint64_t peek(int count) const { return bits_ >> (64 - count); }  // 1 <= count <= 32
    void consume(int count) {
        bits_ = count == 64 ? 0 : bits_ << count;
        count_ -= count;
    }
    bool stopped() const { return stopped_; }

    // The state the skimming loop keeps in registers.
    struct Hot {
        std::uint64_t bits;
        int count;
        std::size_t at;
        std::uint64_t history, loaded;
    };
    Hot hot() const { return {bits_, count_, at_, history_, loaded_}; }
    void setHot(const Hot& hot) { bits_ = hot.bits, count_ = hot.count, at_ = hot.at, history_ = hot.history, loaded_ = hot.loaded; }
    const std::uint8_t* window() const { return window_.get(); }
    std::size_t have() const { return have_; }

    // Bits delivered since the last seek.
    std::uint64_t dataIndex() const { return loaded_ * 8 - static_cast<std::uint64_t>(count_) - seekIndex_; }

    std::uint64_t position() const {
        std::uint64_t next = windowStart_ + at_;
        const int held = (count_ + 7) / 8;
        std::uint64_t history = history_;
        for (int i = 0; i < held; ++i, history >>= 8) next -= (history & 0xFF) == 0xFF ? 2 : 1;
        return next * 8 + static_cast<std::uint64_t>(held * 8 - count_);
    }

    // No position before this many bits can be at or past `limit`.
    bool before(std::uint64_t limit) const { return (windowStart_ + at_) * 8 < limit; }

    // The raw byte at `offset`, if it can be read.
    int byteAt(std::uint64_t offset) {
        std::uint8_t byte = 0;
        if (offset >= windowStart_ && offset < windowStart_ + have_) return window_[offset - windowStart_];
        return offset < end_ && read_(offset, &byte, 1) == 1 ? byte : -1;
    }

private:
    void slide() {
        const std::uint64_t loadedEnd = windowStart_ + have_;
        if (loadedEnd >= end_) return;
        std::memmove(window_.get(), window_.get() + at_, have_ - at_);
        windowStart_ += at_;
        have_ -= at_;
        at_ = 0;
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(windowBytes - have_, end_ - (windowStart_ + have_)));
        have_ += read_(windowStart_ + have_, window_.get() + have_, wanted);
    }

    const ReadAt& read_;
    std::uint64_t end_;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t windowStart_ = 0;  // file offset of window_[0]
    std::size_t have_ = 0, at_ = 0;
    std::uint64_t bits_ = 0;  // the next bits, from the top
    int count_ = 0;
    std::uint64_t history_ = 0;  // the last bytes loaded, the latest lowest
    std::uint64_t loaded_ = 0, seekIndex_ = 0;
    bool stopped_ = false;
};

}  // namespace PlatformImage::JpegSegments
