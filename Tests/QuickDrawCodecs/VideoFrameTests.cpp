// Video frames (DV, H.263) decoded by the platform as FFmpeg decodes them, and the platform's errors as answers.
#include "CodecTesting.hpp"


#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

using namespace QuickDraw;
using namespace CodecTesting;

namespace {

// Holds the mean and the largest absolute byte difference between two images.
struct Difference {
    double mean = 0;
    int largest = 0;
};

Difference difference(const Bytes& a, const Bytes& b) {
    Difference d;
    // Mismatched sizes, or no bytes at all, count as 255 for both fields, which fails every
    // threshold the tests use.
    if (a.size() != b.size() || a.empty()) return {255, 255};
    double total = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int delta = std::abs(int(a[i]) - int(b[i]));
        total += delta;
        d.largest = std::max(d.largest, delta);
    }
    d.mean = total / static_cast<double>(a.size());
    return d;
}

// Produces raw interleaved RGB straight from the pattern, so decoded colours can be compared with
// what was encoded.
Bytes patternRows(const PixelSource& source, int width, int height) {
    Bytes out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) out.push_back(source(x, y, c));
        }
    }
    return out;
}

struct VideoRow {
    const char* name;
    const char* codec;
    PeerCodec peer;
    const char* encoderFormat;
    int width, height;
};

// Built once and returned by reference: three DV variants, each with its own chroma layout, and
// two H.263 sizes.
const std::vector<VideoRow>& videoRows() {
    static const std::vector<VideoRow> rows = {
        {"DV, 525 lines", "dvc ", PeerCodec::dv, "yuv411p", 720, 480},
        {"DV, 625 lines", "dvcp", PeerCodec::dv, "yuv420p", 720, 576},
        {"DVCPRO50", "dv5n", PeerCodec::dv, "yuv422p", 720, 480},
        {"H.263 QCIF", "h263", PeerCodec::h263, "yuv420p", 176, 144},
        {"H.263 CIF", "h263", PeerCodec::h263, "yuv420p", 352, 288},
    };
    return rows;
}

TEST(VideoFrames, DecodeFFmpegFramesAsFFmpegDoes) {
    for (const auto& row : videoRows()) {
        SCOPED_TRACE(row.name);
        auto source = videoPattern(row.width);
        Bytes data = peerEncodeVideo(row.peer, row.encoderFormat, row.width, row.height, source);
        ASSERT_GT(data.size(), 100u);
        auto peer = peerDecodeVideo(row.peer, data);
        ASSERT_TRUE(peer.has_value());
        auto routed = route(row.codec, row.width, row.height, 24, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        ASSERT_EQ(routed.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::decoded);
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, 24);
        EXPECT_EQ(meta.cmpSize, 8);
        EXPECT_EQ(meta.clut, nullptr);
        // Rows may be padded, so only a lower bound holds for rowBytes, and rows are read through
        // decodedRows rather than compared as one buffer.
        EXPECT_GE(meta.rowBytes, row.width * 3);
        EXPECT_EQ(meta.description(), std::string("Video ") + row.codec + "} <∂→" + std::to_string(row.width) + ",∂↓" +
                                          std::to_string(row.height) + "> rowBytes: " + std::to_string(meta.rowBytes) +
                                          " pixelSize: 24");
        ASSERT_GE(routed.idsc->data->size(), static_cast<std::size_t>(meta.rowBytes * row.height));
        const Bytes ours = decodedRows(*routed.idsc, row.width, row.height, 3);
        // The same frame, converted to RGB by two scalers: they differ by their chroma filters only.
        const auto fromPeer = difference(ours, peer->pixels);
        // The mean difference must stay under 1, and no byte may differ by more than 24.
        EXPECT_LT(fromPeer.mean, 1.0);
        EXPECT_LE(fromPeer.largest, 24);
        // And the colours are the picture's, channels in their order.
        EXPECT_LT(difference(ours, patternRows(source, row.width, row.height)).mean, 6.0);
    }
}

// Errors carry the decoding library's function name, code and message exactly as that library
// gives them.
TEST(VideoFrames, AnswerThePlatformsErrors) {
    const Bytes frame = peerEncodeVideo(PeerCodec::dv, "yuv411p", 720, 480, videoPattern(1));
    const Bytes h263 = peerEncodeVideo(PeerCodec::h263, "yuv420p", 176, 144, videoPattern(2));
    struct Row {
        const char* name;
        const char* codec;
        Bytes data;
        std::optional<std::string> error;
    };
    // A DV frame cut short and H.263 bytes with no picture both fail when the packet is sent.
    const std::vector<Row> rows = {
        {"a code of the family that no decoder knows", "dvxx", frame,
         "Error Domain=avcodec_find_decoder Code=-1128613112 \"Decoder not found\""},
        {"no data", "dvc ", {}, "Error Domain=avcodec_send_packet Code=-22 \"Invalid argument\""},
        {"a DV frame cut in half", "dvc ", Bytes(frame.begin(), frame.begin() + 60000),
         "Error Domain=avcodec_send_packet Code=-1 \"Operation not permitted\""},
        {"H.263 data that is not a picture", "h263", Bytes(600, 0x55),
         "Error Domain=avcodec_send_packet Code=-1 \"Operation not permitted\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(route(row.codec, 720, 480, 24, row.data).error, row.error);
    }
    // Codes are compared as they stand: upper case goes to no decoder.
    for (const char* code : {"DVC ", "H263"}) {
        SCOPED_TRACE(code);
        // Such a code leaves the picture as it was instead of failing: there is no error, and the
        // status stays unchanged.
        auto kept = route(code, 720, 480, 24, frame);
        ASSERT_EQ(kept.error, std::nullopt);
        EXPECT_EQ(kept.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::unchanged);
    }
    // A stated size other than the frame's: the rows are the frame's, the size the picture's.
    auto smaller = route("h263", 100, 50, 24, h263);
    ASSERT_EQ(smaller.error, std::nullopt) << *smaller.error;
    const auto& meta = *smaller.idsc->dataStatus.decodedMetaData;
    EXPECT_EQ(meta.dimensions, (QDDelta{FixedPoint::whole(100), FixedPoint::whole(50)}));
    EXPECT_GE(meta.rowBytes, 176 * 3);
}

}  // namespace
