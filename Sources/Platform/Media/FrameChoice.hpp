// Which of the frames a decoder puts out after a seek a grab takes: private to this folder.
//
// A grab answers with the frames a player shows when it plays the movie from its first byte: what
// the decoder puts out decoding the file in order, each frame shown until the next one's time,
// drawn over damage as the decoder conceals it; a packet the decoder refuses is not shown, and the
// frame before it stays. After a seek the decoder has none of what came before, so decoding can
// begin only where a frame is whole without it: a start. The frames put out before the first start,
// and those shown before its time (the leading frames of an open group, drawn over references the
// seek left behind), are passed over; from the start on every frame is taken, damaged or not, as
// playing shows them. Where the start itself is damaged, playing would have drawn it over what came
// before: the seek must begin earlier.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "H264Headers.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace Media {

class FrameChoice {
public:
    // How a codec's frames show that decoding can begin at them.
    enum class Starts {
        // A key frame (as the decoder marks its frame, the demuxer its packet or the container's
        // index its sample) is whole by itself, and so is every frame of an intra-only codec.
        atKeyFrames,
        // H.264: an I frame marked key or in the index, and a frame the decoder puts out as recovered
        // (decoded with the flag that puts out the frames it would otherwise hold back as not yet
        // recovered, marked corrupt): an IDR frame, an I frame of a recovery point, the P frame
        // where a gradual refresh completes; never a B frame, which may be an open group's leading
        // frame. A key mark on a frame that is not I (the first frame of a gradual refresh) does
        // not make it whole. FFmpeg's decoder makes stand-ins for the references a seek left
        // behind only where frame numbers skip: the first frame after a seek, when it is numbered
        // 0 but refers to others, is not drawn at all, and a refresh it begins is not whole.
        atRecovery,
        // Codecs whose every frame is drawn over the one before, whatever their key marks say (Road
        // Pizza, SMC): only the stream's own start.
        atStreamStart,
    };
    static Starts startsOf(AVCodecID codec);
    Starts starts() const { return starts_; }

    // `storedIndex`: the container stores an index of its samples with their sync marks (MP4,
    // QuickTime); a demuxer that builds its index as it reads (a transport stream) marks every
    // packet it meets there, key frame or not. `clockBreaks`: the container's clock may jump (a
    // transport or program stream).
    FrameChoice(Starts starts, const AVStream& stream, bool storedIndex, bool clockBreaks, double start,
                std::int64_t frameTicks);

    // Forgets what was sent and put out, after a seek; `atStreamStart` when the demuxer stands at
    // the stream's beginning.
    void restart(bool atStreamStart);

    // Notes a packet handed to the decoder and gives its number (from 1), which the decoder gives
    // back with the frames drawn from it.
    std::int64_t sent(const AVPacket& packet);
    // The packet numbered `number` was refused as damaged.
    void refused(std::int64_t number);

    // Judges the frame just put out: whether it is taken, and gives a frame without a time the
    // time after the frame before it. `draining`: put out after the end of the stream was sent.
    void judge(AVFrame& frame, bool draining);
    bool taken() const { return taken_; }
    // Whether the frame just judged lies further past the frame before it than a player waits: a
    // time damaged, after which the frames go on at their own times and it is never shown before
    // its own, or a clock that jumps, which the frames after it follow. The frame after it tells
    // which; it is never a start.
    bool farAhead() const { return farAhead_; }

    // Whether a start was put out since the seek; whether that start is damaged (its packet
    // refused, its frame marked as drawn over damage, or for the end of a gradual refresh, a frame
    // of the refresh so), which a seek must begin before.
    bool started() const { return started_; }
    // Whether a packet marked key (by the demuxer or the index) was sent since the seek.
    bool keySent() const { return lastKey_ > 0; }
    bool startDamaged() const { return startDamaged_; }
    // Whether, since the seek and before the first frame taken, a packet was refused or a frame
    // drawn over damage: frames that failed to draw, where frames not taken for want of a start
    // (an open group's leading frames, a refresh not yet complete) did not fail.
    bool failedBefore() const { return failedBefore_; }
    // FFmpeg's code for the damage met since the seek, else 0.
    int lastDamage() const { return lastDamage_; }

    static std::int64_t stampOf(const AVFrame& frame) {
        return frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
    }
    // A frame's time in the movie; a frame without one is never taken (see judge).
    double timeOf(const AVFrame& frame) const;

private:
    struct Sent {
        std::int64_t number = 0;
        bool key = false;      // marked key by the demuxer, or a sync sample of the index
        bool refused = false;
        bool fromStart = false;  // the stream's first packet, read from its beginning
        std::int64_t lastKey = 0;  // the number of the last key packet sent up to this one
    };
    const Sent* find(std::int64_t number) const;
    bool indexedSync(const AVPacket& packet) const;
    bool isStart(const AVFrame& frame, const Sent* packet, bool draining) const;

    Starts starts_;
    const AVStream* stream_;
    double start_;
    std::int64_t frameTicks_;
    std::int64_t longestWait_;  // the longest a player waits for the next frame, in the stream's ticks
    bool storedIndex_;
    bool intraOnly_ = false;
    std::optional<H264Headers> headers_;  // of H.264, to read the first frame's number after a seek

    // The packets in flight: a decoder holds back a few frames to put them in order.
    static constexpr std::size_t remembered = 64;
    std::array<Sent, remembered> sentPackets_{};
    std::int64_t packetsSent_ = 0;
    bool atStreamStart_ = false;
    std::int64_t firstSent_ = 0;  // since the seek

    bool started_ = false;
    double startTime_ = -std::numeric_limits<double>::infinity();  // of the start's frame
    bool startDamaged_ = false;
    bool failedBefore_ = false;
    std::int64_t lastKey_ = 0;      // the number of the last key packet sent
    std::int64_t lastDamaged_ = 0;  // of the last packet refused or drawn over damage
    std::int64_t undrawn_ = 0;      // of the first packet since the seek, when the decoder draws none of it
    int lastDamage_ = 0;
    bool taken_ = false;
    bool anyTaken_ = false;  // since the seek
    std::int64_t lastStamp_ = AV_NOPTS_VALUE;  // of the last frame since the seek, and its duration
    std::int64_t lastDuration_ = 0;
    bool farAhead_ = false;
};

}  // namespace Media
