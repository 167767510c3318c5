#include "FrameGenerator.hpp"

#include "AV1Decoder.hpp"
#include "DecoderBuffers.hpp"
#include "DolbyVisionFrames.hpp"
#include "FrameAccount.hpp"
#include "FrameChoice.hpp"
#include "MovieState.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/macros.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace Media {

namespace {

// The most packets one grab reads after a seek, or after the last frame it could take: a grab
// that finds no frame within them gives up.
constexpr int maxPacketsPerGrab = 20000;
// Two frame times closer than this are one time.
constexpr double sameTime = 1e-3;

// What the reading of frames answers besides FFmpeg's codes: no frame the grab could take lies at
// or before the time, as the frames or the packets read have passed it; the grab's packets were
// spent with no frame it could take.
constexpr int nothingBefore = FFERRTAG('Q', 'N', 'B', 'F');
constexpr int packetsSpent = FFERRTAG('Q', 'P', 'K', 'S');
// The packets read past a time with no start put out before a grab stops, once a key packet was
// sent: a decoder holds back frames to put them in order (H.264 and HEVC at most 16), and the
// start may be among them.
constexpr int reorderAllowance = 32;
// What a seek before a time answers besides 0 (a frame at or before the time): the stream's own
// first frame, which lies after the time.
constexpr int startsAfter = 1;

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

// The bits of a pixel whose format is only known once decoded: the widest of the common formats.
constexpr int unknownFormatBits = 64;
// A decoder that allocates its pictures itself and keeps reference frames, whose buffers are seen
// only as it hands them out, is held to what it may keep before it decodes: eight references and
// the one it draws into. (AV1's decoder, the one such decoder of ordinary movies, is given our
// allocator instead.)
constexpr int ownPoolFrames = 9;

// The cost model of decoding (State::workOf): a byte of packet counts as this many bytes of frame,
// and before anything of the movie was measured a unit costs this much processor time, about
// what the dearest decoders (lossless ones coding each sample) spend.
constexpr double packetBytesWeight = 8;
constexpr double priorNanosecondsPerUnit = 8;

// Gives the decoder the buffer of each frame it draws, counted (below).
int boundedBuffer(AVCodecContext* codec, AVFrame* frame, int flags);

// The bytes of a decoded frame's pixels; 0 for a format not in memory.
std::int64_t drawnBytes(const AVFrame& frame) {
    const auto bits = storedBits(frame.format);
    return bits && frame.width > 0 && frame.height > 0 ? bytesOf(frame.width, frame.height, *bits) : 0;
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
    // Where a codec is decoded from the stream's start for every time (see resumes), the frame
    // put out after the one last answered, and whether the decoder stands there still.
    AVFrame* ahead = nullptr;
    bool standsAfterHeld = false;
    bool flushed = false;  // the end of the stream was handed to the decoder
    // The lowest time a seek aims at, on the demuxer's clock: 0 in a file that states its tracks'
    // times; a transport stream's own first time, below 0 when FFmpeg unwrapped a clock that
    // passed 2^33 after the recording began.
    double earliest = 0;
    bool ownClock = false;  // a transport stream, whose times count from its video's first
    // An intra-only codec's every packet is a key frame, whatever the container marks.
    bool intraOnly = false;
    // Which frames put out after a seek a grab takes (see FrameChoice).
    std::optional<FrameChoice> choice;
    bool paletteDue = false;  // the stream's palette is to be handed to the decoder again
    int packetsRead = 0;  // since the seek or the last frame taken
    int packetsPast = 0;  // read since the seek past the time asked, with no start put out
    // The decoding time of the first packet read since the seek, where the seek landed, and where
    // in the file that packet lies.
    double landed = std::numeric_limits<double>::quiet_NaN();
    std::int64_t landedAt = -1;
    const AVCodec* decoderCodec = nullptr;  // FFmpeg's decoder, opened afresh where a flush forgets too little
    // What the buffers of the decoder's frames take now, against what they may take together:
    // every frame it draws (the one it draws into, its references, the frames it holds back to put
    // them in order, the ones this generator keeps), counted until the last of their references
    // is let go of; and the converted copies the road holds, until it lets go of the last picture
    // over them. Declared before the decoders, whose last frames it outlives.
    std::shared_ptr<FrameAccount> account = ownedAccount();
    // AV1 is decoded by libdav1d itself, into pictures the account allocates; every other codec by
    // FFmpeg's decoder.
    std::unique_ptr<AV1Decoder> av1;
    // A decoder that allocates its frames itself: its frames are counted as it hands them out.
    bool countsHandedOut = false;
    std::int64_t declaredWidth = 0, declaredHeight = 0;
    // The cost of decoding: the most processor time a unit of work took (see workOf), measured
    // packet by packet; before the first, what probing the movie cost, else a prior.
    double nanosecondsPerUnit = 0;
    bool measured = false;
    std::int64_t frameBytes = 0;  // of the frames as last drawn, else as the stream declares them
    bool outOfTime = false;       // a packet was not decoded as what is left could not pay for it

    static std::shared_ptr<FrameAccount> ownedAccount() {
        auto owned = std::make_shared<FrameAccount>();
        owned->self = owned;
        return owned;
    }
    void refuse(std::string text) { account->refuse(std::move(text)); }
    bool refused() const { return account->refused(); }
    // Whether decoding has stopped for good: the budget is spent or a frame's memory was refused.
    bool stopped() const { return outOfTime || movie->expired() || refused(); }

    ~State() {
        sws_freeContext(scaler);
        av_frame_free(&ahead);
        av_frame_free(&held);
        av_frame_free(&decoded);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }

    Error failure(int status) const {
        if (auto refusal = account->refusal()) return Error{*refusal};
        if (outOfTime || movie->expired()) return Error{"reading the movie took too long"};
        if (status == packetsSpent)
            return Error{"the " + std::to_string(maxPacketsPerGrab) +
                         " packets of the video one reading may take held no frame that could be drawn"};
        return Error{errorText(status)};
    }

    static std::int64_t stampOf(const AVFrame& frame) { return FrameChoice::stampOf(frame); }

    // A frame's time; a frame without one has been given the time after the frame before it as
    // it came out (see FrameChoice::judge), else it is never taken.
    double timeOf(const AVFrame& frame) const { return choice->timeOf(frame); }

    // Places the demuxer on the key frame at or before `seconds` (backward), or at or after it.
    int place(double seconds, bool backward) {
        const std::int64_t target = std::llround(std::max(seconds + start, earliest) / av_q2d(timeBase));
        int status = av_seek_frame(movie->format, stream, target, backward ? AVSEEK_FLAG_BACKWARD : 0);
        if (status < 0 && backward) status = av_seek_frame(movie->format, stream, target, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
        return status;
    }

    int seek(double seconds, bool backward) {
        if (int status = place(seconds, backward); status < 0) return status;
        return flush(false);
    }

    // Places the demuxer at the stream's beginning: a transport stream at its first byte, as its
    // first packets are decoded before the video's first time (and its clock may have wrapped).
    int seekStart() {
        const int status = ownClock ? av_seek_frame(movie->format, stream, 0, AVSEEK_FLAG_BYTE) : place(-start, true);
        if (status < 0) return status;
        return flush(true);
    }

    // Forgets what the decoder holds and what the grab knew of it, after a seek.
    int flush(bool atStreamStart) {
        if (int status = restartDecoder(); status < 0) return status;
        flushed = false;
        standsAfterHeld = false;
        paletteDue = unsigned(stream) < movie->palettes.size() && !movie->palettes[stream].empty();
        choice->restart(atStreamStart);
        packetsRead = 0;
        packetsPast = 0;
        landed = std::numeric_limits<double>::quiet_NaN();
        landedAt = -1;
        return 0;
    }

    // Hands a packet of the stream to the decoder, numbered, noting a packet refused as damaged.
    int sendPacket(const AVPacket& sent) {
        const std::int64_t number = choice->sent(sent);
        int status = 0;
        if (av1) {
            status = av1->send(&sent, number);
        } else {
            codec->reordered_opaque = number;
            status = avcodec_send_packet(codec, &sent);
        }
        if (status == AVERROR_INVALIDDATA) choice->refused(number);
        return status;
    }

    int endStream() { return av1 ? av1->send(nullptr, 0) : avcodec_send_packet(codec, nullptr); }

    // Opens FFmpeg's decoder for the stream: on one thread, the one that reads the movie (a
    // decoder with threads of its own decodes frames ahead of the one asked for, more of them the
    // more cores the machine has, and its work is not the reading thread's to count; decoded here,
    // a movie costs the same work on any machine and its budget counts it on the thread that
    // spends it), and every frame it draws held, with all it holds, to what is left for its frames.
    int openDecoder() {
        avcodec_free_context(&codec);
        codec = avcodec_alloc_context3(decoderCodec);
        if (!codec) return AVERROR(ENOMEM);
        const AVStream& track = *movie->format->streams[stream];
        if (int status = avcodec_parameters_to_context(codec, track.codecpar); status < 0) return status;
        codec->pkt_timebase = track.time_base;
        codec->thread_count = 1;
        codec->max_pixels = maxMovieFramePixels;
        // H.264's decoder holds back the frames it has not recovered since a flush, those of an I
        // frame that opens a group without a recovery point's message included: they are put out,
        // marked, and FrameChoice tells which of them show.
        if (choice->starts() == FrameChoice::Starts::atRecovery)
            codec->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
        codec->opaque = this;
        codec->get_buffer2 = boundedBuffer;
        return avcodec_open2(codec, decoderCodec, nullptr);
    }

    // Forgets every frame and packet the decoder holds; a decoder that draws each frame over the
    // one before keeps that frame through a flush, and is opened afresh.
    int restartDecoder() {
        if (av1) av1->flush();
        else if (choice->starts() == FrameChoice::Starts::atStreamStart) return openDecoder();
        else avcodec_flush_buffers(codec);
        return 0;
    }

    // The decoder's next frame into `decoded`, as avcodec_receive_frame gives it; a frame of a
    // decoder that allocates its own is counted from here until it is let go of.
    int receiveFrame() {
        const int status = av1 ? av1->receive(decoded) : avcodec_receive_frame(codec, decoded);
        if (av1) {
            if (const std::int64_t number = av1->refused()) choice->refused(number);
        }
        if (status != 0 || !countsHandedOut) return status;
        return countHandedOut(*decoded) ? 0 : AVERROR(ERANGE);
    }

    bool countHandedOut(AVFrame& frame);

    // A packet's decoding work, in units whose cost is learnt as the movie is decoded: the bytes
    // of the frame it is drawn into, and its own bytes, which an entropy coder reads one by one.
    double workOf(std::int64_t packetBytes) const {
        return double(std::max<std::int64_t>(frameBytes, 1)) + packetBytesWeight * double(std::max<std::int64_t>(packetBytes, 0));
    }

    // What decoding a packet of so many bytes is expected to cost, by the dearest unit yet.
    ProcessorTime::Duration forecast(std::int64_t packetBytes) const {
        return ProcessorTime::Duration{std::int64_t(nanosecondsPerUnit * workOf(packetBytes))};
    }

    // Learns from a packet just decoded: its processor time for its work, which is that of the
    // largest frame yet (a packet that begins frames of a new size is drawn into one of them).
    void learn(ProcessorTime::Duration spent, std::int64_t packetBytes) {
        frameBytes = std::max(frameBytes, account->largestFrame());
        const double rate = double(spent.count()) / workOf(packetBytes);
        nanosecondsPerUnit = measured ? std::max(nanosecondsPerUnit, rate) : rate;
        measured = true;
    }

    // The next frame the decoder gives into `decoded`, judged (see FrameChoice): 0, AVERROR_EOF,
    // nothingBefore when no start was put out since the seek and the packets read are decoded
    // past `past` (a start from there on lies past it too), packetsSpent, or an error. Each packet
    // is decoded only when what is left of the budget pays for its forecast cost, as one packet's
    // decoding is not stopped once it has begun.
    int next(double past = std::numeric_limits<double>::infinity()) {
        // The packet whose decoding is being timed, and when it was handed over: a decoder that
        // decodes as frames are asked for spends it in avcodec_receive_frame.
        std::int64_t pendingBytes = -1;
        ProcessorTime::Duration pendingSince{0};
        auto settle = [&] {
            if (pendingBytes < 0) return;
            learn(ProcessorTime::thisThread() - pendingSince, pendingBytes);
            pendingBytes = -1;
        };
        while (packetsRead < maxPacketsPerGrab) {
            // Once a packet could not be paid for, none is read again: what is left only shrinks.
            if (outOfTime || movie->expired()) return AVERROR_EXIT;
            if (refused()) return AVERROR(ERANGE);
            int status = receiveFrame();
            if (status != AVERROR(EAGAIN)) {
                settle();
                if (status == 0) {
                    frameBytes = std::max(frameBytes, drawnBytes(*decoded));
                    choice->judge(*decoded, flushed);
                    if (choice->taken()) packetsRead = 0;
                }
                return status;
            }
            settle();
            status = av_read_frame(movie->format, packet);
            if (status == AVERROR_EOF || (status < 0 && avio_feof(movie->format->pb))) {
                if (flushed) return AVERROR_EOF;
                flushed = true;
                endStream();
                continue;
            }
            if (status == AVERROR(ENOMEM)) {
                // The demuxer could not gather a packet within the size any one buffer may have.
                refuse(framesOf(declaredWidth, declaredHeight) + " are too large: a frame's data is more than the " +
                       std::to_string(maxLibraryAllocation >> 20) + " MB a buffer may hold");
                return status;
            }
            if (status < 0) return status;
            if (packet->stream_index == stream) {
                const std::int64_t decodedAt = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
                const double decodedTime = double(decodedAt) * av_q2d(timeBase) - start;
                if (decodedAt != AV_NOPTS_VALUE && std::isnan(landed)) {
                    landed = decodedTime;
                    landedAt = packet->pos;
                }
                if (decodedAt != AV_NOPTS_VALUE && decodedTime > past + sameTime && !choice->started() &&
                    (!choice->keySent() || ++packetsPast > reorderAllowance)) {
                    av_packet_unref(packet);
                    return nothingBefore;
                }
                ++packetsRead;
                // A transport stream is sought by its decoding times, between key frames: what
                // comes before the first key packet is shown before any start and is not decoded
                // (but by H.264's decoder, whose starts it tells itself).
                if (ownClock && !choice->keySent() && !(packet->flags & AV_PKT_FLAG_KEY) &&
                    choice->starts() == FrameChoice::Starts::atKeyFrames && !intraOnly) {
                    av_packet_unref(packet);
                    continue;
                }
                if (forecast(packet->size) > movie->deadline.left()) {
                    outOfTime = true;
                    av_packet_unref(packet);
                    return AVERROR_EXIT;
                }
                if (paletteDue) {
                    paletteDue = false;
                    const std::vector<std::uint8_t>& palette = movie->palettes[stream];
                    if (!av_packet_get_side_data(packet, AV_PKT_DATA_PALETTE, nullptr)) {
                        if (std::uint8_t* data = av_packet_new_side_data(packet, AV_PKT_DATA_PALETTE, palette.size()))
                            std::memcpy(data, palette.data(), palette.size());
                    }
                }
                pendingBytes = packet->size;
                pendingSince = ProcessorTime::thisThread();
                status = sendPacket(*packet);
                // A packet refused as damaged is passed over as a player passes it: the decoder
                // goes on with the next.
                if (status < 0 && status != AVERROR_INVALIDDATA && status != AVERROR(EAGAIN)) {
                    av_packet_unref(packet);
                    return status;
                }
            }
            av_packet_unref(packet);
        }
        return packetsSpent;
    }

    // The first frame taken into `decoded`: 0, nothingBefore once the frames or packets are past
    // `past` with none taken, or what next answered.
    int firstTaken(double past) {
        for (;;) {
            if (int status = next(past); status < 0) return status;
            if (choice->taken()) return 0;
            if (stampOf(*decoded) != AV_NOPTS_VALUE && timeOf(*decoded) > past + sameTime && !choice->farAhead())
                return nothingBefore;
        }
    }

    // Storage for a converted copy of the frame, counted in the account until the last picture
    // over it is let go of; nothing when it would pass the frames' share of the request. The
    // decoder's frames are counted, in a refusal, by the largest it was given with its tables.
    std::shared_ptr<std::vector<std::uint8_t>> copyStorage(const AVFrame& frame, std::size_t bytes) {
        const auto bits = storedBits(frame.format);
        const std::int64_t frameBytes = std::max(drawnBytes(frame), account->largestFrame());
        return account->copyStorage(FrameSize{frame.width, frame.height, bits.value_or(0), frameBytes}, bytes);
    }

    // The converted pixels as a picture turned upright, the turned copy counted as the first was.
    Result<PlatformImage::Picture, Error> finished(const AVFrame& frame, PlatformImage::PixelFormat format, int width,
                                                   int height, std::size_t rowBytes,
                                                   std::shared_ptr<std::vector<std::uint8_t>> pixels) {
        auto picture = PlatformImage::Picture::wrap(width, height, format, rowBytes, std::move(pixels));
        if (!picture) return fail(Error{PlatformImage::description(picture.error())});
        if (quarterTurns % 4 == 0) return std::move(picture).value();
        auto storage = copyStorage(frame, rowBytes * height);
        if (!storage) return fail(failure(AVERROR(ENOMEM)));
        return turnedInto(picture.value(), quarterTurns, std::move(storage));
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

        if (range == Range::dolbyVision) return convertDolbyVision(frame, outWidth, outHeight);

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
        auto pixels = copyStorage(frame, rowBytes * outHeight);
        if (!pixels) return fail(failure(AVERROR(ENOMEM)));
        std::uint8_t* planes[4] = {pixels->data(), nullptr, nullptr, nullptr};
        int strides[4] = {int(rowBytes), 0, 0, 0};
        if (sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides) != outHeight)
            return fail(Error{"the frame could not be scaled"});

        PlatformImage::PixelFormat format;
        format.sample = extended ? PlatformImage::Sample::uint16 : PlatformImage::Sample::uint8;
        auto upright = finished(frame, format, outWidth, outHeight, rowBytes, std::move(pixels));
        if (!upright) return fail(upright.error());
        Frame result{std::move(upright).value(), timeOf(frame), Signal::standard};
        if (extended) result.signal = transfer == Transfer::pq ? Signal::pq : Signal::hlg;
        return result;
    }

    // The base layer's components as stored, each 16 bits, chroma at full resolution, with the
    // frame's reshaping metadata when it carries one; turned upright like any frame.
    Result<Frame, Error> convertDolbyVision(const AVFrame& frame, int outWidth, int outHeight) {
        auto metadata = dolbyVisionOf(frame);
        scaler = sws_getCachedContext(scaler, frame.width, frame.height, AVPixelFormat(frame.format), outWidth,
                                      outHeight, AV_PIX_FMT_YUV444P16, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr,
                                      nullptr);
        if (!scaler) return fail(Error{"the frame's pixel format cannot be converted"});
        const std::size_t plane = std::size_t(outWidth) * outHeight;
        // The gathered planes are counted as a copy while they live.
        auto gathered = copyStorage(frame, plane * 3 * sizeof(std::uint16_t));
        if (!gathered) return fail(failure(AVERROR(ENOMEM)));
        auto* planes = reinterpret_cast<std::uint16_t*>(gathered->data());
        std::uint8_t* targets[4] = {reinterpret_cast<std::uint8_t*>(planes),
                                    reinterpret_cast<std::uint8_t*>(planes + plane),
                                    reinterpret_cast<std::uint8_t*>(planes + 2 * plane), nullptr};
        int strides[4] = {outWidth * 2, outWidth * 2, outWidth * 2, 0};
        if (sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, targets, strides) != outHeight)
            return fail(Error{"the frame could not be scaled"});
        // Interleaved as three 16-bit samples a pixel.
        const std::size_t rowBytes = std::size_t(outWidth) * 6;
        auto pixels = copyStorage(frame, rowBytes * outHeight);
        if (!pixels) return fail(failure(AVERROR(ENOMEM)));
        auto* samples = reinterpret_cast<std::uint16_t*>(pixels->data());
        for (std::size_t i = 0; i < plane; ++i)
            for (int c = 0; c < 3; ++c) samples[i * 3 + c] = planes[c * plane + i];
        gathered.reset();
        PlatformImage::PixelFormat format;
        format.sample = PlatformImage::Sample::uint16;
        auto upright = finished(frame, format, outWidth, outHeight, rowBytes, std::move(pixels));
        if (!upright) return fail(upright.error());
        return Frame{std::move(upright).value(), timeOf(frame), Signal::dolbyVision, std::move(metadata)};
    }

    // Seeks to the start at or before `seconds` and decodes into `decoded` the first frame taken.
    // A seek may land past that start (a transport stream is searched by its decoding times, not
    // its key frames; a gradual refresh completes frames after its key mark), on a key frame the
    // decoder refuses or draws over damage, or on a frame that is not whole (a codec whose every
    // frame is drawn over the one before): when the first frame taken then lies past `seconds`, or
    // the frames and packets pass it with none taken, or the start is damaged, the seek goes
    // further back, before where it landed and twice as far each time, to the start if it must.
    // From the start, `anyTime` takes the first frame taken wherever it lies, and a damaged start
    // is taken as playing shows it. 0 with a frame at or before `seconds` (or, with `anyTime`,
    // any); startsAfter with the stream's own first frame, which lies after `seconds`, when nothing
    // before it failed to draw; else what the last try met: AVERROR_EOF or nothingBefore when no
    // frame was taken in time, or an error.
    int seekBefore(double seconds, bool anyTime) {
        const bool onlyFromStart = choice->starts() == FrameChoice::Starts::atStreamStart;
        double from = onlyFromStart ? -std::numeric_limits<double>::infinity() : seconds;
        // Where a transport stream's seek goes back by its bytes (below).
        std::int64_t backTo = -1;
        for (double back = 1;; back *= 2) {
            // At the start the seek's target is the stream's beginning, which no frame precedes.
            const bool fromStart = from + start <= earliest || backTo == 0;
            int placed = 0;
            if (fromStart) placed = seekStart();
            else if (backTo > 0) placed = seekBytes(backTo);
            else placed = seek(from, true);
            if (placed < 0) return placed;
            const bool anywhere = fromStart && anyTime;
            // From the start, the first frame taken is read wherever it lies: the stream's own
            // first frame is shown before it.
            const int status = firstTaken(fromStart ? std::numeric_limits<double>::infinity() : seconds);
            const bool whole = status == 0 && (fromStart || !choice->startDamaged());
            if (whole && (anywhere || timeOf(*decoded) <= seconds + sameTime)) return 0;
            // The stream starts after the time only where its own first frame does: not where
            // frames before the one taken failed to draw.
            if (fromStart) return status == 0 ? (choice->failedBefore() ? nothingBefore : startsAfter) : status;
            if (stopped() || (status < 0 && status != AVERROR_EOF && status != nothingBefore)) return status;
            from = std::min(seconds - back, std::isnan(landed) ? from - back : landed - sameTime);
            // A transport stream is searched by the times of the packets its demuxer has met,
            // every one of which it then lists as a key frame: a second search may land where the
            // first one read, or at the stream's start, and decode from a key frame far back.
            // Where the packets before a key frame are read but not decoded, the seek goes back
            // in the stream's bytes instead, at its mean rate, before where the last one landed.
            if (ownClock && choice->starts() == FrameChoice::Starts::atKeyFrames && landedAt > 0 &&
                movie->format->bit_rate > 0)
                backTo = std::max<std::int64_t>(0, landedAt - std::int64_t(back * double(movie->format->bit_rate) / 8));
        }
    }

    // Places the demuxer at a byte of a transport stream, which it reads on from the next packet.
    int seekBytes(std::int64_t position) {
        if (int status = av_seek_frame(movie->format, stream, position, AVSEEK_FLAG_BYTE); status < 0) return status;
        return flush(false);
    }

    // Why no frame is answered at a time when the stream was read without fault: damaged data (a
    // packet the decoder refused, a frame it marked), else no frame there.
    Error noFrame(int status) const {
        if (stopped() || (status != AVERROR_EOF && status != nothingBefore)) return failure(status);
        if (const int damage = choice->lastDamage()) return Error{errorText(damage)};
        return Error{"the movie has no frame at that time"};
    }

    // The first frame taken after a seek to the start at or before `seconds`.
    Result<Frame, Error> anyNear(double seconds) {
        if (int status = seekBefore(seconds, true); status < 0) return fail(noFrame(status));
        return convert(*decoded);
    }

    // The frame shown at `seconds`, as playing shows the frames put out: the last one taken before
    // the first put out after the time (a frame put out with an earlier time than the one before
    // it shows late, at once; a packet refused shows the frame before it on); else the failure.
    Result<Frame, Error> exactly(double seconds) {
        int status = 0;
        if (resumes(seconds)) {
            // The frame answered last is shown still, or the decoder goes on from there.
            if (!ahead->buf[0]) return convert(*held);
            if (timeOf(*ahead) > seconds + sameTime) return convert(*held);
            av_frame_unref(held);
            av_frame_move_ref(held, ahead);
        } else {
            av_frame_unref(held);
            av_frame_unref(ahead);
            status = seekBefore(seconds, false);
            if (status < 0) return fail(noFrame(status));
            // The first frame, which the stream shows from its start when it lies after the time.
            av_frame_move_ref(held, decoded);
            if (status == startsAfter) return convert(*held);
        }
        standsAfterHeld = false;
        bool keptAhead = false;
        for (;;) {
            status = next();
            if (status == AVERROR_EOF) break;
            if (status < 0) {
                // A damaged stream shows its last frame on. A frame that could not be reached
                // within the budget or the request's memory is no frame at that time: the one
                // before it is not answered in its place.
                if (!stopped()) break;
                return fail(failure(status));
            }
            if (stampOf(*decoded) == AV_NOPTS_VALUE) continue;
            if (timeOf(*decoded) > seconds + sameTime) {
                // A time far past the frame before may be damaged: the frame after it tells.
                if (choice->farAhead()) continue;
                keptAhead = choice->taken();
                if (keptAhead) av_frame_move_ref(ahead, decoded);
                break;
            }
            if (!choice->taken()) continue;
            av_frame_unref(held);
            av_frame_move_ref(held, decoded);
        }
        standsAfterHeld = choice->starts() == FrameChoice::Starts::atStreamStart && (keptAhead || status == AVERROR_EOF);
        return convert(*held);
    }

    // Whether a time can be answered by going on from the last one answered rather than by a seek:
    // for a codec decoded from the stream's start for every time (where the candidate times of a
    // poster, each later than the one before, would each decode the movie again up to it), when
    // the decoder still stands after the frame answered last and the time is not before it.
    bool resumes(double seconds) const {
        return standsAfterHeld && held->buf[0] && timeOf(*held) <= seconds + sameTime;
    }

    // The first frame from the start at or after `seconds`, when it lies within `after` and is whole
    // without what comes before it.
    std::optional<Result<Frame, Error>> forward(double seconds, double after) {
        if (choice->starts() == FrameChoice::Starts::atStreamStart) return std::nullopt;
        if (seek(seconds, false) < 0) return std::nullopt;
        // A damaged start is drawn as playing draws it only when decoded from before it.
        if (firstTaken(seconds + after) < 0 || choice->startDamaged()) return std::nullopt;
        const double time = timeOf(*decoded);
        if (time < seconds - sameTime || time > seconds + after + sameTime) return std::nullopt;
        return convert(*decoded);
    }
};

FrameGenerator::FrameGenerator(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameGenerator::FrameGenerator(FrameGenerator&&) noexcept = default;
FrameGenerator& FrameGenerator::operator=(FrameGenerator&&) noexcept = default;
FrameGenerator::~FrameGenerator() = default;

namespace {

// Frames up to this size are drawn whatever data the track holds.
constexpr std::int64_t uncheckedFramePixels = std::int64_t{4096} * 4096;
// The old QuickTime codecs code every line or block of a key frame, so that even a frame of one
// colour costs them a byte for every few hundred pixels: a track of more pixels than this many for
// each byte of its samples is no movie their encoders made. Their decoders would still draw (and
// the service hold) the whole frame. Modern codecs predict whole frames from nothing and are not
// judged so.
constexpr std::int64_t maxPixelsPerDataByte = 4096;
constexpr AVCodecID codedEveryBlock[] = {AV_CODEC_ID_QTRLE, AV_CODEC_ID_CINEPAK, AV_CODEC_ID_RPZA, AV_CODEC_ID_SMC};

// A refusal of a track whose frame claims a size its samples cannot fill, before any frame of that
// size is allocated; nothing when the track is in proportion or its samples are not indexed.
std::optional<Error> claimedBeyondData(const AVStream& stream) {
    if (std::find(std::begin(codedEveryBlock), std::end(codedEveryBlock), stream.codecpar->codec_id) ==
        std::end(codedEveryBlock))
        return std::nullopt;
    const std::int64_t width = stream.codecpar->width, height = stream.codecpar->height;
    if (width <= 0 || height <= 0 || width * height <= uncheckedFramePixels) return std::nullopt;
    auto* indexed = const_cast<AVStream*>(&stream);
    const int count = avformat_index_get_entries_count(indexed);
    if (count <= 0) return std::nullopt;
    std::int64_t bytes = 0;
    for (int i = 0; i < count; ++i)
        if (const AVIndexEntry* entry = avformat_index_get_entry(indexed, i)) bytes += entry->size;
    if (width * height / maxPixelsPerDataByte <= bytes) return std::nullopt;
    return Error{"the track claims frames of " + std::to_string(width) + " × " + std::to_string(height) +
                 " pixels, more than its " + std::to_string(bytes) + " bytes of samples can fill"};
}

// The bytes of one converted copy of a frame drawn within maxPixel in the range's samples.
std::int64_t convertedBytes(std::int64_t width, std::int64_t height, int maxPixel, Range range) {
    if (width <= 0 || height <= 0) return 0;
    const double scale = std::min(1.0, double(std::max(maxPixel, 1)) / double(std::max(width, height)));
    const std::int64_t pixels = std::max<std::int64_t>(1, std::llround(double(width) * scale)) *
                                std::max<std::int64_t>(1, std::llround(double(height) * scale));
    // A Dolby Vision frame is first gathered as three planes of 16 bits, then interleaved.
    const int bytesPerPixel = range == Range::standard ? 3 : range == Range::extended ? 6 : 12;
    return pixels * bytesPerPixel;
}

// Every frame the decoder draws comes from FFmpeg's pools once it fits beside every frame buffer
// the decoder holds already, each counted until it is let go of: what the decoder really keeps,
// whatever its stream declares it may.
int boundedBuffer(AVCodecContext* codec, AVFrame* frame, int flags) {
    auto& state = *static_cast<FrameGenerator::State*>(codec->opaque);
    FrameAccount& account = *state.account;
    const std::optional<int> bits = storedBits(frame->format);
    const std::int64_t tables = pictureTablesBytes(codec->codec_id, frame->width, frame->height);
    const FrameSize size{frame->width, frame->height, bits.value_or(0),
                         bits ? bytesOf(frame->width, frame->height, *bits) + tables : 0};
    if (bits) {
        if (const std::int64_t plane = largestPlaneBytes(frame->width, frame->height, frame->format);
            plane > std::int64_t(maxLibraryAllocation)) {
            account.refuse(pastOneBuffer(frame->width, frame->height, *bits, plane));
            return AVERROR(ERANGE);
        }
        // The frame's pixels and tables first, before its padded buffers are allocated.
        if (account.refuses(size)) return AVERROR(ERANGE);
    }
    if (int status = avcodec_default_get_buffer2(codec, frame, flags); status < 0) return status;
    const bool counted = wrapCounted(*frame, account, tables, [&](std::int64_t buffer) {
        if (!bits) {
            account.take(buffer);
            return true;
        }
        return account.admit(size, buffer);
    });
    return counted ? 0 : (account.refused() ? AVERROR(ERANGE) : AVERROR(ENOMEM));
}

// The cost of a unit of decoding work before any packet is measured: what probing the movie cost
// (it decodes the first frames on this thread) for the first sample, else the prior.
double forecastRate(const MovieAsset::State& movie, const AVStream& stream, const FrameGenerator::State& state) {
    if (movie.probeTime.count() <= 0 || state.frameBytes <= 0) return priorNanosecondsPerUnit;
    auto* indexed = const_cast<AVStream*>(&stream);
    const AVIndexEntry* first = avformat_index_get_entries_count(indexed) > 0 ? avformat_index_get_entry(indexed, 0) : nullptr;
    return std::max(priorNanosecondsPerUnit, double(movie.probeTime.count()) / state.workOf(first ? first->size : 0));
}

}  // namespace

bool FrameGenerator::State::countHandedOut(AVFrame& frame) {
    const std::optional<int> bits = storedBits(frame.format);
    const FrameSize size{frame.width, frame.height, bits.value_or(0), bits ? bytesOf(frame.width, frame.height, *bits) : 0};
    return wrapCounted(frame, *account, 0, [&](std::int64_t buffer) {
        if (!bits) {
            account->take(buffer);
            return true;
        }
        return account->admit(size, buffer);
    });
}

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
    // A frame's time is counted from the start of the movie's clock: in a file that states its
    // tracks' times (MP4, QuickTime), where its earliest track begins, so a video track that starts
    // later shows its first frame at its offset. A transport stream's clock starts where the
    // recorder's happened to stand, each track's first time offset by what its coding holds before
    // it (the sound's priming): there the video's own first frame is at 0.
    const double formatStart =
        movie.format->start_time != AV_NOPTS_VALUE ? double(movie.format->start_time) / AV_TIME_BASE : 0;
    const bool ownClock = std::strcmp(movie.format->iformat->name, "mpegts") == 0;
    if (stream.start_time == AV_NOPTS_VALUE) state->start = ownClock ? formatStart : 0;
    else if (ownClock) state->start = double(stream.start_time) * av_q2d(stream.time_base);
    else state->start = std::min(double(stream.start_time) * av_q2d(stream.time_base), formatStart);
    // A seek aims no lower than the file's 0, or than the transport stream's own start, which is
    // below 0 where its clock wrapped (FFmpeg counts the times before the wrap as negative).
    state->ownClock = ownClock;
    state->earliest = ownClock ? state->start : 0;
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream.codecpar->codec_id);
    state->intraOnly = descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY);
    // One frame's time where the stream declares no duration of its own, in its time base.
    std::int64_t frameTicks = 0;
    const AVRational rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
    if (rate.num > 0 && rate.den > 0) frameTicks = av_rescale_q(1, av_inv_q(rate), stream.time_base);
    const bool storedIndex = std::strstr(movie.format->iformat->name, "mov") != nullptr;
    const bool clockBreaks = movie.format->iformat->flags & AVFMT_TS_DISCONT;
    state->choice.emplace(FrameChoice::startsOf(stream.codecpar->codec_id), stream, storedIndex, clockBreaks,
                          state->start, frameTicks);
    state->maxPixel = maxPixel;
    state->range = range;
    state->quarterTurns = track.transform.quarterTurns();
    if (track.format) state->trackTransfer = track.format->transfer;

    if (auto absurd = claimedBeyondData(stream)) return fail(*absurd);
    // The frames' size as probed, else as the container declares it: probing forgets a size past
    // the cap, which the decoder then refuses with nothing to say why.
    std::int64_t width = stream.codecpar->width, height = stream.codecpar->height;
    if ((width <= 0 || height <= 0) && unsigned(track.stream) < movie.declaredSizes.size()) {
        width = movie.declaredSizes[track.stream].first;
        height = movie.declaredSizes[track.stream].second;
    }
    if (width > 0 && height > 0 && width * height > maxMovieFramePixels)
        return fail(Error{framesOf(width, height) + " are too large: more than the 8192 × 8192 pixels a frame may have"});
    // The decoder holds the cap to rows padded to its alignment.
    if (width > 0 && height > 0 && FFALIGN(width, decoderRowAlignment) * height > maxMovieFramePixels)
        return fail(Error{framesOf(width, height) + " are too large: with their rows padded to " +
                          std::to_string(FFALIGN(width, decoderRowAlignment)) +
                          " pixels, more than the 8192 × 8192 pixels a frame may have"});
    // The frame's bytes, planes by bits: two of them (the one drawn into and one kept) held with
    // one converted copy, the least a grab holds, to the frames' share of the request, and its
    // largest plane to the largest buffer, before anything is decoded; then every buffer the
    // decoder holds and every copy the road keeps, as they are asked for.
    const std::optional<int> bits = storedBits(stream.codecpar->format);
    const std::int64_t frameBytes = width > 0 && height > 0 ? bytesOf(width, height, bits.value_or(unknownFormatBits)) : 0;
    const std::int64_t copyBytes = convertedBytes(width, height, maxPixel, range);
    const std::int64_t available = maxFramesBytes - copyBytes;
    if (bits && frameBytes > 0 && available / frameBytes < 2)
        return fail(Error{pastFramesShare(width, height, *bits, 2, 2 * frameBytes, copyBytes)});
    if (bits && frameBytes > 0) {
        if (const std::int64_t plane = largestPlaneBytes(width, height, stream.codecpar->format);
            plane > std::int64_t(maxLibraryAllocation))
            return fail(Error{pastOneBuffer(width, height, *bits, plane)});
    }
    state->packet = av_packet_alloc();
    state->decoded = av_frame_alloc();
    state->held = av_frame_alloc();
    state->ahead = av_frame_alloc();
    if (!state->packet || !state->decoded || !state->held || !state->ahead) return fail(Error{"out of memory"});
    state->declaredWidth = width;
    state->declaredHeight = height;
    state->frameBytes = frameBytes;
    state->nanosecondsPerUnit = forecastRate(movie, stream, *state);
    if (stream.codecpar->codec_id == AV_CODEC_ID_AV1) {
        auto av1 = AV1Decoder::create(*state->account, maxMovieFramePixels);
        if (!av1) return fail(av1.error());
        state->av1 = std::move(av1).value();
        return FrameGenerator(std::move(state));
    }

    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!decoder) return fail(Error{"no decoder reads this video"});
    if (!(decoder->capabilities & AV_CODEC_CAP_DR1)) {
        // A decoder that allocates its frames itself is counted by the frames it hands out. One
        // that keeps no reference frames (uncompressed video, intra-only codecs) holds no more;
        // one that keeps references is first held to all it may keep.
        state->countsHandedOut = true;
        const bool keepsReferences = !state->intraOnly;
        if (keepsReferences && frameBytes > 0 && ownPoolFrames * frameBytes > available)
            return fail(Error{pastFramesShare(width, height, bits.value_or(unknownFormatBits), ownPoolFrames,
                                              ownPoolFrames * frameBytes, copyBytes)});
    }
    state->decoderCodec = decoder;
    if (int status = state->openDecoder(); status < 0)
        return fail(Error{status == AVERROR(ENOMEM) ? "out of memory" : errorText(status)});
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
    const std::size_t bytes = std::size_t(picture.width()) * picture.height() * picture.format().bytesPerPixel();
    return turnedInto(picture, quarterTurns, std::make_shared<std::vector<std::uint8_t>>(bytes));
}

PlatformImage::Picture turnedInto(const PlatformImage::Picture& picture, int quarterTurns,
                                  std::shared_ptr<std::vector<std::uint8_t>> storage) {
    quarterTurns = ((quarterTurns % 4) + 4) % 4;
    if (quarterTurns == 0) return picture;
    const int width = picture.width(), height = picture.height();
    const std::size_t pixelBytes = std::size_t(picture.format().bytesPerPixel());
    const int outWidth = quarterTurns == 2 ? width : height;
    const int outHeight = quarterTurns == 2 ? height : width;
    const std::size_t rowBytes = std::size_t(outWidth) * pixelBytes;
    std::vector<std::uint8_t>& pixels = *storage;
    pixels.resize(rowBytes * outHeight);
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
    auto result = PlatformImage::Picture::wrap(outWidth, outHeight, picture.format(), rowBytes, std::move(storage),
                                               picture.icc());
    return result ? std::move(result).value() : picture;
}

}  // namespace Media
