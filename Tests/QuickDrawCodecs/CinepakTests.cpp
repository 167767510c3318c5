// Cinepak frames decode as FFmpeg decodes them, codebook entries land in their blocks, and frames it
// cannot read are refused.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/Cinepak.hpp"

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

// Cinepak frames: one chunk is a 1-byte id and a 24-bit size, header included.
Bytes cvidChunk(std::uint8_t id, const Bytes& data) {
    // The size counts the 4-byte header, so a 1-byte body gives size 5.
    const std::size_t size = data.size() + 4;
    Bytes out{id, std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size)};
    return joined(out, data);
}

// A strip of `height` rows from the top of its place, header included in its 24-bit size.
Bytes cvidStrip(std::uint8_t id, int height, int width, const std::vector<Bytes>& chunks) {
    // Chunks are joined in the order given. The 12-byte header is the id, the 24-bit size, four
    // zero bytes, then the height and width.
    Bytes body;
    for (const auto& chunk : chunks) body = joined(body, chunk);
    const std::size_t size = body.size() + 12;
    Bytes out{id, std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size), 0, 0, 0, 0,
              std::uint8_t(height >> 8), std::uint8_t(height), std::uint8_t(width >> 8), std::uint8_t(width)};
    return joined(out, body);
}

// The 10-byte frame header holds a 0 flag byte, the 24-bit size, width, height and strip count.
// `count` lets a frame claim more strips than it carries.
Bytes cvidFrame(int width, int height, const std::vector<Bytes>& strips, std::size_t count = SIZE_MAX) {
    Bytes body;
    for (const auto& strip : strips) body = joined(body, strip);
    if (count == SIZE_MAX) count = strips.size();
    const std::size_t size = body.size() + 10;
    Bytes out{0, std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size), std::uint8_t(width >> 8),
              std::uint8_t(width), std::uint8_t(height >> 8), std::uint8_t(height), std::uint8_t(count >> 8),
              std::uint8_t(count)};
    return joined(out, body);
}

// Samples that differ by more than the chroma halving can (one step), as "index: ours/peer" texts.
std::vector<std::string> beyondRounding(const Bytes& ours, const Bytes& peer) {
    // At most 8 differences are listed, and a size mismatch replaces the whole list.
    std::vector<std::string> far;
    if (ours.size() != peer.size()) return {"sizes " + std::to_string(ours.size()) + "/" + std::to_string(peer.size())};
    for (std::size_t i = 0; i < ours.size() && far.size() < 8; ++i) {
        if (std::abs(int(ours[i]) - int(peer[i])) > 1) {
            far.push_back(std::to_string(i) + ": " + std::to_string(ours[i]) + "/" + std::to_string(peer[i]));
        }
    }
    return far;
}

// Decodes `data` here (as colour, or as indexes with the standard 8-bit table) and with FFmpeg.
void expectCinepakLikeFFmpeg(const Bytes& data, int width, int height, bool indexed) {
    // Indexed output asks for depth 8 with colour table 8, and colour output asks for 24 with no
    // table.
    const PeerPixels format = indexed ? PeerPixels::pal8 : PeerPixels::rgb24;
    auto peer = peerDecode(PeerCodec::cinepak, data, width, height, indexed ? 8 : 24, format);
    ASSERT_TRUE(peer.has_value());
    auto routed = route("cvid", width, height, indexed ? 8 : 24, data, indexed ? 8 : -1);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
    EXPECT_EQ(meta.pixelSize, indexed ? 8 : 24);
    // Rows are padded to a multiple of 4 pixels: width 36 gives 108 bytes in colour and 36 as
    // indexes.
    EXPECT_EQ(meta.rowBytes, (width + 3) / 4 * 4 * (indexed ? 1 : 3));
    EXPECT_EQ(beyondRounding(decodedRows(*routed.idsc, width, height, indexed ? 1 : 3), peer->pixels),
              std::vector<std::string>{});
}

// A per-channel hash of x, y, c and the seed. Unlike testPattern it has no structure to exploit,
// so the 640 × 480 strip grows past 64 KB.
PixelSource noise(int seed) {
    return [seed](int x, int y, int c) {
        std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u ^
                          static_cast<std::uint32_t>(c + seed) * 97u;
        return static_cast<std::uint8_t>(h ^ (h >> 13));
    };
}

TEST(CinepakCodec, DecodesFFmpegFramesAsFFmpegDoes) {
    struct Row {
        const char* name;
        PeerPixels format;
        int width, height;
        PixelSource source;
        std::vector<std::string> options;
        bool indexed;
    };
    const std::vector<Row> rows = {
        {"colour", PeerPixels::rgb24, 36, 24, testPattern(1, false), {}, false},
        {"colour in three strips", PeerPixels::rgb24, 64, 48, testPattern(2, false), {"min_strips=3"}, false},
        {"grey codebooks as colour", PeerPixels::gray8, 36, 24, testPattern(3, false), {}, false},
        {"grey codebooks as indexes", PeerPixels::gray8, 36, 24, testPattern(4, false), {}, true},
        // The strip and its vector chunk pass 64 KB: their sizes need all 24 bits.
        {"one strip of noise over 64 KB", PeerPixels::rgb24, 640, 480, noise(5), {"max_strips=1"}, false},
        // The vector chunk starts with fewer than 16 bytes left in the strip.
        {"8 x 8, a short last chunk", PeerPixels::rgb24, 8, 8, testPattern(6, false), {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes data = peerEncode(PeerCodec::cinepak, row.format, row.width, row.height, row.source, row.options);
        ASSERT_GT(data.size(), 22u);
        if (row.width == 640) {
            // The frame header is 10 bytes and the strip id sits at byte 10, so byte 11 is the top
            // byte of the strip's 24-bit size.
            EXPECT_GT(data[11], 0);  // the strip size's high byte
        }
        expectCinepakLikeFFmpeg(data, row.width, row.height, row.indexed);
    }
    // A frame coded against the one before: skipped blocks stay zero here as in a fresh FFmpeg decoder.
    auto moved = [](int x, int y, int c) { return testPattern(7, false)(x + (y > 24 ? 4 : 0), y, c); };
    // "g=10" keeps the second frame from being a key frame, so it is coded against the first.
    auto frames = peerEncodeFrames(PeerCodec::cinepak, PeerPixels::rgb24, 64, 48, {testPattern(7, false), moved}, {"g=10"});
    ASSERT_EQ(frames.size(), 2u);
    // Byte 10 is the first strip's id.
    ASSERT_EQ(frames[1][10], 0x11);  // an inter-coded strip
    expectCinepakLikeFFmpeg(frames[1], 64, 48, false);
}

TEST(CinepakCodec, ReadsV1OnlyAndInterCodedVectorsAsFFmpegDoes) {
    // Two V1 entries and one V4 entry of 12-bit samples.
    const Bytes v1Book{10, 60, 110, 160, 0xF6, 20, 200, 150, 100, 50, 30, 0xE2};
    const Bytes v4Book{80, 90, 100, 110, 5, 0xFB};
    struct Row {
        const char* name;
        std::vector<Bytes> chunks;
    };
    const std::vector<Row> rows = {
        {"V1 only, no flag bits", {cvidChunk(0x22, v1Book), cvidChunk(0x32, {1, 0, 0, 1})}},
        // Skipped, coded V1, coded V4, skipped: bits 0 10 11 0.
        {"inter-coded: skip and coding bits", {cvidChunk(0x22, v1Book), cvidChunk(0x20, v4Book),
                                               cvidChunk(0x31, {0x58, 0, 0, 0, 1, 0, 0, 0, 0})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row is one 8 × 8 strip, checked against FFmpeg like the encoded frames.
        expectCinepakLikeFFmpeg(cvidFrame(8, 8, {cvidStrip(0x10, 8, 8, row.chunks)}), 8, 8, false);
    }
}

// Decodes hand-built frames and compares a slice of the output buffer starting at `at`.
TEST(CinepakCodec, DrawsCodebookEntriesIntoBlocks) {
    struct Row {
        const char* name;
        int clutId;
        Bytes frame;
        std::size_t at;  // the byte of the buffer checked
        Bytes pixels;
    };
    // A vector chunk that uses entry 5 for every block while no codebook has been loaded.
    const Bytes magentaV1 = cvidChunk(0x32, {5, 5, 5, 5});
    Bytes fullBook;
    // 256 entries of 6 bytes with Y = i and zero chroma, so entry 255 is the last a full book can
    // hold.
    for (int i = 0; i < 256; ++i) fullBook = joined(fullBook, {std::uint8_t(i), 0, 0, 0, 0, 0});
    // Four zero bytes, then 32 indexes of 255.
    Bytes allV1{0, 0, 0, 0};
    allV1.insert(allV1.end(), 32, 255);
    const std::vector<Row> rows = {
        {"no strips", -1, cvidFrame(8, 8, {}), 0, Bytes(8 * 8 * 3, 0)},
        {"an entry never loaded, colour", -1, cvidFrame(4, 4, {cvidStrip(0x10, 4, 4, {magentaV1})}), 0,
         {255, 0, 255, 255, 0, 255}},
        {"an entry never loaded, indexed", 8, cvidFrame(4, 4, {cvidStrip(0x10, 4, 4, {magentaV1})}), 0, {0, 0, 0, 0}},
        {"chroma: Y 100, U -10, V 20", -1,
         cvidFrame(4, 4, {cvidStrip(0x10, 4, 4, {cvidChunk(0x22, {100, 250, 100, 100, 0xF6, 20}), cvidChunk(0x32, {0})})}), 0,
         {140, 85, 80, 140, 85, 80, 255, 235, 230}},
        {"all 256 entries of a full codebook", 8,
         cvidFrame(4, 4, {cvidStrip(0x10, 4, 4, {cvidChunk(0x22, fullBook), cvidChunk(0x32, {255})})}), 0, {255, 255}},
        {"blocks past the strip are not drawn", -1,
         cvidFrame(8, 8, {cvidStrip(0x10, 8, 8, {cvidChunk(0x26, {9, 9, 9, 9}), cvidChunk(0x30, allV1)})}), 8 * 8 * 3,
         Bytes(48, 0)},
        {"a strip of the lower rows", -1,
         cvidFrame(4, 8, {cvidStrip(0x10, 4, 4, {}), cvidStrip(0x10, 4, 4, {cvidChunk(0x26, {9, 9, 9, 9}), cvidChunk(0x32, {0})})}),
         4 * 12, Bytes(12, 9)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The width is read from header bytes 4 and 5 through FixedPoint, and the height from
        // bytes 6 and 7.
        const int width = wholePixels(FixedPoint::raw(std::int64_t{row.frame[4] << 8 | row.frame[5]} << 16));
        const int height = row.frame[6] << 8 | row.frame[7];
        auto routed = route("cvid", width, height, row.clutId == 8 ? 8 : 24, row.frame, row.clutId);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        const auto& data = *routed.idsc->data;
        ASSERT_GE(data.size(), row.at + row.pixels.size());
        EXPECT_EQ(Bytes(data.begin() + static_cast<std::ptrdiff_t>(row.at),
                        data.begin() + static_cast<std::ptrdiff_t>(row.at + row.pixels.size())),
                  row.pixels);
    }
}

TEST(CinepakCodec, RefusesFramesItCannotRead) {
    // A 17-byte strip: a 12-byte header and one 5-byte chunk. Each copy below breaks one byte of
    // it.
    const Bytes strip = cvidStrip(0x10, 4, 4, {cvidChunk(0x32, {0})});
    Bytes badId = strip, shortStrip = strip, shortChunk = strip, longStrip = strip;
    // The id byte and the size's high byte, 0, are read together as 0x1200 = 4608.
    badId[0] = 0x12;
    // Byte 3 is the low byte of the strip size: 10 is under the 12-byte header.
    shortStrip[3] = 10;
    // 128 bytes claimed, against 17 present.
    longStrip[3] = 0x80;
    // Byte 15 is the chunk size's low byte, since the chunk starts at 12: 2 is under its 4-byte
    // header.
    shortChunk[15] = 2;
    Bytes overUpdate;
    for (int i = 0; i < 8; ++i) overUpdate = joined(overUpdate, {0, 0, 0, 0});
    // The eight zero flag words pass over 256 entries. The top bit of the ninth asks for one more,
    // the 257th.
    overUpdate = joined(overUpdate, {0x80, 0, 0, 0, 1, 2, 3, 4, 5, 6});
    struct Row {
        const char* name;
        int width, height;
        Bytes frame;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"a width not rounded up to blocks", 162, 4, cvidFrame(162, 4, {}), "inconsistentWidth(frame: <∂→164,∂↓4>, width: 162)"},
        {"another height", 4, 4, cvidFrame(4, 8, {}), "inconsistentHeight(frame: <∂→4,∂↓4>, height: 8)"},
        {"33 strips", 4, 4, cvidFrame(4, 4, {}, 33), "tooManyStrips(strips: 33)"},
        {"strip id 0x12", 4, 4, cvidFrame(4, 4, {badId}), "invalidStripId(4608)"},
        {"a strip of 10 bytes", 4, 4, cvidFrame(4, 4, {shortStrip}),
         "quickDrawIoError(message: \"Cinepak strip size 10 is under 12\")"},
        {"a chunk of 2 bytes", 4, 4, cvidFrame(4, 4, {shortChunk}),
         "quickDrawIoError(message: \"Cinepak chunk size 2 is under 4\")"},
        {"chunk id 0x12", 4, 4, cvidFrame(4, 4, {cvidStrip(0x10, 4, 4, {cvidChunk(0x12, {0})})}), "unsupportChunkType(1200)"},
        {"257 codebook entries", 4, 4, cvidFrame(4, 4, {cvidStrip(0x10, 4, 4, {cvidChunk(0x20, Bytes(1542, 1))})}),
         "tooManyCodebookEntries(number: 257)"},
        {"an update past entry 255", 4, 4, cvidFrame(4, 4, {cvidStrip(0x10, 4, 4, {cvidChunk(0x21, overUpdate)})}),
         "tooManyCodebookEntries(number: 257)"},
        {"a strip longer than the frame", 4, 4, cvidFrame(4, 4, {longStrip}),
         "quickDrawIoError(message: \"reading 116 bytes at offset 0x16 goes beyond the end of data at 0x1b\")"},
        {"a cut header", 4, 4, Bytes{0, 0, 0, 10, 0}, "quickDrawIoError(message: \"reading 2 bytes at offset 0x4 goes beyond the end of data at 0x5\")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(route("cvid", row.width, row.height, 24, row.frame).error, row.error);
    }
}

}  // namespace
