#include "H264Headers.hpp"

#include "Support/BitReader.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Media {

namespace {

enum UnitType : int { nonIdrSlice = 1, idrSlice = 5, sequenceSet = 7, pictureSet = 8 };

// The profiles whose sequence sets state their chroma format, bit depths and scaling lists.
bool statesChromaFormat(std::uint32_t profile) {
    constexpr std::uint32_t profiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(profiles), std::end(profiles), profile) != std::end(profiles);
}

void skipScalingList(BitReader& bits, int size) {
    std::int64_t last = 8, next = 8;
    for (int j = 0; j < size && bits.ok(); ++j) {
        if (next != 0) next = ((last + bits.signedGolomb()) % 256 + 256) % 256;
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
    if (type != sequenceSet && type != pictureSet) return;
    const std::vector<std::uint8_t> payload = unescapedPayload(unit.subspan(1));
    BitReader bits(payload);
    if (type == sequenceSet) {
        const std::uint32_t profile = bits.read(8);
        bits.read(16);  // constraints and level
        const std::uint32_t id = bits.golomb();
        bool separatePlanes = false;
        if (statesChromaFormat(profile)) {
            const std::uint32_t chroma = bits.golomb();
            if (chroma == 3) separatePlanes = bits.read(1);
            bits.golomb();  // bit depths
            bits.golomb();
            bits.read(1);
            if (bits.read(1)) {
                for (int list = 0; list < (chroma != 3 ? 8 : 12) && bits.ok(); ++list)
                    if (bits.read(1)) skipScalingList(bits, list < 6 ? 16 : 64);
            }
        }
        // log2_max_frame_num_minus4: 0 to 12.
        const std::uint32_t frameNumberBits = bits.golomb();
        if (!bits.ok() || id >= sequences_.size() || frameNumberBits > 12) return;
        sequences_[id] = Sequence{true, int(frameNumberBits) + 4, separatePlanes};
    } else if (type == pictureSet) {
        const std::uint32_t id = bits.golomb();
        const std::uint32_t sequence = bits.golomb();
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
        // The header as far as the frame number lies within its first few dozen bytes.
        constexpr std::size_t headerBytes = 64;
        const std::vector<std::uint8_t> payload = unescapedPayload(unit.subspan(1), headerBytes);
        BitReader bits(payload);
        bits.golomb();  // the first macroblock
        const std::uint32_t sliceType = bits.golomb();
        const std::uint32_t picture = bits.golomb();
        if (!bits.ok() || picture >= pictures_.size() || pictures_[picture] < 0) return false;
        const Sequence& sequence = sequences_[std::size_t(pictures_[picture])];
        if (!sequence.known) return false;
        if (sequence.separatePlanes) bits.read(2);
        const std::uint32_t frameNumber = bits.read(sequence.frameNumberBits);
        // Slice types 2 and 4 are I and SI; 5 to 9 the same, said of every slice of the picture.
        if (bits.ok()) slice = Slice{type == idrSlice, sliceType % 5 == 2 || sliceType % 5 == 4, frameNumber};
        return false;
    });
    return slice;
}

}  // namespace Media
