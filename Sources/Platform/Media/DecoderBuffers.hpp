// The buffers FFmpeg's decoders draw their frames into, as the grab's frame account counts them:
// their sizes before they are allocated, and each wrapped so that it is counted while it lives.
// Private to this folder.
#pragma once
#include "FrameAccount.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <functional>
#include <string>

namespace Media {

// The largest single buffer a frame of the format takes as FFmpeg allocates it (one per plane,
// rows padded), which may not pass the largest allocation it is allowed.
std::int64_t largestPlaneBytes(std::int64_t width, std::int64_t height, int format);
// The refusal of frames one of whose buffers would take `planeBytes`.
std::string pastOneBuffer(std::int64_t width, std::int64_t height, int bits, std::int64_t planeBytes);

// The tables a decoder allocates with each picture and keeps while the picture lives, beside its
// pixels, as FFmpeg's decoders size them: H.264's macroblock types, quantisers, motion vectors and
// reference indices of both lists; HEVC's motion field of 4 × 4 blocks; VP9's motion vectors and
// segment of 8 × 8 blocks. At 8192 × 8192 they are 37, 48 and 11 MB a picture.
std::int64_t pictureTablesBytes(AVCodecID codec, std::int64_t width, std::int64_t height);

// Wraps each buffer of the frame in one of the same bytes that is counted in the account while
// it lives, the first with the decoder's tables of the picture (`tables` bytes); the bytes are
// taken by `take`, which may refuse them (and then takes nothing). False, with the frame let go
// of, when a wrapper cannot be made or the bytes are refused.
bool wrapCounted(AVFrame& frame, FrameAccount& account, std::int64_t tables,
                 const std::function<bool(std::int64_t)>& take);

}  // namespace Media
