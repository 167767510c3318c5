// The frame numbers of H.264 packets read from their slice headers: in an MP4, whose units are
// prefixed by their lengths and whose parameter sets are in its configuration record, and in a
// transport stream, whose units follow start codes; cut-short and garbled packets read as nothing.
#include "Platform/Media/H264Headers.hpp"

#include "MovieFixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

struct Read {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> extradata;
};

// The video packets of a movie as the demuxer gives them, and its stream's extradata.
Read readPackets(const std::filesystem::path& movie) {
    Read read;
    int index = -1;
    AVFormatContext* format = MovieFixtures::openedMovie(movie, index);
    if (!format) return read;
    if (index >= 0) {
        const AVCodecParameters& parameters = *format->streams[index]->codecpar;
        read.extradata.assign(parameters.extradata, parameters.extradata + parameters.extradata_size);
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index) read.packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&format);
    return read;
}

// x264's gradual refresh numbers its frames from the IDR frame at the start on, in as few bits as
// its sequence set says (four or more): the frame numbers wrap to 0 at frames that are neither IDR
// nor intra.
TEST(H264Headers, ReadsTheFrameNumbersOfEachContainersPackets) {
    const auto mp4 = MovieFixtures::made("numbers.mp4", "testsrc2=s=160x96:r=25:d=3",
                                         "-pix_fmt yuv420p -c:v libx264 -x264-params intra-refresh=1:keyint=40:bframes=0");
    const auto ts = MovieFixtures::fixtures() / "numbers.ts";
    MovieFixtures::ffmpeg({"-i", mp4.string(), "-c", "copy", ts.string()});
    for (const auto& movie : {mp4, ts}) {
        SCOPED_TRACE(movie.filename().string());
        const Read read = readPackets(movie);
        ASSERT_EQ(read.packets.size(), 75u);
        Media::H264Headers headers(read.extradata);
        std::size_t wrap = 0;  // the first frame numbered 0 after the IDR frame
        for (std::size_t i = 0; i < read.packets.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            const auto slice = headers.firstSlice(read.packets[i]);
            ASSERT_TRUE(slice);
            if (i > 0 && slice->frameNumber == 0 && wrap == 0) wrap = i;
            EXPECT_EQ(slice->frameNumber, wrap ? i % wrap : i);
            EXPECT_EQ(slice->idr, i == 0);
            EXPECT_EQ(slice->intra, i == 0);
        }
        ASSERT_TRUE(wrap == 16 || wrap == 32 || wrap == 64) << wrap;
        // Every cut of a packet reads as its frame or as nothing, never as another frame; and
        // garbled bytes read as whatever they say, within the packet.
        const std::vector<std::uint8_t>& whole = read.packets[wrap];
        for (std::size_t length = 0; length < whole.size(); ++length) {
            if (const auto slice = headers.firstSlice(std::span(whole.data(), length))) {
                EXPECT_EQ(slice->frameNumber, 0u);
            }
        }
        std::vector<std::uint8_t> garbled = whole;
        for (std::size_t i = 0; i < garbled.size(); ++i) {
            garbled[i] = std::uint8_t(i * 151 + 7);
            headers.firstSlice(garbled);
        }
    }
}

// Parameter sets that cannot be read leave the slices that name them unread.
TEST(H264Headers, ReadsNothingWithoutTheParameterSets) {
    const auto mp4 = MovieFixtures::made("numbers.mp4", "testsrc2=s=160x96:r=25:d=3",
                                         "-pix_fmt yuv420p -c:v libx264 -x264-params intra-refresh=1:keyint=40:bframes=0");
    const Read read = readPackets(mp4);
    ASSERT_FALSE(read.packets.empty());
    for (std::size_t length : {std::size_t{0}, std::size_t{6}, read.extradata.size() / 2}) {
        std::vector<std::uint8_t> cut(read.extradata.begin(), read.extradata.begin() + std::ptrdiff_t(length));
        Media::H264Headers headers(cut);
        EXPECT_FALSE(headers.firstSlice(read.packets[1])) << length << " bytes of extradata";
    }
}

// Units written bit by bit, behind start codes, with the bytes that keep start codes out of them.
struct UnitWriter {
    std::vector<std::uint8_t> stream;
    std::vector<bool> bits;

    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    }
    void golomb(std::uint64_t value) {
        int length = 0;
        while ((value + 1) >> (length + 1)) ++length;
        put(0, length);
        put(value + 1, length + 1);
    }
    // Ends the unit begun by `header` with its stop bit and writes it out.
    void unit(std::uint8_t header) {
        put(1, 1);
        while (bits.size() % 8) bits.push_back(false);
        stream.insert(stream.end(), {0, 0, 0, 1, header});
        int zeros = 0;
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            std::uint8_t byte = 0;
            for (std::size_t j = 0; j < 8; ++j) byte = std::uint8_t(byte << 1 | bits[i + j]);
            if (zeros >= 2 && byte <= 3) {
                stream.push_back(3);
                zeros = 0;
            }
            stream.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        bits.clear();
    }
};

// A sequence set's frame numbers take 4 to 16 bits; one that says more (a count that would wrap to
// a few bits included) leaves its slices unread.
TEST(H264Headers, FrameNumbersOfAnImpossibleWidthAreNotRead) {
    struct Case {
        std::uint64_t widthLessFour;
        bool read;
    };
    for (const Case& c : {Case{0, true}, Case{12, true}, Case{13, false}, Case{0xFFFFFFFCu, false}}) {
        SCOPED_TRACE(std::to_string(c.widthLessFour));
        UnitWriter writer;
        writer.put(66, 8);  // baseline profile
        writer.put(30, 16);  // constraints and level
        writer.golomb(0);    // the sequence set's id
        writer.golomb(c.widthLessFour);
        writer.unit(0x67);
        writer.golomb(0);  // the picture set's id
        writer.golomb(0);  // its sequence set's
        writer.unit(0x68);
        writer.golomb(0);  // the first macroblock
        writer.golomb(7);  // I, said of every slice
        writer.golomb(0);  // the picture set
        writer.put(0xFFFF, 16);  // the frame number, and bits after it
        writer.put(0xFFFF, 16);
        writer.unit(0x65);
        Media::H264Headers headers({});
        const auto slice = headers.firstSlice(writer.stream);
        ASSERT_EQ(bool(slice), c.read);
        if (!slice) continue;
        EXPECT_TRUE(slice->idr);
        EXPECT_TRUE(slice->intra);
        EXPECT_EQ(slice->frameNumber, (1u << (c.widthLessFour + 4)) - 1);
    }
}

}  // namespace
