#include "AV1Decoder.hpp"

#include "MovieState.hpp"

extern "C" {
#include <dav1d/dav1d.h>
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Media {

namespace {

// The pixel format of a picture, as FFmpeg names what libdav1d draws: planar, the samples of more
// than 8 bits in 16-bit words. Identity-coded 4:4:4 pictures carry green, blue and red in the three
// planes, which is FFmpeg's order for planar RGB.
AVPixelFormat pixelFormatOf(const Dav1dPicture& picture) {
    const int depth = picture.p.bpc > 10 ? 2 : picture.p.bpc > 8 ? 1 : 0;
    const bool rgb = picture.p.layout == DAV1D_PIXEL_LAYOUT_I444 && picture.seq_hdr &&
                     picture.seq_hdr->mtrx == DAV1D_MC_IDENTITY;
    switch (picture.p.layout) {
    case DAV1D_PIXEL_LAYOUT_I400: {
        constexpr AVPixelFormat formats[] = {AV_PIX_FMT_GRAY8, AV_PIX_FMT_GRAY10, AV_PIX_FMT_GRAY12};
        return formats[depth];
    }
    case DAV1D_PIXEL_LAYOUT_I420: {
        constexpr AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10, AV_PIX_FMT_YUV420P12};
        return formats[depth];
    }
    case DAV1D_PIXEL_LAYOUT_I422: {
        constexpr AVPixelFormat formats[] = {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P10, AV_PIX_FMT_YUV422P12};
        return formats[depth];
    }
    case DAV1D_PIXEL_LAYOUT_I444: {
        constexpr AVPixelFormat yuv[] = {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P10, AV_PIX_FMT_YUV444P12};
        constexpr AVPixelFormat gbr[] = {AV_PIX_FMT_GBRP, AV_PIX_FMT_GBRP10, AV_PIX_FMT_GBRP12};
        return rgb ? gbr[depth] : yuv[depth];
    }
    }
    return AV_PIX_FMT_NONE;
}

// libdav1d's pictures are drawn in whole superblocks: their rows and columns are padded to this.
constexpr int pictureBlock = 128;

// One picture's memory: one block for the three planes.
struct PictureMemory {
    void* data = nullptr;
    std::int64_t bytes = 0;
};

// The frame handed out holds the decoder's reference to the picture until FFmpeg lets go of it.
void releaseFrame(void* opaque, std::uint8_t*) {
    auto* picture = static_cast<Dav1dPicture*>(opaque);
    dav1d_picture_unref(picture);
    delete picture;
}

// libdav1d's codes are negated POSIX codes, as FFmpeg's are; damaged data is FFmpeg's.
int avStatus(int status) { return status == DAV1D_ERR(EINVAL) ? AVERROR_INVALIDDATA : status; }

}  // namespace

struct AV1Decoder::State {
    FrameAccount* account = nullptr;
    Dav1dContext* context = nullptr;
    Dav1dData pending{};  // what libdav1d has not yet taken of the last packet
    bool ended = false;   // the end of the stream was sent

    ~State() {
        dav1d_data_unref(&pending);
        dav1d_close(&context);
    }
};

namespace {

// Every picture libdav1d draws into, its references and the frames we hold of it included, is
// allocated here once it fits beside what the account holds; libdav1d asks on the thread that
// decodes, which is the reading thread.
int allocatePicture(Dav1dPicture* picture, void* cookie) {
    auto& state = *static_cast<AV1Decoder::State*>(cookie);
    const bool wide = picture->p.bpc > 8;
    const bool chroma = picture->p.layout != DAV1D_PIXEL_LAYOUT_I400;
    const bool halfRows = picture->p.layout == DAV1D_PIXEL_LAYOUT_I420;
    const bool halfColumns = picture->p.layout != DAV1D_PIXEL_LAYOUT_I444;
    const std::int64_t width = (std::int64_t(picture->p.w) + pictureBlock - 1) / pictureBlock * pictureBlock;
    const std::int64_t height = (std::int64_t(picture->p.h) + pictureBlock - 1) / pictureBlock * pictureBlock;
    std::int64_t lumaStride = width << int(wide);
    std::int64_t chromaStride = chroma ? lumaStride >> int(halfColumns) : 0;
    // A stride of a whole number of kilobytes puts the rows of a superblock in the same cache sets.
    if (lumaStride % 1024 == 0) lumaStride += DAV1D_PICTURE_ALIGNMENT;
    if (chroma && chromaStride % 1024 == 0) chromaStride += DAV1D_PICTURE_ALIGNMENT;
    const std::int64_t lumaBytes = lumaStride * height;
    const std::int64_t chromaBytes = chromaStride * (height >> int(halfRows));
    const std::int64_t bytes = lumaBytes + 2 * chromaBytes + DAV1D_PICTURE_ALIGNMENT;

    const auto bits = storedBits(pixelFormatOf(*picture)).value_or(wide ? 48 : 24);
    if (!state.account->admit(FrameSize{picture->p.w, picture->p.h, bits, bytes}, bytes)) return DAV1D_ERR(ENOMEM);
    auto* memory = new (std::nothrow) PictureMemory{
        std::aligned_alloc(DAV1D_PICTURE_ALIGNMENT, std::size_t(bytes + DAV1D_PICTURE_ALIGNMENT - 1) /
                                                        DAV1D_PICTURE_ALIGNMENT * DAV1D_PICTURE_ALIGNMENT),
        bytes};
    if (!memory || !memory->data) {
        if (memory) std::free(memory->data);
        delete memory;
        state.account->release(bytes);
        return DAV1D_ERR(ENOMEM);
    }
    auto* data = static_cast<std::uint8_t*>(memory->data);
    picture->data[0] = data;
    picture->data[1] = chroma ? data + lumaBytes : nullptr;
    picture->data[2] = chroma ? data + lumaBytes + chromaBytes : nullptr;
    picture->stride[0] = lumaStride;
    picture->stride[1] = chromaStride;
    picture->allocator_data = memory;
    return 0;
}

void releasePicture(Dav1dPicture* picture, void* cookie) {
    auto& state = *static_cast<AV1Decoder::State*>(cookie);
    auto* memory = static_cast<PictureMemory*>(picture->allocator_data);
    if (!memory) return;
    std::free(memory->data);
    state.account->release(memory->bytes);
    delete memory;
}

}  // namespace

AV1Decoder::AV1Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AV1Decoder::~AV1Decoder() = default;

Result<std::unique_ptr<AV1Decoder>, Error> AV1Decoder::create(FrameAccount& account, std::int64_t maxPixels) {
    auto state = std::make_unique<State>();
    state->account = &account;
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    // One thread, the reading one, and each frame given as soon as it is decoded: the decoder then
    // holds its references and the frame it draws into, and its work is counted where it is spent.
    settings.n_threads = 1;
    settings.max_frame_delay = 1;
    settings.frame_size_limit = unsigned(maxPixels);
    // Of a stream of several spatial layers, only the picture a player shows.
    settings.all_layers = 0;
    settings.allocator.cookie = state.get();
    settings.allocator.alloc_picture_callback = allocatePicture;
    settings.allocator.release_picture_callback = releasePicture;
    settings.logger.cookie = nullptr;
    settings.logger.callback = nullptr;
    if (int status = dav1d_open(&state->context, &settings); status < 0) return fail(Error{errorText(status)});
    return std::unique_ptr<AV1Decoder>(new AV1Decoder(std::move(state)));
}

namespace {

void releasePacket(const std::uint8_t*, void* opaque) {
    auto* packet = static_cast<AVPacket*>(opaque);
    av_packet_free(&packet);
}

}  // namespace

int AV1Decoder::send(const AVPacket* packet) {
    State& state = *state_;
    if (state.pending.sz > 0) return AVERROR(EAGAIN);
    if (!packet) {
        state.ended = true;
        return 0;
    }
    if (packet->size <= 0) return 0;
    // libdav1d reads the packet's own bytes, which one more reference keeps until it is done.
    AVPacket* kept = av_packet_clone(packet);
    if (!kept) return AVERROR(ENOMEM);
    if (int status = dav1d_data_wrap(&state.pending, kept->data, std::size_t(kept->size), releasePacket, kept);
        status < 0) {
        av_packet_free(&kept);
        return status;
    }
    state.pending.m.timestamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    state.pending.m.duration = packet->duration;
    state.pending.m.offset = packet->pos;
    return 0;
}

int AV1Decoder::receive(AVFrame* frame) {
    State& state = *state_;
    Dav1dPicture picture{};
    for (;;) {
        if (state.pending.sz > 0) {
            const int status = dav1d_send_data(state.context, &state.pending);
            if (status < 0 && status != DAV1D_ERR(EAGAIN)) {
                dav1d_data_unref(&state.pending);
                return state.account->refused() ? AVERROR(ERANGE) : avStatus(status);
            }
        }
        const int status = dav1d_get_picture(state.context, &picture);
        if (status == 0) break;
        if (status != DAV1D_ERR(EAGAIN)) {
            return state.account->refused() ? AVERROR(ERANGE) : avStatus(status);
        }
        if (state.pending.sz > 0) continue;
        return state.ended ? AVERROR_EOF : AVERROR(EAGAIN);
    }

    auto* held = new (std::nothrow) Dav1dPicture(picture);
    AVBufferRef* buffer = held ? av_buffer_create(static_cast<std::uint8_t*>(picture.data[0]),
                                                  int(static_cast<PictureMemory*>(picture.allocator_data)->bytes),
                                                  releaseFrame, held, AV_BUFFER_FLAG_READONLY)
                               : nullptr;
    if (!buffer) {
        delete held;
        dav1d_picture_unref(&picture);
        return AVERROR(ENOMEM);
    }
    av_frame_unref(frame);
    frame->buf[0] = buffer;
    frame->width = picture.p.w;
    frame->height = picture.p.h;
    frame->format = pixelFormatOf(picture);
    for (int plane = 0; plane < 3; ++plane) {
        frame->data[plane] = static_cast<std::uint8_t*>(picture.data[plane]);
        frame->linesize[plane] = int(picture.stride[plane == 0 ? 0 : 1]);
    }
    frame->pts = picture.m.timestamp;
    frame->best_effort_timestamp = picture.m.timestamp;
    frame->pkt_dts = AV_NOPTS_VALUE;
    if (const Dav1dSequenceHeader* sequence = picture.seq_hdr) {
        frame->color_primaries = AVColorPrimaries(sequence->pri);
        frame->color_trc = AVColorTransferCharacteristic(sequence->trc);
        frame->colorspace = AVColorSpace(sequence->mtrx);
        frame->color_range = sequence->color_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    return 0;
}

void AV1Decoder::flush() {
    dav1d_data_unref(&state_->pending);
    dav1d_flush(state_->context);
    state_->ended = false;
}

}  // namespace Media
