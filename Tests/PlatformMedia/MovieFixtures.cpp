/*
 * Makes and inspects the movies the media tests use: ffmpeg writes each movie into one temporary
 * folder shared by the test program, and ffprobe's packet list lets the damage helpers find a
 * packet by its time and overwrite its bytes in place. Movies are opened through FFmpeg's demuxer,
 * and playedFromStart decodes one from its first packet, in order, into RGB frames. shownAt picks
 * from those frames the one a player would show at a time, and psnr compares two of the pictures.
 */
#include "MovieFixtures.hpp"

#include "TestSupport/PeerTool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace MovieFixtures {

const TestSupport::TemporaryDirectory& fixtures() {
    // A function-local static: it is made on the first call and lives until the program exits, so
    // every test in the program gets the same folder.
    static TestSupport::TemporaryDirectory folder;
    return folder;
}

std::filesystem::path made(const std::string& name, const std::string& source, const std::string& coding) {
    const std::filesystem::path movie = fixtures() / name;
    // Made only when the file is absent, so a later call with the same name gets the first movie
    // even if its source or coding differ. Both strings go unquoted into the shell line, so each
    // may hold several arguments, such as a second `-f lavfi -i` input.
    if (!std::filesystem::exists(movie))
        TestSupport::run("ffmpeg -v error -y -threads 2 -f lavfi -i " + source + " " + coding + " " +
                         TestSupport::quoted(movie));
    return movie;
}

void ffmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"ffmpeg", "-v", "error", "-y", "-threads", "2"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    int status = 0;
    TestSupport::run(command, status);
    std::string line;
    for (const std::string& argument : command) line += argument + " ";
    // The command is joined into one line only so that a failure can report it.
    ASSERT_EQ(status, 0) << line;
}

std::vector<Packet> packetsOf(const std::filesystem::path& movie) {
    int status = 0;
    const auto listed = TestSupport::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "packet=pts_time,pos,size,flags", "-of", "csv=p=0", movie.string()},
                                         status);
    EXPECT_EQ(status, 0);
    std::vector<Packet> packets;
    std::istringstream lines(std::string(listed.begin(), listed.end()));
    std::string line;
    while (std::getline(lines, line)) {
        Packet packet;
        char comma = 0;
        std::string flags;
        std::istringstream fields(line);
        // The fields are read in the order time, size, position, flags.
        fields >> packet.seconds >> comma >> packet.size >> comma >> packet.position >> comma >> flags;
        packet.key = !flags.empty() && flags[0] == 'K';
        // A line whose fields do not all read is left out.
        if (fields) packets.push_back(packet);
    }
    return packets;
}

void damagePacket(const std::filesystem::path& movie, double seconds, std::int64_t skip, std::int64_t length) {
    for (const Packet& packet : packetsOf(movie)) {
        // The packet is matched by its presentation time to within 1 ms, and the first match is
        // used.
        if (std::fabs(packet.seconds - seconds) > 1e-3) continue;
        std::fstream file(movie, std::ios::in | std::ios::out | std::ios::binary);
        // The overwrite is clipped to the packet's end: with a 40-byte packet, skip 8 and length
        // 64, 32 bytes are written. A skip at or past the packet's end fails the test.
        length = std::min(length, packet.size - skip);
        ASSERT_GT(length, 0);
        file.seekp(packet.position + skip);
        file.write(std::string(std::size_t(length), '\xA5').data(), length);
        return;
    }
    FAIL() << "no packet at " << seconds << " s in " << movie;
}

void damagePacketWithin(const std::filesystem::path& movie, double seconds, std::int64_t length) {
    for (const Packet& packet : packetsOf(movie)) {
        if (std::fabs(packet.seconds - seconds) > 1e-3) continue;
        // The overwrite starts at half the packet's size: for a 1000-byte packet, bytes 500 to 563
        // with the default length.
        damagePacket(movie, seconds, packet.size / 2, length);
        return;
    }
    FAIL() << "no packet at " << seconds << " s in " << movie;
}

void damagePacketTime(const std::filesystem::path& movie, double seconds, double ahead) {
    for (const Packet& packet : packetsOf(movie)) {
        if (std::fabs(packet.seconds - seconds) > 1e-3) continue;
        std::fstream file(movie, std::ios::in | std::ios::out | std::ios::binary);
        // The read is zero-filled first, so a read cut short by the end of the file leaves zeros
        // rather than stale bytes.
        unsigned char bytes[400] = {};
        file.seekg(packet.position);
        file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
        // The packet's header: a video stream's start code, its length, two bytes of flags, the
        // header's length and the times, 33 bits each in five bytes with marker bits.
        for (std::size_t at = 0; at + 19 <= sizeof bytes; ++at) {
            // Looks for a video PES header, which is 00 00 01 followed by a stream id from 0xE0 to
            // 0xEF.
            if (bytes[at] != 0 || bytes[at + 1] != 0 || bytes[at + 2] != 1 || (bytes[at + 3] & 0xF0) != 0xE0) continue;
            // These two bits are 2 when the header carries a presentation time only, and 3 when it
            // also carries a decoding time; both times are moved.
            const int timesPresent = bytes[at + 7] >> 6;
            ASSERT_GE(timesPresent, 2) << "the packet at " << seconds << " s carries no time";
            for (int time = 0; time < (timesPresent == 3 ? 2 : 1); ++time) {
                // The times begin 9 bytes after the start code: 4 bytes of start code and stream
                // id, 2 of length, 2 of flags and 1 of header length.
                unsigned char* field = bytes + at + 9 + 5 * time;
                // The 33 bits are split as 3 bits in the first byte, then two runs of 15 bits,
                // each closed by a marker bit.
                std::uint64_t stamp = std::uint64_t(field[0] & 0x0E) << 29 | std::uint64_t(field[1]) << 22 |
                                      std::uint64_t(field[2] & 0xFE) << 14 | std::uint64_t(field[3]) << 7 | field[4] >> 1;
                // The clock runs at 90 kHz, so ahead = 2 adds 180000, and the sum wraps modulo
                // 2^33 as the field does.
                stamp = (stamp + std::uint64_t(ahead * 90000)) & ((std::uint64_t{1} << 33) - 1);
                // The prefix nibble is kept and every marker bit is set to 1.
                field[0] = std::uint8_t((field[0] & 0xF0) | ((stamp >> 29) & 0x0E) | 1);
                field[1] = std::uint8_t(stamp >> 22);
                field[2] = std::uint8_t(((stamp >> 14) & 0xFE) | 1);
                field[3] = std::uint8_t(stamp >> 7);
                field[4] = std::uint8_t(((stamp << 1) & 0xFE) | 1);
            }
            file.seekp(packet.position);
            file.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
            return;
        }
        // Only the first packet at the time is tried; if it has no header, the test fails here.
        FAIL() << "no packet header at " << packet.position;
    }
    FAIL() << "no packet at " << seconds << " s in " << movie;
}

AVFormatContext* openedMovie(const std::filesystem::path& movie, int& video) {
    // Set before anything can fail, so a caller sees -1 even when nothing opens.
    video = -1;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, movie.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "ffmpeg cannot open " << movie;
        return nullptr;
    }
    avformat_find_stream_info(format, nullptr);
    video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    return format;
}

Played playedFromStart(const std::filesystem::path& movie) {
    Played result;
    std::vector<Shown>& played = result.frames;
    int index = -1;
    AVFormatContext* format = openedMovie(movie, index);
    if (!format) return result;
    const AVStream* stream = index >= 0 ? format->streams[index] : nullptr;
    const AVCodec* decoder = stream ? avcodec_find_decoder(stream->codecpar->codec_id) : nullptr;
    AVCodecContext* codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* scaler = nullptr;
    if (!codec || avcodec_parameters_to_context(codec, stream->codecpar) < 0 ||
        (codec->pkt_timebase = stream->time_base, codec->thread_count = 1, avcodec_open2(codec, decoder, nullptr)) < 0) {
        ADD_FAILURE() << "ffmpeg cannot decode " << movie;
    } else {
        // The times of the stream's first packet, the movie's start for these fixtures.
        const std::int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        // Formats flagged as having timestamp discontinuities, such as MPEG-TS, get a 10 s wait;
        // all others get an hour.
        const double longestWait = (format->iformat->flags & AVFMT_TS_DISCONT) ? 10 : 3600;
        double last = -std::numeric_limits<double>::infinity(), lastDuration = 0;
        auto receive = [&] {
            for (;;) {
                const int status = avcodec_receive_frame(codec, frame);
                // EAGAIN means the decoder wants more input, and EOF comes after the flush.
                // Neither is an error.
                if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
                if (status < 0) {
                    // A decoding error counts only while no frame has come out yet; the loop then
                    // asks again.
                    result.failedBeforeFirst = result.failedBeforeFirst || played.empty();
                    continue;
                }
                Shown shown;
                const std::int64_t stamp = frame->best_effort_timestamp;
                // A frame without a timestamp follows the one before it by that frame's duration:
                // 1.00 s plus 0.04 s gives 1.04 s.
                shown.seconds = stamp != AV_NOPTS_VALUE ? double(stamp - first) * av_q2d(stream->time_base)
                                                        : last + lastDuration;
                // With frames at 3.96 s of 0.04 s each, a frame at 20 s in a transport stream lies
                // 16 s past 4.00 s, which is over 10 s, so it is far ahead.
                shown.farAhead = !played.empty() && shown.seconds - (last + lastDuration) > longestWait;
                last = shown.seconds;
                lastDuration = frame->pkt_duration > 0 ? frame->pkt_duration * av_q2d(stream->time_base)
                                                       : 1 / av_q2d(stream->avg_frame_rate);
                shown.width = frame->width;
                shown.height = frame->height;
                shown.concealed = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT);
                result.failedBeforeFirst = result.failedBeforeFirst || (played.empty() && shown.concealed);
                // Converted as the frame generator converts its frames: the same pictures where the
                // decoders' frames are the same.
                scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                              frame->width, frame->height, AV_PIX_FMT_RGB24,
                                              SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
                const int space = frame->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
                const bool full = frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P;
                if (scaler)
                    sws_setColorspaceDetails(scaler, sws_getCoefficients(space), full, sws_getCoefficients(space), 1,
                                             0, 1 << 16, 1 << 16);
                // The rows are packed tightly, width × 3 bytes each, which matches the stride
                // below.
                shown.rgb.resize(std::size_t(frame->width) * frame->height * 3);
                std::uint8_t* planes[4] = {shown.rgb.data(), nullptr, nullptr, nullptr};
                int strides[4] = {frame->width * 3, 0, 0, 0};
                if (scaler) sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
                played.push_back(std::move(shown));
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(format, packet) >= 0) {
            // A packet the decoder refuses is passed over, and it goes on with the next.
            if (packet->stream_index == index && avcodec_send_packet(codec, packet) < 0)
                result.failedBeforeFirst = result.failedBeforeFirst || played.empty();
            av_packet_unref(packet);
            receive();
        }
        // A null packet flushes the decoder, and the last receive collects the frames it still
        // held.
        avcodec_send_packet(codec, nullptr);
        receive();
    }
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return result;
}

const Shown* shownAt(const Played& played, double seconds) {
    const Shown* shown = nullptr;
    for (const Shown& frame : played.frames) {
        // Frames are walked in the order they came out, and the last one not later than the time
        // by more than 1 ms wins. A far-ahead frame is skipped instead of ending the walk. With
        // frames at 0, 0.04 and 0.08 s, asking for 0.05 s gives 0.04 s; if the first frame is
        // later than the time, the result is null.
        if (frame.seconds > seconds + 1e-3) {
            if (frame.farAhead) continue;
            break;
        }
        shown = &frame;
    }
    return shown;
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes) {
    double squares = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const double difference = double(a[i]) - double(b[i]);
        squares += difference * difference;
    }
    if (squares == 0) return std::numeric_limits<double>::infinity();
    // PSNR is 10·log10(255²·n / Σd²): with every byte off by 1, this is 10·log10(65025), about
    // 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 * double(bytes) / squares);
}

}  // namespace MovieFixtures
