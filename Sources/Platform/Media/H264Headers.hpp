// What an H.264 packet's first slice says of its frame, read from its header as far as the frame
// number with the stream's parameter sets: private to this folder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace Media {

class H264Headers {
public:
    // The parameter sets of the stream's extradata: an MP4's configuration record, whose packets'
    // units are prefixed by their lengths, or units behind start codes, as the packets are then.
    explicit H264Headers(std::span<const std::uint8_t> extradata);

    struct Slice {
        bool idr = false;    // an IDR frame's
        bool intra = false;  // I or SI: refers to no other frame
        std::uint32_t frameNumber = 0;
    };
    // Takes the parameter sets the packet carries, then reads its first slice's header; nothing
    // when it holds no slice, or one whose header is cut short or names parameter sets not met.
    std::optional<Slice> firstSlice(std::span<const std::uint8_t> packet);

private:
    void take(std::span<const std::uint8_t> unit);

    // The bytes of each unit's length in the packets; 0 for start codes.
    int lengthBytes_ = 0;
    struct Sequence {
        bool known = false;
        int frameNumberBits = 0;
        bool separatePlanes = false;  // 4:4:4 coded as three pictures: a slice names its plane
    };
    std::array<Sequence, 32> sequences_{};
    // The sequence each picture parameter set refers to; -1 for a set not met.
    std::array<std::int8_t, 256> pictures_{};
};

}  // namespace Media
