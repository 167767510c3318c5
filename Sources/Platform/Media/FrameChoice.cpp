#include "FrameChoice.hpp"

#include <algorithm>
#include <cmath>

namespace Media {

namespace {

// Two frame times closer than this are one time.
constexpr double sameTime = 1e-3;
// The longest a player waits for the next frame before it takes the clock for broken and shows
// the frame at once: in a stream whose clock may jump, and in any other.
constexpr double longestWaitWhereClockBreaks = 10;
constexpr double longestWait = 3600;

}  // namespace

FrameChoice::Starts FrameChoice::startsOf(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_H264: return Starts::atRecovery;
    case AV_CODEC_ID_RPZA:
    case AV_CODEC_ID_SMC: return Starts::atStreamStart;
    default: return Starts::atKeyFrames;
    }
}

FrameChoice::FrameChoice(Starts starts, const AVStream& stream, bool storedIndex, bool clockBreaks, double start,
                         std::int64_t frameTicks)
    : starts_(starts), stream_(&stream), start_(start), frameTicks_(frameTicks),
      longestWait_(std::llround((clockBreaks ? longestWaitWhereClockBreaks : longestWait) / av_q2d(stream.time_base))),
      storedIndex_(storedIndex) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream.codecpar->codec_id);
    intraOnly_ = starts != Starts::atStreamStart && descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY);
    if (starts == Starts::atRecovery) {
        const AVCodecParameters& parameters = *stream.codecpar;
        headers_.emplace(std::span<const std::uint8_t>(parameters.extradata,
                                                       parameters.extradata ? std::size_t(parameters.extradata_size) : 0));
    }
}

void FrameChoice::restart(bool atStreamStart) {
    atStreamStart_ = atStreamStart;
    firstSent_ = packetsSent_ + 1;
    started_ = false;
    startTime_ = -std::numeric_limits<double>::infinity();
    startDamaged_ = false;
    failedBefore_ = false;
    lastKey_ = 0;
    lastDamaged_ = 0;
    undrawn_ = 0;
    lastDamage_ = 0;
    taken_ = false;
    anyTaken_ = false;
    lastStamp_ = AV_NOPTS_VALUE;
    lastDuration_ = 0;
    farAhead_ = false;
}

double FrameChoice::timeOf(const AVFrame& frame) const {
    const std::int64_t stamp = stampOf(frame);
    if (stamp == AV_NOPTS_VALUE) return 0;
    return double(stamp) * av_q2d(stream_->time_base) - start_;
}

// Whether the container's index lists the packet as a sync sample, where the demuxer's parser
// cleared its key mark (an H.264 I frame that opens a group without a recovery point's message).
bool FrameChoice::indexedSync(const AVPacket& packet) const {
    if (!storedIndex_ || packet.dts == AV_NOPTS_VALUE) return false;
    auto* stream = const_cast<AVStream*>(stream_);
    const int found = av_index_search_timestamp(stream, packet.dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
    if (found < 0) return false;
    const AVIndexEntry* entry = avformat_index_get_entry(stream, found);
    return entry && entry->timestamp == packet.dts && (entry->flags & AVINDEX_KEYFRAME) &&
           (packet.pos < 0 || entry->pos == packet.pos);
}

std::int64_t FrameChoice::sent(const AVPacket& packet) {
    const std::int64_t number = ++packetsSent_;
    Sent& noted = sentPackets_[std::size_t(number) % remembered];
    noted = Sent{number, (packet.flags & AV_PKT_FLAG_KEY) || intraOnly_ || indexedSync(packet), false,
                 atStreamStart_ && number == firstSent_, 0};
    if (noted.key) lastKey_ = number;
    noted.lastKey = lastKey_;
    // After a seek FFmpeg's H.264 decoder has no references, and makes stand-ins for them only
    // where the frame numbers skip some: a first frame numbered 0 that refers to others finds none,
    // and none of it is drawn. Playing, the frame before is there.
    if (headers_ && number == firstSent_ && !atStreamStart_ && packet.data) {
        const auto slice = headers_->firstSlice(std::span<const std::uint8_t>(packet.data, std::size_t(packet.size)));
        if (slice && !slice->idr && !slice->intra && slice->frameNumber == 0) undrawn_ = number;
    }
    // Damaged data the demuxer found: the decoder draws what it can of it.
    if (packet.flags & AV_PKT_FLAG_CORRUPT) {
        lastDamage_ = AVERROR_INVALIDDATA;
        lastDamaged_ = number;
    }
    // A key frame before the start of the movie's edit is drawn but never put out, and neither are
    // the frames before the edit: decoding begins there, and every frame put out after it shows.
    if (!started_ && (packet.flags & AV_PKT_FLAG_DISCARD) && noted.key && starts_ != Starts::atStreamStart) {
        started_ = true;
        startTime_ = -std::numeric_limits<double>::infinity();
    }
    return number;
}

const FrameChoice::Sent* FrameChoice::find(std::int64_t number) const {
    const Sent& noted = sentPackets_[std::size_t(number) % remembered];
    return noted.number == number ? &noted : nullptr;
}

void FrameChoice::refused(std::int64_t number) {
    lastDamage_ = AVERROR_INVALIDDATA;
    lastDamaged_ = std::max(lastDamaged_, number);
    if (!anyTaken_) failedBefore_ = true;
    Sent& noted = sentPackets_[std::size_t(number) % remembered];
    if (noted.number == number) noted.refused = true;
}

bool FrameChoice::isStart(const AVFrame& frame, const Sent* packet, bool draining) const {
    const bool key = packet && packet->key;
    switch (starts_) {
    case Starts::atStreamStart: return packet && packet->fromStart;
    case Starts::atRecovery: {
        // Put out as not yet recovered. The frames held back for their order and put out once the
        // stream has ended are never marked.
        const bool unrecovered = (frame.flags & AV_FRAME_FLAG_CORRUPT) || draining;
        if (frame.pict_type == AV_PICTURE_TYPE_I) return !unrecovered || key;
        return !unrecovered && frame.pict_type == AV_PICTURE_TYPE_P;
    }
    case Starts::atKeyFrames: break;
    }
    return frame.key_frame || key;
}

void FrameChoice::judge(AVFrame& frame, bool draining) {
    std::int64_t number = frame.reordered_opaque;
    // A decoder that does not give the number back keeps no frames in reorder: the frame is the
    // last packet's.
    if (number <= 0 || number > packetsSent_) number = packetsSent_;
    const Sent* packet = find(number);
    // Drawn over damaged or missing data, its errors concealed (an H.264 frame not yet recovered
    // is marked corrupt too, which is not damage).
    const bool damaged = frame.decode_error_flags != 0 ||
                         (starts_ != Starts::atRecovery && (frame.flags & AV_FRAME_FLAG_CORRUPT));
    if (damaged) {
        lastDamage_ = AVERROR_INVALIDDATA;
        lastDamaged_ = std::max(lastDamaged_, number);
    }
    farAhead_ = false;
    if (lastStamp_ != AV_NOPTS_VALUE) {
        const std::int64_t next = lastStamp_ + lastDuration_;
        const std::int64_t own = stampOf(frame);
        if (own == AV_NOPTS_VALUE) frame.best_effort_timestamp = next;
        else farAhead_ = own - next > longestWait_;
    }
    const std::int64_t stamp = stampOf(frame);
    taken_ = false;
    if (stamp != AV_NOPTS_VALUE) {
        lastStamp_ = stamp;
        lastDuration_ = frame.pkt_duration > 0 ? frame.pkt_duration : frameTicks_;
        // A time that may be damaged does not say where the frames shown from a start begin.
        if (!started_ && !farAhead_ && isStart(frame, packet, draining)) {
            started_ = true;
            startTime_ = timeOf(frame);
            // The end of a gradual refresh is whole only where every frame of the refresh, from
            // the key packet that began it, was drawn, and drawn whole.
            const bool refresh = starts_ == Starts::atRecovery && frame.pict_type != AV_PICTURE_TYPE_I;
            const std::int64_t failed = std::max(lastDamaged_, undrawn_);
            startDamaged_ = damaged || (packet && packet->refused) ||
                            (refresh && packet && failed >= packet->lastKey && failed > 0);
        }
        taken_ = started_ && timeOf(frame) >= startTime_ - sameTime;
    }
    // Damage within frames H.264's decoder would hold back as not yet recovered is not shown.
    const bool heldBack = starts_ == Starts::atRecovery && (frame.flags & AV_FRAME_FLAG_CORRUPT);
    if (damaged && !taken_ && !anyTaken_ && !heldBack) failedBefore_ = true;
    anyTaken_ = anyTaken_ || taken_;
}

}  // namespace Media
