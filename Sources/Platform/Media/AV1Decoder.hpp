// AV1 frames decoded by libdav1d on the calling thread into pictures we allocate, each counted in
// the grab's frame account from allocation to release, and handed out as FFmpeg frames: private to
// this folder. FFmpeg's own wrapper of libdav1d installs an allocator of its own, which no buffer
// callback of ours sees.
#pragma once
#include "FrameAccount.hpp"
#include "MovieAsset.hpp"
#include "Support/Result.hpp"

#include <memory>

extern "C" {
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
}

namespace Media {

class AV1Decoder {
public:
    // A decoder of one thread that decodes no frame of more than maxPixels pixels. The account
    // must outlive it and every frame it hands out.
    static Result<std::unique_ptr<AV1Decoder>, Error> create(FrameAccount& account, std::int64_t maxPixels);
    ~AV1Decoder();
    AV1Decoder(const AV1Decoder&) = delete;
    AV1Decoder& operator=(const AV1Decoder&) = delete;

    // As avcodec_send_packet: 0, AVERROR(EAGAIN) while a packet is still being taken (receive
    // first), or an error; a null packet ends the stream. The tag (a positive number) comes back
    // as the reordered_opaque of the frame shown from the packet, as FFmpeg's decoders give back
    // the one set in the codec context when a packet is sent.
    int send(const AVPacket* packet, std::int64_t tag);
    // As avcodec_receive_frame: 0 with the next frame, AVERROR(EAGAIN) when it needs a packet,
    // AVERROR_EOF after the end of the stream, or an error (AVERROR(ERANGE) once a picture's memory
    // was refused; the account says why). A packet libdav1d refuses as damaged is passed over;
    // refused() tells which.
    int receive(AVFrame* frame);
    // The tag of the first packet refused as damaged since last asked, else 0.
    std::int64_t refused();
    // Forgets every frame and packet in flight, as after a seek, and the pictures kept for reuse.
    void flush();
    // How many pictures were allocated afresh: those let go of are reused for frames of the same
    // size and layout.
    std::int64_t picturesAllocated() const;

    struct State;

private:
    explicit AV1Decoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace Media
