#include "H264Headers.hpp"

#include <algorithm>
#include <cstddef>

namespace Media {

namespace {

enum UnitType : int { nonIdrSlice = 1, idrSlice = 5, sequenceSet = 7, pictureSet = 8 };

// The bits of a unit's payload, with the bytes that keep start codes out of it (a 3 after two
// zeros) passed over; sticky: once a read runs past the end, every read answers 0 and ok() is false.
class Bits {
public:
    explicit Bits(std::span<const std::uint8_t> payload) : bytes_(payload) {}

    bool ok() const { return !failed_; }

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return failed_ ? 0 : value;
    }

    // An unsigned Exp-Golomb number; past 32 bits, a failure.
    std::uint32_t exponential() {
        int zeros = 0;
        while (!failed_ && bit() == 0)
            if (++zeros > 31) failed_ = true;
        if (failed_) return 0;
        const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
        if (value > UINT32_MAX) failed_ = true;
        return failed_ ? 0 : std::uint32_t(value);
    }

    std::int64_t signedExponential() {
        const std::uint32_t code = exponential();
        return code % 2 ? std::int64_t(code / 2) + 1 : -std::int64_t(code / 2);
    }

private:
    int bit() {
        if (failed_) return 0;
        if (left_ == 0) {
            if (zeros_ >= 2 && next_ < bytes_.size() && bytes_[next_] == 3) {
                ++next_;
                zeros_ = 0;
            }
            if (next_ >= bytes_.size()) {
                failed_ = true;
                return 0;
            }
            current_ = bytes_[next_++];
            zeros_ = current_ == 0 ? zeros_ + 1 : 0;
            left_ = 8;
        }
        --left_;
        return (current_ >> left_) & 1;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t next_ = 0;
    std::uint8_t current_ = 0;
    int left_ = 0;
    int zeros_ = 0;
    bool failed_ = false;
};

// The profiles whose sequence sets state their chroma format, bit depths and scaling lists.
bool statesChromaFormat(std::uint32_t profile) {
    constexpr std::uint32_t profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(profiles), std::end(profiles), profile) != std::end(profiles);
}

void skipScalingList(Bits& bits, int size) {
    std::int64_t last = 8, next = 8;
    for (int j = 0; j < size && bits.ok(); ++j) {
        if (next != 0) next = ((last + bits.signedExponential()) % 256 + 256) % 256;
        if (next != 0) last = next;
    }
}

// Calls `each` with every unit of a packet: behind a length of `lengthBytes` bytes, or behind a
// start code where that is 0; a length past the packet's end ends the walk.
template <class Each>
void eachUnit(std::span<const std::uint8_t> packet, int lengthBytes, Each each) {
    if (lengthBytes > 0) {
        std::size_t at = 0;
        while (packet.size() - at >= std::size_t(lengthBytes)) {
            std::size_t length = 0;
            for (int i = 0; i < lengthBytes; ++i) length = (length << 8) | packet[at + i];
            at += std::size_t(lengthBytes);
            if (length > packet.size() - at) return;
            if (!each(packet.subspan(at, length))) return;
            at += length;
        }
        return;
    }
    // Each unit runs from after a start code to the next one (its trailing zeros do no harm).
    constexpr std::size_t none = SIZE_MAX;
    std::size_t start = none;
    for (std::size_t i = 0; i + 2 < packet.size(); ++i) {
        if (packet[i] != 0 || packet[i + 1] != 0 || packet[i + 2] != 1) continue;
        if (start != none && !each(packet.subspan(start, i - start))) return;
        start = i + 3;
        i += 2;
    }
    if (start != none && start < packet.size()) each(packet.subspan(start));
}

}  // namespace

H264Headers::H264Headers(std::span<const std::uint8_t> extradata) {
    pictures_.fill(-1);
    if (extradata.size() < 7 || extradata[0] != 1) {
        eachUnit(extradata, 0, [&](std::span<const std::uint8_t> unit) {
            take(unit);
            return true;
        });
        return;
    }
    // The configuration record: the units' length size, then sequence and picture sets, each
    // behind a length of two bytes.
    lengthBytes_ = (extradata[4] & 3) + 1;
    std::size_t at = 5;
    for (int list = 0; list < 2; ++list) {
        if (at >= extradata.size()) return;
        const int count = list == 0 ? extradata[at] & 31 : extradata[at];
        ++at;
        for (int i = 0; i < count; ++i) {
            if (extradata.size() - at < 2) return;
            const std::size_t length = std::size_t(extradata[at]) << 8 | extradata[at + 1];
            at += 2;
            if (length > extradata.size() - at) return;
            take(extradata.subspan(at, length));
            at += length;
        }
    }
}

void H264Headers::take(std::span<const std::uint8_t> unit) {
    if (unit.empty()) return;
    const int type = unit[0] & 31;
    Bits bits(unit.subspan(1));
    if (type == sequenceSet) {
        const std::uint32_t profile = bits.bits(8);
        bits.bits(16);  // constraints and level
        const std::uint32_t id = bits.exponential();
        bool separatePlanes = false;
        if (statesChromaFormat(profile)) {
            const std::uint32_t chroma = bits.exponential();
            if (chroma == 3) separatePlanes = bits.bits(1);
            bits.exponential();  // bit depths
            bits.exponential();
            bits.bits(1);
            if (bits.bits(1)) {
                for (int list = 0; list < (chroma != 3 ? 8 : 12) && bits.ok(); ++list)
                    if (bits.bits(1)) skipScalingList(bits, list < 6 ? 16 : 64);
            }
        }
        const std::uint32_t frameNumberBits = bits.exponential() + 4;
        if (!bits.ok() || id >= sequences_.size() || frameNumberBits > 16) return;
        sequences_[id] = Sequence{true, int(frameNumberBits), separatePlanes};
    } else if (type == pictureSet) {
        const std::uint32_t id = bits.exponential();
        const std::uint32_t sequence = bits.exponential();
        if (!bits.ok() || id >= pictures_.size() || sequence >= sequences_.size()) return;
        pictures_[id] = std::int8_t(sequence);
    }
}

std::optional<H264Headers::Slice> H264Headers::firstSlice(std::span<const std::uint8_t> packet) {
    std::optional<Slice> slice;
    eachUnit(packet, lengthBytes_, [&](std::span<const std::uint8_t> unit) {
        if (unit.empty()) return true;
        const int type = unit[0] & 31;
        if (type != nonIdrSlice && type != idrSlice) {
            take(unit);
            return true;
        }
        Bits bits(unit.subspan(1));
        bits.exponential();  // the first macroblock
        const std::uint32_t sliceType = bits.exponential();
        const std::uint32_t picture = bits.exponential();
        if (!bits.ok() || picture >= pictures_.size() || pictures_[picture] < 0) return false;
        const Sequence& sequence = sequences_[std::size_t(pictures_[picture])];
        if (!sequence.known) return false;
        if (sequence.separatePlanes) bits.bits(2);
        const std::uint32_t frameNumber = bits.bits(sequence.frameNumberBits);
        // Slice types 2 and 4 are I and SI; 5 to 9 the same, said of every slice of the picture.
        if (bits.ok()) slice = Slice{type == idrSlice, sliceType % 5 == 2 || sliceType % 5 == 4, frameNumber};
        return false;
    });
    return slice;
}

}  // namespace Media
