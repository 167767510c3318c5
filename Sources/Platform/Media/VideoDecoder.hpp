// Single compressed video frames decoded to 24-bit RGB (DV and H.263 data inside still pictures), and
// planar YUV 4:2:0 pictures converted to RGB: stands in for the platform's video decompression
// session and its pixel-buffer conversion.
//
// The decoder reads untrusted bytes: it decodes one frame on the caller's thread, with no threads of
// its own, and refuses a frame larger than maxFramePixels before converting it.
#pragma once
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Media {

// A failed platform call: the call that failed and the status it returned.
struct CallError {
    std::string call;
    int status = 0;
    std::string message;  // the library's text for the status
    // As a platform error prints: Error Domain=avcodec_open2 Code=-22 "Invalid argument"
    std::string description() const;
};

// No decoded frame may hold more pixels than this (a DVCPRO HD frame has 2,073,600).
constexpr std::int64_t maxFramePixels = std::int64_t{1} << 24;

// What one frame is: the codec by its four-character code, and the size the picture states.
struct FrameFormat {
    enum class Codec { dv, h263 };
    Codec codec = Codec::dv;
    int width = 0;
    int height = 0;
};

// A frame as rows of red, green and blue bytes, top row first.
struct RGBFrame {
    int width = 0;
    int height = 0;
    std::size_t rowBytes = 0;
    std::vector<std::uint8_t> pixels;  // rowBytes × height bytes
};

// The format of frames of `codecType` ("dvc ", "dvcp", "dvpp", "dv5n", "dv5p", the "dvh" family, or
// "h263"). Fails as avcodec_find_decoder for any other code, as its decoder is not known here.
Result<FrameFormat, CallError> makeFormatDescription(std::uint32_t codecType, int width, int height);

// Decodes `data` as one frame. A frame that the decoder accepts without giving a picture yields an
// empty RGBFrame (rowBytes 0, no pixels). Fails with the call that refused the data or the picture.
Result<RGBFrame, CallError> decodeFrame(const FrameFormat& format, std::span<const std::uint8_t> data);

// A planar YUV 4:2:0 picture (video range, standard-definition colours) as RGB; the chroma planes hold
// ⌊width / 2⌋ × ⌊height / 2⌋ bytes. Nothing for an empty or oversized picture or planes too short.
std::optional<RGBFrame> convertYUV420(int width, int height, std::span<const std::uint8_t> yPlane,
                                      std::span<const std::uint8_t> uPlane, std::span<const std::uint8_t> vPlane);

}  // namespace Media
