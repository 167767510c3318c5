// The bounded reader of the bits of a codec's headers (parameter sets, slice and sequence headers),
// most significant first, with a sticky failure: past the end every read gives 0 and ok() turns
// false.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint32_t read(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ >= bytes_.size() * 8) {
                ok_ = false;
                return 0;
            }
            value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
            ++at_;
        }
        return value;
    }
    void skip(std::size_t count) {
        if (count > bytes_.size() * 8 - std::min(at_, bytes_.size() * 8)) ok_ = false;
        at_ = std::min(at_ + count, bytes_.size() * 8);
    }
    // An Exp-Golomb number (ue(v)); more than 31 leading zeros is malformed.
    std::uint32_t golomb() {
        int zeros = 0;
        while (ok_ && read(1) == 0)
            if (++zeros > 31) ok_ = false;
        if (!ok_) return 0;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + read(zeros));
    }
    // A signed one (se(v)): 1, -1, 2, -2 … for codes 1, 2, 3, 4 …
    std::int64_t signedGolomb() {
        const std::uint32_t code = golomb();
        return code % 2 ? std::int64_t(code / 2) + 1 : -std::int64_t(code / 2);
    }
    // AV1's uvlc(): the same code, with 32 or more leading zeros meaning the largest number.
    void skipUvlc() {
        int zeros = 0;
        while (ok_ && read(1) == 0) ++zeros;
        if (zeros < 32) skip(static_cast<std::size_t>(zeros));
    }
    bool ok() const { return ok_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// The payload of an H.264 or HEVC unit without the bytes that keep start codes out of it (a 3 after
// two zeros), from its first `most` bytes at the most.
inline std::vector<std::uint8_t> unescapedPayload(std::span<const std::uint8_t> unit, std::size_t most = SIZE_MAX) {
    unit = unit.first(std::min(unit.size(), most));
    std::vector<std::uint8_t> payload;
    payload.reserve(unit.size());
    int zeros = 0;
    for (std::uint8_t byte : unit) {
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        payload.push_back(byte);
    }
    return payload;
}
