#include "AV1Decoder.hpp"

#include "MovieState.hpp"

extern "C" {
#include <dav1d/dav1d.h>
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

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

// The layout of a picture's memory: one block for the three planes, rows of the strides.
struct PictureLayout {
    std::int64_t lumaStride = 0, chromaStride = 0;
    std::int64_t lumaBytes = 0, chromaBytes = 0;
    std::int64_t bytes = 0;
    bool operator==(const PictureLayout&) const = default;
};

class PicturePool;

// One picture's memory, which goes back to the pool it came from when libdav1d lets go of it.
struct PictureMemory {
    void* data = nullptr;
    PictureLayout layout;
    std::shared_ptr<PicturePool> pool;
};

// The pictures libdav1d let go of, kept for the next it asks for of the same layout, as its own
// allocator keeps them: a picture is not mapped and faulted in afresh for every frame. What is
// kept stays counted in the account; it is let go of when pictures of another layout are asked
// for, on a flush, and whenever the account needs the room.
class PicturePool {
public:
    explicit PicturePool(FrameAccount& account) : account_(account) {}
    ~PicturePool() { drop(); }

    // A kept picture of this layout, else nothing (the kept ones of another layout let go of).
    PictureMemory* take(const PictureLayout& layout) {
        std::vector<PictureMemory*> dropped;
        PictureMemory* found = nullptr;
        {
            std::lock_guard lock(lock_);
            current_ = layout;
            if (!kept_.empty() && kept_.back()->layout == layout) {
                found = kept_.back();
                kept_.pop_back();
            } else {
                dropped.swap(kept_);
            }
        }
        for (PictureMemory* memory : dropped) destroy(memory);
        return found;
    }

    // Keeps a picture let go of while it has the layout last asked for and there is room, else
    // frees it.
    void give(PictureMemory* memory) {
        {
            std::lock_guard lock(lock_);
            if (!closed_ && kept_.size() < keptPictures && memory->layout == current_) {
                kept_.push_back(memory);
                return;
            }
        }
        destroy(memory);
    }

    // Lets go of every picture kept; whether there was any.
    bool drop() {
        std::vector<PictureMemory*> dropped;
        {
            std::lock_guard lock(lock_);
            dropped.swap(kept_);
        }
        for (PictureMemory* memory : dropped) destroy(memory);
        return !dropped.empty();
    }

    // Keeps no more pictures: the decoder is closed.
    void close() {
        {
            std::lock_guard lock(lock_);
            closed_ = true;
        }
        drop();
    }

    // The pictures allocated afresh so far.
    std::int64_t allocated() const { return allocated_.load(std::memory_order_relaxed); }
    void counted() { allocated_.fetch_add(1, std::memory_order_relaxed); }

    FrameAccount& account() { return account_; }

private:
    // A decoder of one thread holds at most its eight references, the picture it draws into, the
    // one it hands out and that picture with film grain applied.
    static constexpr std::size_t keptPictures = 11;

    void destroy(PictureMemory* memory) {
        std::free(memory->data);
        account_.release(memory->layout.bytes);
        delete memory;
    }

    FrameAccount& account_;
    std::mutex lock_;
    std::vector<PictureMemory*> kept_;
    PictureLayout current_;
    bool closed_ = false;
    std::atomic<std::int64_t> allocated_{0};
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
    // Shared with every picture's memory, which may outlive the decoder in a frame handed out.
    std::shared_ptr<PicturePool> pool;
    Dav1dContext* context = nullptr;
    Dav1dData pending{};  // what libdav1d has not yet taken of the last packet
    bool ended = false;   // the end of the stream was sent
    std::int64_t refused = 0;  // the tag of the first packet refused since last asked
    std::int64_t lastTag = 0;  // of the last packet handed to libdav1d

    ~State() {
        dav1d_data_unref(&pending);
        dav1d_close(&context);
        if (pool) {
            account->keepSpare(nullptr);
            pool->close();
        }
    }
};

namespace {

// Every picture libdav1d draws into, its references and the frames we hold of it included, is
// taken from the pool, else allocated once it fits beside what the account holds; libdav1d asks
// on the thread that decodes, which is the reading thread.
int allocatePicture(Dav1dPicture* picture, void* cookie) {
    auto& state = *static_cast<AV1Decoder::State*>(cookie);
    const bool wide = picture->p.bpc > 8;
    const bool chroma = picture->p.layout != DAV1D_PIXEL_LAYOUT_I400;
    const bool halfRows = picture->p.layout == DAV1D_PIXEL_LAYOUT_I420;
    const bool halfColumns = picture->p.layout != DAV1D_PIXEL_LAYOUT_I444;
    const std::int64_t width = (std::int64_t(picture->p.w) + pictureBlock - 1) / pictureBlock * pictureBlock;
    const std::int64_t height = (std::int64_t(picture->p.h) + pictureBlock - 1) / pictureBlock * pictureBlock;
    PictureLayout layout;
    layout.lumaStride = width << int(wide);
    layout.chromaStride = chroma ? layout.lumaStride >> int(halfColumns) : 0;
    // A stride of a whole number of kilobytes puts the rows of a superblock in the same cache sets.
    if (layout.lumaStride % 1024 == 0) layout.lumaStride += DAV1D_PICTURE_ALIGNMENT;
    if (chroma && layout.chromaStride % 1024 == 0) layout.chromaStride += DAV1D_PICTURE_ALIGNMENT;
    layout.lumaBytes = layout.lumaStride * height;
    layout.chromaBytes = layout.chromaStride * (height >> int(halfRows));
    layout.bytes = layout.lumaBytes + 2 * layout.chromaBytes + DAV1D_PICTURE_ALIGNMENT;

    PictureMemory* memory = state.pool->take(layout);
    if (!memory) {
        const auto bits = storedBits(pixelFormatOf(*picture)).value_or(wide ? 48 : 24);
        if (!state.account->admit(FrameSize{picture->p.w, picture->p.h, bits, layout.bytes}, layout.bytes))
            return DAV1D_ERR(ENOMEM);
        memory = new (std::nothrow) PictureMemory{
            std::aligned_alloc(DAV1D_PICTURE_ALIGNMENT, std::size_t(layout.bytes + DAV1D_PICTURE_ALIGNMENT - 1) /
                                                            DAV1D_PICTURE_ALIGNMENT * DAV1D_PICTURE_ALIGNMENT),
            layout, state.pool};
        if (!memory || !memory->data) {
            if (memory) std::free(memory->data);
            delete memory;
            state.account->release(layout.bytes);
            return DAV1D_ERR(ENOMEM);
        }
        state.pool->counted();
    }
    auto* data = static_cast<std::uint8_t*>(memory->data);
    picture->data[0] = data;
    picture->data[1] = chroma ? data + layout.lumaBytes : nullptr;
    picture->data[2] = chroma ? data + layout.lumaBytes + layout.chromaBytes : nullptr;
    picture->stride[0] = layout.lumaStride;
    picture->stride[1] = layout.chromaStride;
    picture->allocator_data = memory;
    return 0;
}

void releasePicture(Dav1dPicture* picture, void*) {
    auto* memory = static_cast<PictureMemory*>(picture->allocator_data);
    if (!memory) return;
    // The pool outlives the decoder while a frame handed out holds a picture of it.
    std::shared_ptr<PicturePool> pool = memory->pool;
    pool->give(memory);
}

}  // namespace

AV1Decoder::AV1Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
AV1Decoder::~AV1Decoder() = default;

Result<std::unique_ptr<AV1Decoder>, Error> AV1Decoder::create(FrameAccount& account, std::int64_t maxPixels) {
    auto state = std::make_unique<State>();
    state->account = &account;
    state->pool = std::make_shared<PicturePool>(account);
    // What the pool keeps is let go of when the account needs the room.
    account.keepSpare([pool = std::weak_ptr<PicturePool>(state->pool)] {
        auto kept = pool.lock();
        return kept && kept->drop();
    });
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

int AV1Decoder::send(const AVPacket* packet, std::int64_t tag) {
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
    // libdav1d carries a packet's offset through to the picture shown from it untouched, the
    // packet that shows an earlier frame again included: here it carries the tag.
    state.pending.m.offset = tag;
    return 0;
}

int AV1Decoder::receive(AVFrame* frame) {
    State& state = *state_;
    Dav1dPicture picture{};
    for (;;) {
        if (state.pending.sz > 0) {
            const std::int64_t tag = state.pending.m.offset;
            const int status = dav1d_send_data(state.context, &state.pending);
            if (status != DAV1D_ERR(EAGAIN)) state.lastTag = tag;
            if (status < 0 && status != DAV1D_ERR(EAGAIN)) {
                dav1d_data_unref(&state.pending);
                if (state.account->refused()) return AVERROR(ERANGE);
                // A damaged packet is passed over, as every other codec's is, and told: the
                // frames drawn after it until a key frame are drawn over what it should have left.
                if (status != DAV1D_ERR(EINVAL)) return avStatus(status);
                if (!state.refused) state.refused = tag;
            }
        }
        const int status = dav1d_get_picture(state.context, &picture);
        if (status == 0) break;
        if (status != DAV1D_ERR(EAGAIN)) {
            if (state.account->refused()) return AVERROR(ERANGE);
            if (status != DAV1D_ERR(EINVAL)) return avStatus(status);
            // What libdav1d kept of the last packet it took failed later: that packet is damaged.
            if (!state.refused) state.refused = state.lastTag;
        }
        if (state.pending.sz > 0) continue;
        return state.ended ? AVERROR_EOF : AVERROR(EAGAIN);
    }

    auto* held = new (std::nothrow) Dav1dPicture(picture);
    AVBufferRef* buffer = held ? av_buffer_create(static_cast<std::uint8_t*>(picture.data[0]),
                                                  int(static_cast<PictureMemory*>(picture.allocator_data)->layout.bytes),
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
    frame->pkt_duration = picture.m.duration;
    frame->reordered_opaque = picture.m.offset;
    // A key frame, shown as decoded or shown again, is whole by itself, as FFmpeg's own wrapper of
    // libdav1d marks it.
    if (const Dav1dFrameHeader* header = picture.frame_hdr) {
        frame->key_frame = header->frame_type == DAV1D_FRAME_TYPE_KEY;
        frame->pict_type = header->frame_type == DAV1D_FRAME_TYPE_KEY || header->frame_type == DAV1D_FRAME_TYPE_INTRA
                               ? AV_PICTURE_TYPE_I
                               : AV_PICTURE_TYPE_P;
    }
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
    state_->pool->drop();
    state_->ended = false;
    state_->refused = 0;
}

std::int64_t AV1Decoder::refused() { return std::exchange(state_->refused, 0); }

std::int64_t AV1Decoder::picturesAllocated() const { return state_->pool->allocated(); }

}  // namespace Media
