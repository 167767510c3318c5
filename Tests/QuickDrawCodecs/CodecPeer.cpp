/*
 * Uses FFmpeg's libavcodec as a reference codec for the tests. PixelSource callbacks fill AVFrames
 * for FFmpeg's encoders, whose packets are collected. Decoding runs through one helper that
 * flushes when the decoder holds a frame back, then copies FFmpeg's pixels into our byte order.
 * packBits and planarData build planar data by hand. The timed functions keep decoder, frame and
 * scaler state in statics between calls, rebuilding it only when a different Bytes object is
 * passed.
 */
#include "CodecPeer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <functional>
#include <stdexcept>

namespace {

// The final return is reached only for a value outside the enum.
AVCodecID codecId(PeerCodec codec) {
    switch (codec) {
    case PeerCodec::animation: return AV_CODEC_ID_QTRLE;
    case PeerCodec::planar: return AV_CODEC_ID_8BPS;
    case PeerCodec::targa: return AV_CODEC_ID_TARGA;
    case PeerCodec::cinepak: return AV_CODEC_ID_CINEPAK;
    case PeerCodec::dv: return AV_CODEC_ID_DVVIDEO;
    case PeerCodec::h263: return AV_CODEC_ID_H263;
    case PeerCodec::smc: return AV_CODEC_ID_SMC;
    case PeerCodec::rpza: return AV_CODEC_ID_RPZA;
    }
    return AV_CODEC_ID_NONE;
}

// Targa's encoder takes blue-first orders and little-endian 1-5-5-5, as does RPZA's. Every other
// codec gets the order named by the peer format.
AVPixelFormat encoderFormat(PeerCodec codec, PeerPixels format) {
    const bool targa = codec == PeerCodec::targa;
    switch (format) {
    case PeerPixels::rgb24: return targa ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24;
    case PeerPixels::argb32: return targa ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB;
    case PeerPixels::rgb555be: return targa || codec == PeerCodec::rpza ? AV_PIX_FMT_RGB555LE : AV_PIX_FMT_RGB555BE;
    case PeerPixels::gray8: return AV_PIX_FMT_GRAY8;
    case PeerPixels::pal8: return AV_PIX_FMT_PAL8;
    }
    return AV_PIX_FMT_NONE;
}

// gray8 and pal8 share the default of one byte, the grey level or the palette index.
int bytesPerPixel(PeerPixels format) {
    switch (format) {
    case PeerPixels::rgb24: return 3;
    case PeerPixels::argb32: return 4;
    case PeerPixels::rgb555be: return 2;
    default: return 1;
    }
}

// Byte `c` of our pixel from FFmpeg's pixel at `p` in `format`.
std::uint8_t ourByte(const AVPixFmtDescriptor* desc, const std::uint8_t* p, PeerPixels format, int c) {
    switch (format) {
    // The component's offset inside FFmpeg's pixel picks our byte, so a BGR24 frame still comes
    // back red, green, blue.
    case PeerPixels::rgb24: return p[desc->comp[c].offset];
    // Our byte 0 is alpha, which FFmpeg describes as component 3; our bytes 1 to 3 are its
    // components 0 to 2.
    case PeerPixels::argb32: return c == 0 ? p[desc->comp[3].offset] : p[desc->comp[c - 1].offset];
    case PeerPixels::rgb555be: {
        // FFmpeg's 1-5-5-5 words in its own byte order; ours are big-endian.
        const bool big = (desc->flags & AV_PIX_FMT_FLAG_BE) != 0;
        std::uint16_t word = big ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
        // Our byte 0 is the high byte of the word and byte 1 the low one; for example, 0x7C00
        // gives 0x7C then 0x00.
        return c == 0 ? std::uint8_t(word >> 8) : std::uint8_t(word);
    }
    default: return p[0];
    }
}

}  // namespace

// PackBits of one row: literal runs of up to 128 bytes, repeats of 3 or more as runs.
Bytes packBits(const Bytes& row) {
    // An empty row yields empty output.
    Bytes out;
    std::size_t i = 0;
    while (i < row.size()) {
        std::size_t run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
        // Header 257 − run read as a signed byte is 1 − run. A run of 5 gives 252 (−4), a run of
        // 128 gives 129 (−127). A pair of equal bytes stays literal.
        if (run >= 3) {
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        // Example row {1,2,2,2,2,3}: the literal stops before the four 2s, giving {0,1}, then the
        // run gives {253,2}, then {0,3}.
        std::size_t start = i, length = 0;
        while (i < row.size() && length < 128) {
            std::size_t ahead = 1;
            while (i + ahead < row.size() && ahead < 3 && row[i + ahead] == row[i]) ++ahead;
            // Ending the literal here lets the next pass encode the three or more repeats as a
            // run.
            if (ahead >= 3) break;
            ++i;
            ++length;
        }
        // The header is the literal length minus one, 0 to 127 for 1 to 128 bytes.
        out.push_back(static_cast<std::uint8_t>(length - 1));
        out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(start), row.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return out;
}

// Planar data of `planes` planes: the row length table, then every row of every plane.
Bytes planarData(int width, int height, int planes, const PixelSource& source) {
    Bytes table, rows;
    for (int p = 0; p < planes; ++p) {
        for (int y = 0; y < height; ++y) {
            Bytes row;
            // The plane index is passed as the source's byte index `c`.
            for (int x = 0; x < width; ++x) row.push_back(source(x, y, p));
            Bytes packed = packBits(row);
            // Each length is two bytes, high byte first (300 gives 0x01, 0x2C). The lengths run
            // plane by plane, top row first, in the same order as the rows.
            table.insert(table.end(), {std::uint8_t(packed.size() >> 8), std::uint8_t(packed.size())});
            rows.insert(rows.end(), packed.begin(), packed.end());
        }
    }
    table.insert(table.end(), rows.begin(), rows.end());
    return table;
}

// Packets of the single frame and any flushed at the end are joined into one buffer.
Bytes peerEncode(PeerCodec codec, PeerPixels format, int width, int height, const PixelSource& source,
                 const std::vector<std::string>& options) {
    auto packets = peerEncodeFrames(codec, format, width, height, {source}, options);
    Bytes out;
    for (const auto& packet : packets) out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

std::vector<Bytes> peerEncodeFrames(PeerCodec codec, PeerPixels format, int width, int height,
                                    const std::vector<PixelSource>& sources, const std::vector<std::string>& options) {
    // Silences FFmpeg's log so test output stays readable.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* encoder = avcodec_find_encoder(codecId(codec));
    if (!encoder) throw std::runtime_error("no FFmpeg encoder");
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = width;
    context->height = height;
    context->pix_fmt = encoderFormat(codec, format);
    // With time_base 1/25 and pts equal to the index, frames are consecutive.
    context->time_base = {1, 25};
    AVDictionary* dictionary = nullptr;
    // Each option may hold several "key=value" pairs separated by commas. avcodec_open2 takes the
    // ones the encoder knows.
    for (const auto& option : options) av_dict_parse_string(&dictionary, option.c_str(), "=", ",", 0);
    if (avcodec_open2(context, encoder, &dictionary) < 0) throw std::runtime_error(std::string("FFmpeg encoder refused ") + av_get_pix_fmt_name(context->pix_fmt));
    av_dict_free(&dictionary);
    std::vector<Bytes> out;
    AVPacket* packet = av_packet_alloc();
    // Receives until FFmpeg has no packet ready. Each packet is copied and then unreferenced so
    // the same AVPacket is reused.
    auto drain = [&] {
        while (avcodec_receive_packet(context, packet) >= 0) {
            out.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    const int bpp = bytesPerPixel(format);
    for (std::size_t index = 0; index < sources.size(); ++index) {
        AVFrame* frame = av_frame_alloc();
        frame->width = width;
        frame->height = height;
        frame->format = context->pix_fmt;
        // The buffer's rows may be padded past width × bpp, hence indexing by linesize.
        av_frame_get_buffer(frame, 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // No reordering here: byte `c` lands at offset `c` of the encoder's own format, so
                // Targa sources give blue first.
                for (int c = 0; c < bpp; ++c) frame->data[0][y * frame->linesize[0] + x * bpp + c] = sources[index](x, y, c);
            }
        }
        if (format == PeerPixels::pal8) {
            auto* palette = reinterpret_cast<std::uint32_t*>(frame->data[1]);
            // Entry i is opaque and i × 0x010203 in its low 24 bits. For example, i = 100 gives
            // red 100, green 201, blue 44, because 300 carries into green.
            for (std::uint32_t i = 0; i < 256; ++i) palette[i] = 0xFF000000u | (i * 0x010203u & 0xFFFFFFu);
        }
        frame->pts = static_cast<std::int64_t>(index);
        // A frame the encoder rejects is skipped without error.
        if (avcodec_send_frame(context, frame) >= 0) drain();
        av_frame_free(&frame);
    }
    // The null frame flushes the encoder so delayed packets are collected; the output holds one
    // entry per packet.
    if (avcodec_send_frame(context, nullptr) >= 0) drain();
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return out;
}

namespace {

// FFmpeg's decoding of `data` as one frame (a decoder that holds it back is drained), handed to
// `use`; false when FFmpeg refuses the data.
bool withDecodedFrame(PeerCodec codec, const Bytes& data, int width, int height, int depth,
                      const std::function<void(const AVFrame&)>& use) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* decoder = avcodec_find_decoder(codecId(codec));
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    context->width = width;
    context->height = height;
    // The depth goes in bits_per_coded_sample, where a decoder reads the sample depth that the
    // container would give.
    context->bits_per_coded_sample = depth;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Bytes padded(data);
    // The zeroed tail lets decoders read past the end, while the packet's size still counts only
    // the real data.
    padded.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(data.size());
    packet->flags = AV_PKT_FLAG_KEY;
    // If open fails, nothing is sent. If the first receive finds no frame, a null packet flushes
    // the decoder and one more receive is tried.
    const bool decoded = avcodec_open2(context, decoder, nullptr) >= 0 && avcodec_send_packet(context, packet) >= 0 &&
                         (avcodec_receive_frame(context, frame) >= 0 ||
                          (avcodec_send_packet(context, nullptr) >= 0 && avcodec_receive_frame(context, frame) >= 0));
    // `use` runs only on success, and the frame is freed right after, so it must copy what it
    // needs.
    if (decoded) use(*frame);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return decoded;
}

}  // namespace

std::optional<PeerFrame> peerDecode(PeerCodec codec, const Bytes& data, int width, int height, int depth,
                                    PeerPixels format) {
    PeerFrame out;
    const bool decoded = withDecodedFrame(codec, data, width, height, depth, [&](const AVFrame& frame) {
        // The frame's actual format is described, which may differ from the one the caller
        // expects.
        const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
        const int ourBpp = bytesPerPixel(format);
        // The step is the distance between pixels in plane 0, e.g. 2 for 1-5-5-5; a non-positive
        // step counts as 1.
        const int step = desc->comp[0].step > 0 ? desc->comp[0].step : 1;
        out.pixels.reserve(static_cast<std::size_t>(frame.width * frame.height * ourBpp));
        for (int y = 0; y < frame.height; ++y) {
            // Rows start at linesize multiples, so FFmpeg's row padding is skipped.
            const std::uint8_t* row = frame.data[0] + y * frame.linesize[0];
            for (int x = 0; x < frame.width; ++x) {
                for (int c = 0; c < ourBpp; ++c) out.pixels.push_back(ourByte(desc, row + x * step, format, c));
            }
        }
        // FFmpeg's PAL8 palette holds 256 native 32-bit entries with alpha in the top byte. Shifts
        // of 16, 8 and 0 take red, green and blue, and alpha is dropped.
        if (format == PeerPixels::pal8 && frame.data[1]) {
            const auto* palette = reinterpret_cast<const std::uint32_t*>(frame.data[1]);
            for (int i = 0; i < 256; ++i) {
                out.palette.insert(out.palette.end(), {std::uint8_t(palette[i] >> 16), std::uint8_t(palette[i] >> 8),
                                                       std::uint8_t(palette[i])});
            }
        }
    });
    if (!decoded) return std::nullopt;
    return out;
}

Bytes peerEncodeVideo(PeerCodec codec, const char* encoderFormat, int width, int height, const PixelSource& source) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* encoder = avcodec_find_encoder(codecId(codec));
    if (!encoder) throw std::runtime_error("no FFmpeg encoder");
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = width;
    context->height = height;
    // An unknown name gives AV_PIX_FMT_NONE, which avcodec_open2 refuses, so the call throws.
    context->pix_fmt = av_get_pix_fmt(encoderFormat);
    context->time_base = {1, 25};
    context->bit_rate = 2000000;
    if (avcodec_open2(context, encoder, nullptr) < 0) throw std::runtime_error(std::string("FFmpeg encoder refused ") + encoderFormat);
    // A packed RGB picture with no row padding, the scaler's source.
    Bytes rgb(static_cast<std::size_t>(width * height * 3));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) rgb[static_cast<std::size_t>((y * width + x) * 3 + c)] = source(x, y, c);
        }
    }
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = context->pix_fmt;
    av_frame_get_buffer(frame, 0);
    // Converts the RGB picture to the encoder's format at the same size.
    SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, context->pix_fmt, SWS_BICUBIC,
                                        nullptr, nullptr, nullptr);
    const std::uint8_t* planes[1] = {rgb.data()};
    const int strides[1] = {width * 3};
    sws_scale(scaler, planes, strides, 0, height, frame->data, frame->linesize);
    sws_freeContext(scaler);
    frame->pts = 0;
    Bytes out;
    AVPacket* packet = av_packet_alloc();
    // Packets are read only after the frame and the flush are both accepted; all are joined into
    // one buffer.
    if (avcodec_send_frame(context, frame) >= 0 && avcodec_send_frame(context, nullptr) >= 0) {
        while (avcodec_receive_packet(context, packet) >= 0) {
            out.insert(out.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

std::optional<PeerFrame> peerDecodeVideo(PeerCodec codec, const Bytes& data) {
    PeerFrame out;
    // Sizes and depth are zero because these streams carry their own dimensions.
    const bool decoded = withDecodedFrame(codec, data, 0, 0, 0, [&](const AVFrame& frame) {
        // Room for the scaler's vector writes past the last row; cut off afterwards.
        out.pixels.resize(static_cast<std::size_t>(frame.width * frame.height * 3 + 64));
        SwsContext* scaler = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
                                            frame.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        std::uint8_t* planes[1] = {out.pixels.data()};
        const int strides[1] = {frame.width * 3};
        sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides);
        sws_freeContext(scaler);
        // Cuts the buffer back to width × height × 3 once the scaler is done.
        out.pixels.resize(static_cast<std::size_t>(frame.width * frame.height * 3));
    });
    if (!decoded) return std::nullopt;
    return out;
}

namespace {

// The scaler and RGB buffer of the timed conversions, kept for the run as a player keeps them.
bool timedConvert(const AVFrame& frame) {
    static SwsContext* scaler = nullptr;
    static Bytes rgb;
    // sws_getCachedContext returns the same context while the frame's size and format stay
    // unchanged, so repeated calls skip setup.
    scaler = sws_getCachedContext(scaler, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.width,
                                  frame.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) return false;
    // Rows are rounded up to a multiple of 64 bytes: width 100 needs 300 bytes and gets 320.
    const int stride = (frame.width * 3 + 63) / 64 * 64;
    rgb.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(frame.height) + 64);
    std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {stride, 0, 0, 0};
    // Success means the scaler reported every row written.
    return sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides) == frame.height;
}

}  // namespace

bool peerTimedDecode(PeerCodec codec, const Bytes& data, int width, int height, int depth, bool toRGB) {
    // One decoder context for the whole run, as a player keeps it; the packet is set up once too.
    struct Peer {
        AVCodecContext* context = nullptr;
        AVPacket* packet = nullptr;
        AVFrame* frame = nullptr;
        Bytes padded;
        const Bytes* source = nullptr;
    };
    static Peer peer;
    // Setup happens again only for a different Bytes object; repeating the same one reuses the
    // context and padded copy.
    if (peer.source != &data) {
        if (peer.context) avcodec_free_context(&peer.context);
        // The packet and frame are allocated once and kept across every rebuild.
        if (!peer.packet) peer.packet = av_packet_alloc();
        if (!peer.frame) peer.frame = av_frame_alloc();
        av_log_set_level(AV_LOG_QUIET);
        const AVCodec* decoder = avcodec_find_decoder(codecId(codec));
        peer.context = avcodec_alloc_context3(decoder);
        peer.context->width = width;
        peer.context->height = height;
        peer.context->bits_per_coded_sample = depth;
        // On failure, `source` stays unchanged, so the next call tries the setup again.
        if (avcodec_open2(peer.context, decoder, nullptr) < 0) return false;
        peer.padded = data;
        peer.padded.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        peer.source = &data;
    }
    peer.packet->data = peer.padded.data();
    peer.packet->size = static_cast<int>(data.size());
    peer.packet->flags = AV_PKT_FLAG_KEY;
    // No flush is attempted here, so a decoder that holds its frame back reports failure.
    bool ok = avcodec_send_packet(peer.context, peer.packet) >= 0 && avcodec_receive_frame(peer.context, peer.frame) >= 0;
    if (ok && toRGB) ok = timedConvert(*peer.frame);
    // Unreferencing the frame releases its buffers before the next call decodes into it.
    av_frame_unref(peer.frame);
    return ok;
}

bool peerTimedConvert(PeerCodec codec, const Bytes& data, int width, int height, int depth) {
    static AVFrame* frame = nullptr;
    static const Bytes* source = nullptr;
    if (source != &data) {
        // Freeing a null frame does nothing, so the first call needs no check.
        av_frame_free(&frame);
        // The decoded frame is cloned because withDecodedFrame frees its own. On failure `frame`
        // stays null and every call for this data returns false.
        withDecodedFrame(codec, data, width, height, depth, [&](const AVFrame& decoded) { frame = av_frame_clone(&decoded); });
        source = &data;
    }
    return frame && timedConvert(*frame);
}
