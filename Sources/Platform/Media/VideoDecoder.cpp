#include "VideoDecoder.hpp"

#include "MovieAsset.hpp"
#include "Support/FourCharCode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace Media {

namespace {

CallError callError(const char* call, int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return CallError{call, status, text};
}

// The codes of QuickTime's DV family (DV25, DVCPRO, DVCPRO50, DVCPRO HD) and of H.263.
struct KnownCodec {
    std::uint32_t code;
    FrameFormat::Codec codec;
};
constexpr KnownCodec knownCodecs[] = {
    {fourCharCode("dvc "), FrameFormat::Codec::dv}, {fourCharCode("dvcp"), FrameFormat::Codec::dv},
    {fourCharCode("dvpp"), FrameFormat::Codec::dv}, {fourCharCode("dv5n"), FrameFormat::Codec::dv},
    {fourCharCode("dv5p"), FrameFormat::Codec::dv}, {fourCharCode("dvh1"), FrameFormat::Codec::dv},
    {fourCharCode("dvh2"), FrameFormat::Codec::dv}, {fourCharCode("dvh3"), FrameFormat::Codec::dv},
    {fourCharCode("dvh5"), FrameFormat::Codec::dv}, {fourCharCode("dvh6"), FrameFormat::Codec::dv},
    {fourCharCode("dvhp"), FrameFormat::Codec::dv}, {fourCharCode("dvhq"), FrameFormat::Codec::dv},
    {fourCharCode("h263"), FrameFormat::Codec::h263},
};

// Converted rows are padded to whole 64-byte units and the buffer has one unit more, so vector
// converters that write a few pixels past the width stay inside it.
constexpr std::size_t rowAlignment = 64;
std::size_t paddedRow(std::size_t bytes) { return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment; }

bool fits(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= maxFramePixels / height;
}

// Converts planes of `format` to RGB rows; nothing when swscale refuses the format.
std::optional<RGBFrame> toRGB(int width, int height, AVPixelFormat format, const std::uint8_t* const planes[],
                              const int strides[]) {
    // The converters' filters are worked out once per size and format on each thread, and kept.
    struct Cache {
        SwsContext* scaler = nullptr;
        SwsContext* widener = nullptr;
        ~Cache() {
            sws_freeContext(scaler);
            sws_freeContext(widener);
        }
    };
    thread_local Cache cache;
    const std::uint8_t* source[4] = {planes[0], planes[1], planes[2], planes[3]};
    int sourceStrides[4] = {strides[0], strides[1], strides[2], strides[3]};
    std::unique_ptr<std::uint8_t[]> wideChroma;
    if (format == AV_PIX_FMT_YUV411P) {
        // swscale turns 4:1:1 into RGB on its general path, several times slower than its 4:2:2
        // converter: each chroma plane is first widened to 4:2:2 (scaled as a grey picture, with the
        // same filter), the luma plane used as it is.
        const int narrow = (width + 3) / 4, wide = (width + 1) / 2;
        cache.widener = sws_getCachedContext(cache.widener, narrow, height, AV_PIX_FMT_GRAY8, wide, height, AV_PIX_FMT_GRAY8,
                                             SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!cache.widener) return std::nullopt;
        const std::size_t wideStride = paddedRow(static_cast<std::size_t>(wide));
        const std::size_t planeBytes = wideStride * static_cast<std::size_t>(height);
        wideChroma = std::make_unique_for_overwrite<std::uint8_t[]>(2 * planeBytes + rowAlignment);
        for (int plane = 1; plane <= 2; ++plane) {
            const std::uint8_t* from[4] = {planes[plane], nullptr, nullptr, nullptr};
            const int fromStrides[4] = {strides[plane], 0, 0, 0};
            std::uint8_t* to[4] = {wideChroma.get() + (plane - 1) * planeBytes, nullptr, nullptr, nullptr};
            const int toStrides[4] = {static_cast<int>(wideStride), 0, 0, 0};
            if (sws_scale(cache.widener, from, fromStrides, 0, height, to, toStrides) != height) return std::nullopt;
            source[plane] = to[0];
            sourceStrides[plane] = toStrides[0];
        }
        format = AV_PIX_FMT_YUV422P;
    }
    cache.scaler = sws_getCachedContext(cache.scaler, width, height, format, width, height, AV_PIX_FMT_RGB24, SWS_BICUBIC,
                                        nullptr, nullptr, nullptr);
    SwsContext* scaler = cache.scaler;
    if (!scaler) return std::nullopt;
    RGBFrame frame;
    frame.width = width;
    frame.height = height;
    frame.rowBytes = paddedRow(static_cast<std::size_t>(width) * 3);
    frame.pixels.assign(frame.rowBytes * static_cast<std::size_t>(height) + rowAlignment, 0);
    std::uint8_t* target[4] = {frame.pixels.data(), nullptr, nullptr, nullptr};
    int targetStrides[4] = {static_cast<int>(frame.rowBytes), 0, 0, 0};
    const int rows = sws_scale(scaler, source, sourceStrides, 0, height, target, targetStrides);
    if (rows != height) return std::nullopt;
    return frame;
}

struct CodecContext {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~CodecContext() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

}  // namespace

Result<FrameFormat, CallError> makeFormatDescription(std::uint32_t codecType, int width, int height) {
    for (const auto& known : knownCodecs) {
        if (known.code == codecType) return FrameFormat{known.codec, width, height};
    }
    return fail(callError("avcodec_find_decoder", AVERROR_DECODER_NOT_FOUND));
}

Result<RGBFrame, CallError> decodeFrame(const FrameFormat& format, std::span<const std::uint8_t> data) {
    silenceLibraries();
    const AVCodec* decoder =
        avcodec_find_decoder(format.codec == FrameFormat::Codec::dv ? AV_CODEC_ID_DVVIDEO : AV_CODEC_ID_H263);
    if (!decoder) return fail(callError("avcodec_find_decoder", AVERROR_DECODER_NOT_FOUND));

    // The session: one decoder on this thread, whose pictures may not pass the frame cap.
    CodecContext session;
    session.context = avcodec_alloc_context3(decoder);
    session.packet = av_packet_alloc();
    session.frame = av_frame_alloc();
    if (!session.context || !session.packet || !session.frame) {
        return fail(callError("avcodec_alloc_context3", AVERROR(ENOMEM)));
    }
    if (fits(format.width, format.height)) {
        session.context->width = format.width;
        session.context->height = format.height;
    }
    session.context->thread_count = 1;
    session.context->max_pixels = maxFramePixels;
    if (int status = avcodec_open2(session.context, decoder, nullptr); status < 0) {
        return fail(callError("avcodec_open2", status));
    }

    // The sample: FFmpeg's readers may look a few bytes past the data, so it goes into a padded packet.
    if (data.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return fail(callError("av_new_packet", AVERROR(EINVAL)));
    }
    if (int status = av_new_packet(session.packet, static_cast<int>(data.size())); status < 0) {
        return fail(callError("av_new_packet", status));
    }
    if (!data.empty()) std::memcpy(session.packet->data, data.data(), data.size());
    session.packet->flags = AV_PKT_FLAG_KEY;

    if (int status = avcodec_send_packet(session.context, session.packet); status < 0) {
        return fail(callError("avcodec_send_packet", status));
    }
    int status = avcodec_receive_frame(session.context, session.frame);
    if (status == AVERROR(EAGAIN)) {
        // A decoder that holds its frame back gives it up at the end of the stream.
        if (int flushed = avcodec_send_packet(session.context, nullptr); flushed < 0) {
            return fail(callError("avcodec_send_packet", flushed));
        }
        status = avcodec_receive_frame(session.context, session.frame);
    }
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return RGBFrame{};
    if (status < 0) return fail(callError("avcodec_receive_frame", status));

    const AVFrame& picture = *session.frame;
    if (!fits(picture.width, picture.height)) return fail(callError("avcodec_receive_frame", AVERROR(ERANGE)));
    auto rgb = toRGB(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format), picture.data,
                     picture.linesize);
    if (!rgb) return fail(callError("sws_scale", AVERROR(EINVAL)));
    return std::move(*rgb);
}

std::optional<RGBFrame> convertYUV420(int width, int height, std::span<const std::uint8_t> yPlane,
                                      std::span<const std::uint8_t> uPlane, std::span<const std::uint8_t> vPlane) {
    if (!fits(width, height)) return std::nullopt;
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    const std::size_t chromaWidth = w / 2, chromaHeight = h / 2;
    if (yPlane.size() < w * h || uPlane.size() < chromaWidth * chromaHeight || vPlane.size() < chromaWidth * chromaHeight) {
        return std::nullopt;
    }
    // The converter takes ⌈width / 2⌉ × ⌈height / 2⌉ chroma samples and reads whole vectors of them:
    // the planes are copied into padded rows, an odd last column or row repeating its neighbour.
    const std::size_t lumaStride = paddedRow(w), chromaStride = paddedRow(chromaWidth + 1);
    const std::size_t paddedChromaHeight = (h + 1) / 2;
    std::vector<std::uint8_t> luma(lumaStride * h + rowAlignment);
    for (std::size_t r = 0; r < h; ++r) std::memcpy(&luma[r * lumaStride], &yPlane[r * w], w);
    auto chroma = [&](std::span<const std::uint8_t> plane) {
        std::vector<std::uint8_t> out(chromaStride * paddedChromaHeight + rowAlignment, 128);
        for (std::size_t r = 0; r < paddedChromaHeight; ++r) {
            const std::size_t from = std::min(r, chromaHeight ? chromaHeight - 1 : 0);
            std::uint8_t* row = &out[r * chromaStride];
            if (chromaWidth == 0 || chromaHeight == 0) continue;
            std::memcpy(row, &plane[from * chromaWidth], chromaWidth);
            row[chromaWidth] = row[chromaWidth - 1];
        }
        return out;
    };
    const auto u = chroma(uPlane), v = chroma(vPlane);
    const std::uint8_t* planes[4] = {luma.data(), u.data(), v.data(), nullptr};
    const int strides[4] = {static_cast<int>(lumaStride), static_cast<int>(chromaStride), static_cast<int>(chromaStride), 0};
    return toRGB(width, height, AV_PIX_FMT_YUV420P, planes, strides);
}

}  // namespace Media
