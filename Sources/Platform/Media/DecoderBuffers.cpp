/*
 * Sizes and counts the buffers FFmpeg's decoders allocate for frames. largestPlaneBytes and
 * pictureTablesBytes estimate the bytes before decoding, and pastOneBuffer words the refusal when
 * a single plane is too large. wrapCounted swaps each buffer of a decoded frame for a wrapper over
 * the same bytes, so the FrameAccount holds those bytes until releaseCounted runs on the wrapper's
 * last release.
 */
#include "DecoderBuffers.hpp"

#include "MovieState.hpp"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <new>
#include <utility>

namespace Media {

namespace {

// A reference to one of the decoder's buffers, counted in the generator's account until the last
// reference to it is let go of.
struct CountedBuffer {
    AVBufferRef* buffer = nullptr;
    FrameAccount* account = nullptr;
    std::int64_t bytes = 0;
};

// FFmpeg calls this when the wrapper's last reference goes: the bytes counted for the buffer,
// tables included, leave the account before the decoder's own reference and the record are freed.
void releaseCounted(void* opaque, std::uint8_t*) {
    auto* counted = static_cast<CountedBuffer*>(opaque);
    counted->account->release(counted->bytes);
    av_buffer_unref(&counted->buffer);
    delete counted;
}

}  // namespace

std::int64_t largestPlaneBytes(std::int64_t width, std::int64_t height, int format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(AVPixelFormat(format));
    if (!descriptor || width <= 0 || height <= 0) return 0;
    int linesizes[4] = {};
    if (av_image_fill_linesizes(linesizes, AVPixelFormat(format), int(FFALIGN(width, decoderRowAlignment))) < 0)
        return 0;
    std::int64_t largest = 0;
    for (int plane = 0; plane < 4; ++plane) {
        const bool chroma = (plane == 1 || plane == 2) && !(descriptor->flags & AV_PIX_FMT_FLAG_RGB);
        const std::int64_t padded = FFALIGN(height, decoderRowAlignment);
        // Negating around the shift rounds up, so 9 rows at a shift of 1 give 5, not 4; planes 1
        // and 2 of RGB formats are colour planes and keep the full height.
        const std::int64_t rows = chroma ? -((-padded) >> descriptor->log2_chroma_h) : padded;
        largest = std::max(largest, std::int64_t(linesizes[plane]) * rows);
    }
    return largest;
}

std::string pastOneBuffer(std::int64_t width, std::int64_t height, int bits, std::int64_t planeBytes) {
    return framesOf(width, height) + " at " + std::to_string(bits) + " bits are too large: " +
           std::to_string(megabytesOf(planeBytes)) + " MB in one buffer, more than the " +
           std::to_string(maxLibraryAllocation >> 20) + " MB a buffer may hold";
}

std::int64_t pictureTablesBytes(AVCodecID codec, std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    switch (codec) {
    case AV_CODEC_ID_H264: {
        const std::int64_t mbWidth = (width + 15) / 16, mbHeight = (height + 15) / 16, mbStride = mbWidth + 1;
        const std::int64_t bigMbNum = mbStride * (mbHeight + 1) + 1;
        const std::int64_t b4Array = (mbWidth * 4 + 1) * mbHeight * 4;
        return (bigMbNum + mbStride) * 5 + 2 * (2 * (b4Array + 4) * 2) + 2 * (4 * mbStride * mbHeight);
    }
    // At 8192 × 8192 this is 2048 × 2048 blocks of 12 bytes, 48 MB.
    case AV_CODEC_ID_HEVC: return ((width + 3) / 4) * ((height + 3) / 4) * 12;
    case AV_CODEC_ID_VP9: return ((width + 63) / 64) * ((height + 63) / 64) * 64 * 11;
    default: return 0;
    }
}

bool wrapCounted(AVFrame& frame, FrameAccount& account, std::int64_t tables,
                 const std::function<bool(std::int64_t)>& take) {
    for (AVBufferRef*& buffer : frame.buf) {
        if (!buffer) continue;
        // std::exchange adds the tables to the first non-null buffer only; every later buffer sees
        // 0.
        const std::int64_t bytes = std::int64_t(buffer->size) + std::exchange(tables, 0);
        if (!take(bytes)) {
            // The refused buffer was not taken; unreffing the frame lets go of the buffers wrapped
            // so far, whose releaseCounted gives their bytes back.
            av_frame_unref(&frame);
            return false;
        }
        auto* counted = new (std::nothrow) CountedBuffer{buffer, &account, bytes};
        AVBufferRef* wrapper = counted ? av_buffer_create(buffer->data, buffer->size, releaseCounted, counted, 0) : nullptr;
        if (!wrapper) {
            delete counted;
            // take already counted these bytes, and no wrapper exists to release them.
            account.release(bytes);
            av_frame_unref(&frame);
            return false;
        }
        // The wrapper points at the same data, so the frame's data pointers stay valid.
        buffer = wrapper;
    }
    return true;
}

}  // namespace Media
