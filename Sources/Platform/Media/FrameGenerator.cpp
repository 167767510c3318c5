#include "FrameGenerator.hpp"

#include "MovieState.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Media {

namespace {

// The most packets one grab reads: a grab that finds no frame within them gives up.
constexpr int maxPacketsPerGrab = 20000;
// Two frame times closer than this are one time.
constexpr double sameTime = 1e-3;

int swsColorspace(AVColorSpace space, int height) {
    switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    default: return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

bool fullRangeFormat(int format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

}  // namespace

struct FrameGenerator::State {
    MovieAsset::State* movie = nullptr;
    int stream = -1;
    AVRational timeBase{1, 1};
    double start = 0;
    int maxPixel = 0;
    Range range = Range::standard;
    int quarterTurns = 0;
    Transfer trackTransfer = Transfer::other;
    AVCodecContext* codec = nullptr;
    SwsContext* scaler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* held = nullptr;
    bool flushed = false;  // the end of the stream was handed to the decoder

    ~State() {
        sws_freeContext(scaler);
        av_frame_free(&held);
        av_frame_free(&decoded);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }

    Error failure(int status) const {
        if (movie->expired()) return Error{"reading the movie took too long"};
        return Error{errorText(status)};
    }

    double timeOf(const AVFrame& frame) const {
        std::int64_t stamp = frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
        if (stamp == AV_NOPTS_VALUE) return 0;
        return double(stamp) * av_q2d(timeBase) - start;
    }

    // Places the demuxer on the key frame at or before `seconds` (backward), or at or after it.
    int seek(double seconds, bool backward) {
        const std::int64_t target =
            std::llround(std::max(seconds + start, 0.0) / av_q2d(timeBase));
        int status = av_seek_frame(movie->format, stream, target, backward ? AVSEEK_FLAG_BACKWARD : 0);
        if (status < 0 && backward) status = av_seek_frame(movie->format, stream, target, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
        if (status < 0) return status;
        avcodec_flush_buffers(codec);
        flushed = false;
        return 0;
    }

    // The next frame the decoder gives into `decoded`: 0, AVERROR_EOF or an error.
    int next() {
        for (int packets = 0; packets < maxPacketsPerGrab; ) {
            if (movie->expired()) return AVERROR_EXIT;
            int status = avcodec_receive_frame(codec, decoded);
            if (status != AVERROR(EAGAIN)) return status;
            status = av_read_frame(movie->format, packet);
            if (status == AVERROR_EOF || (status < 0 && avio_feof(movie->format->pb))) {
                if (flushed) return AVERROR_EOF;
                flushed = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (status < 0) return status;
            if (packet->stream_index == stream) {
                ++packets;
                status = avcodec_send_packet(codec, packet);
                // A damaged packet is passed over as a player would; the next key frame recovers.
                if (status < 0 && status != AVERROR_INVALIDDATA && status != AVERROR(EAGAIN)) {
                    av_packet_unref(packet);
                    return status;
                }
            }
            av_packet_unref(packet);
        }
        return AVERROR_INVALIDDATA;
    }

    Result<Frame, Error> convert(const AVFrame& frame) {
        const bool turnsSide = quarterTurns % 2 == 1;
        const int shownWidth = turnsSide ? frame.height : frame.width;
        const int shownHeight = turnsSide ? frame.width : frame.height;
        if (shownWidth < 1 || shownHeight < 1) return fail(Error{"the frame has no pixels"});
        const double scale = std::min(1.0, double(std::max(maxPixel, 1)) / std::max(shownWidth, shownHeight));
        int outWidth = std::max(1, int(std::lround(shownWidth * scale)));
        int outHeight = std::max(1, int(std::lround(shownHeight * scale)));
        if (turnsSide) std::swap(outWidth, outHeight);

        Transfer transfer = trackTransfer;
        if (frame.color_trc == AVCOL_TRC_SMPTE2084) transfer = Transfer::pq;
        else if (frame.color_trc == AVCOL_TRC_ARIB_STD_B67) transfer = Transfer::hlg;
        const bool extended = range == Range::extended && transfer != Transfer::other;
        const AVPixelFormat outFormat = extended ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_RGB24;

        scaler = sws_getCachedContext(scaler, frame.width, frame.height, AVPixelFormat(frame.format), outWidth,
                                      outHeight, outFormat, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (!scaler) return fail(Error{"the frame's pixel format cannot be converted"});
        const int space = swsColorspace(frame.colorspace, frame.height);
        const int sourceFull = frame.color_range == AVCOL_RANGE_JPEG || fullRangeFormat(frame.format) ? 1 : 0;
        sws_setColorspaceDetails(scaler, sws_getCoefficients(space), sourceFull, sws_getCoefficients(space), 1, 0,
                                 1 << 16, 1 << 16);

        const int bytesPerPixel = extended ? 6 : 3;
        const std::size_t rowBytes = std::size_t(outWidth) * bytesPerPixel;
        std::vector<std::uint8_t> pixels(rowBytes * outHeight);
        std::uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
        int strides[4] = {int(rowBytes), 0, 0, 0};
        if (sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides) != outHeight)
            return fail(Error{"the frame could not be scaled"});

        PlatformImage::PixelFormat format;
        format.sample = extended ? PlatformImage::Sample::uint16 : PlatformImage::Sample::uint8;
        auto picture = PlatformImage::Picture::make(outWidth, outHeight, format, rowBytes, std::move(pixels));
        if (!picture) return fail(Error{PlatformImage::description(picture.error())});
        Frame result{turned(picture.value(), quarterTurns), timeOf(frame), Signal::standard};
        if (extended) result.signal = transfer == Transfer::pq ? Signal::pq : Signal::hlg;
        return result;
    }

    // The first frame after a seek to the key frame at or before `seconds`.
    Result<Frame, Error> anyNear(double seconds) {
        if (int status = seek(seconds, true); status < 0) return fail(failure(status));
        if (int status = next(); status < 0) return fail(failure(status));
        return convert(*decoded);
    }

    // The frame shown at `seconds`: the last one that starts at or before it.
    Result<Frame, Error> exactly(double seconds) {
        if (int status = seek(seconds, true); status < 0) return fail(failure(status));
        av_frame_unref(held);
        bool holding = false;
        for (;;) {
            int status = next();
            if (status == AVERROR_EOF) break;
            if (status < 0) {
                if (holding) break;
                return fail(failure(status));
            }
            if (timeOf(*decoded) <= seconds + sameTime || !holding) {
                const bool after = timeOf(*decoded) > seconds + sameTime;
                av_frame_unref(held);
                av_frame_move_ref(held, decoded);
                holding = true;
                if (after) break;  // the stream starts after the time: its first frame is shown
                continue;
            }
            break;
        }
        if (!holding) return fail(Error{"the movie has no frame at that time"});
        return convert(*held);
    }

    // The first frame from the key frame at or after `seconds`, when it lies within `after`.
    std::optional<Result<Frame, Error>> forward(double seconds, double after) {
        if (seek(seconds, false) < 0) return std::nullopt;
        if (next() < 0) return std::nullopt;
        const double time = timeOf(*decoded);
        if (time < seconds - sameTime || time > seconds + after + sameTime) return std::nullopt;
        return convert(*decoded);
    }
};

FrameGenerator::FrameGenerator(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameGenerator::FrameGenerator(FrameGenerator&&) noexcept = default;
FrameGenerator& FrameGenerator::operator=(FrameGenerator&&) noexcept = default;
FrameGenerator::~FrameGenerator() = default;

Result<FrameGenerator, Error> FrameGenerator::create(MovieAsset& asset, const VideoTrack& track, int maxPixel,
                                                     Range range) {
    MovieAsset::State& movie = asset.state();
    if (track.stream < 0 || unsigned(track.stream) >= movie.format->nb_streams)
        return fail(Error{"the track is not in the movie"});
    const AVStream& stream = *movie.format->streams[track.stream];
    auto state = std::make_unique<State>();
    state->movie = &movie;
    state->stream = track.stream;
    state->timeBase = stream.time_base;
    state->start = stream.start_time != AV_NOPTS_VALUE ? double(stream.start_time) * av_q2d(stream.time_base) : 0;
    if (stream.start_time != AV_NOPTS_VALUE && movie.format->start_time != AV_NOPTS_VALUE)
        state->start = std::min(state->start, double(movie.format->start_time) / AV_TIME_BASE);
    state->maxPixel = maxPixel;
    state->range = range;
    state->quarterTurns = track.transform.quarterTurns();
    if (track.format) state->trackTransfer = track.format->transfer;

    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!decoder) return fail(Error{"no decoder reads this video"});
    state->codec = avcodec_alloc_context3(decoder);
    state->packet = av_packet_alloc();
    state->decoded = av_frame_alloc();
    state->held = av_frame_alloc();
    if (!state->codec || !state->packet || !state->decoded || !state->held) return fail(Error{"out of memory"});
    if (int status = avcodec_parameters_to_context(state->codec, stream.codecpar); status < 0)
        return fail(Error{errorText(status)});
    state->codec->pkt_timebase = stream.time_base;
    state->codec->thread_count = 0;  // as many as the machine has
    if (int status = avcodec_open2(state->codec, decoder, nullptr); status < 0) return fail(Error{errorText(status)});
    return FrameGenerator(std::move(state));
}

Result<Frame, Error> FrameGenerator::frame(double seconds, Tolerance tolerance) {
    if (!std::isfinite(seconds)) seconds = 0;
    if (std::isinf(tolerance.before) && std::isinf(tolerance.after)) return state_->anyNear(seconds);
    if (tolerance.before == 0 && tolerance.after > 0) {
        if (auto found = state_->forward(seconds, tolerance.after)) return std::move(*found);
    }
    return state_->exactly(seconds);
}

PlatformImage::Picture turned(const PlatformImage::Picture& picture, int quarterTurns) {
    quarterTurns = ((quarterTurns % 4) + 4) % 4;
    if (quarterTurns == 0) return picture;
    const int width = picture.width(), height = picture.height();
    const std::size_t pixelBytes = std::size_t(picture.format().bytesPerPixel());
    const int outWidth = quarterTurns == 2 ? width : height;
    const int outHeight = quarterTurns == 2 ? height : width;
    const std::size_t rowBytes = std::size_t(outWidth) * pixelBytes;
    std::vector<std::uint8_t> pixels(rowBytes * outHeight);
    for (int y = 0; y < outHeight; ++y) {
        std::uint8_t* out = pixels.data() + rowBytes * y;
        for (int x = 0; x < outWidth; ++x, out += pixelBytes) {
            int sourceX = 0, sourceY = 0;
            switch (quarterTurns) {
            case 1: sourceX = y, sourceY = height - 1 - x; break;   // clockwise
            case 2: sourceX = width - 1 - x, sourceY = height - 1 - y; break;
            default: sourceX = width - 1 - y, sourceY = x; break;  // counter-clockwise
            }
            std::memcpy(out, picture.row(sourceY) + std::size_t(sourceX) * pixelBytes, pixelBytes);
        }
    }
    auto result = PlatformImage::Picture::make(outWidth, outHeight, picture.format(), rowBytes, std::move(pixels),
                                               picture.icc());
    return result ? std::move(result).value() : picture;
}

}  // namespace Media
