// Targa image data decodes as FFmpeg decodes the same files; its header and pixel data are checked.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/Targa.hpp"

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

// Uses an odd width and height, every peer format in raw and packed form, and each file stored
// both top down and bottom up; the router's rows must equal the peer's in every case.
TEST(TargaCodec, DecodesFFmpegFilesAsFFmpegDoes) {
    const int width = 33, height = 21;
    const std::vector<PeerRow> rows = {
        {"24-bit packed", PeerPixels::rgb24, 24, {}},
        {"24-bit raw", PeerPixels::rgb24, 24, {"rle=0"}},
        {"32-bit packed", PeerPixels::argb32, 32, {}},
        {"16-bit raw", PeerPixels::rgb555be, 16, {"rle=0"}},
        {"16-bit packed", PeerPixels::rgb555be, 16, {}},
        {"grey packed", PeerPixels::gray8, 8, {}},
        {"colour-mapped raw", PeerPixels::pal8, 8, {"rle=0"}},
        {"colour-mapped packed", PeerPixels::pal8, 8, {}},
    };
    for (const auto& row : rows) {
        for (bool bottomUp : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (bottomUp ? ", stored bottom up" : ""));
            Bytes data = peerEncode(PeerCodec::targa, row.format, width, height, testPattern(row.depth, false), row.options);
            ASSERT_GT(data.size(), 18u);
            // Byte 17 is the image descriptor. Clearing its bit 0x20 turns the peer's top-down
            // origin into a bottom-up one, which both decoders then have to flip.
            if (bottomUp) data[17] &= static_cast<std::uint8_t>(~0x20);
            auto peer = peerDecode(PeerCodec::targa, data, width, height, row.depth, row.format);
            ASSERT_TRUE(peer.has_value());
            auto routed = route("tga ", width, height, row.depth, data);
            ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
            const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
            EXPECT_EQ(meta.pixelSize, row.depth);
            EXPECT_EQ(decodedRows(*routed.idsc, width, height, bytesOf(row.format)), peer->pixels);
            if (row.format == PeerPixels::pal8) {
                ASSERT_NE(meta.clut, nullptr);
                const auto& entries = meta.clut->clut;
                ASSERT_EQ(entries.size(), 256u);
                // Samples every 37th entry: 0, 37, 74 and so on up to 222.
                for (std::size_t i = 0; i < entries.size(); i += 37) {
                    SCOPED_TRACE(i);
                    // Table entries hold 16 bits per channel, so dividing by 257 maps 65535 back
                    // to 255.
                    EXPECT_EQ(entries[i].red() / 257, peer->palette[i * 3]);
                    EXPECT_EQ(entries[i].green() / 257, peer->palette[i * 3 + 1]);
                    EXPECT_EQ(entries[i].blue() / 257, peer->palette[i * 3 + 2]);
                }
            }
        }
    }
}

// Builds the 18-byte header. It puts a little-endian first map index at offset 3 and the y origin
// at 10, then width at 12 and height at 14, followed by the depth and the descriptor. Map length
// at 5 and entry size at 7 are left zero. The default descriptor 0x20 marks top-down rows.
Bytes targaHeader(std::uint8_t mapType, std::uint8_t imageType, int width, int height, int depth,
                  std::uint8_t descriptor = 0x20, std::uint16_t firstEntry = 0, std::uint16_t yOrigin = 0) {
    return {0, mapType, imageType, std::uint8_t(firstEntry), std::uint8_t(firstEntry >> 8), 0, 0, 0, 0, 0,
            std::uint8_t(yOrigin), std::uint8_t(yOrigin >> 8), std::uint8_t(width), std::uint8_t(width >> 8),
            std::uint8_t(height), std::uint8_t(height >> 8), std::uint8_t(depth), descriptor};
}

TEST(TargaCodec, ChecksItsHeaderAndPixelData) {
    struct Row {
        const char* name;
        Bytes data;
        std::optional<std::string> error;
        Bytes pixels;
    };
    // A cut header of five bytes fails when reading the two-byte map length at offset 5. Raw
    // 16-bit words arrive little-endian and leave big-endian, so 0x7C00 becomes 7C 00. In the run
    // 0x82, the high bit marks a run and 2 means three pixels, each stored B, G, R as 1, 2, 3 and
    // written out as 3, 2, 1. The raw packet 0x01 needs two pixels, 6 bytes, after its own byte,
    // so it would end at 7 in data only four bytes long.
    const std::vector<Row> rows = {
        {"a colour-map type of 2", targaHeader(2, 2, 2, 1, 24), "unknownColorMapType(colorMapType: 2)", {}},
        {"an image type of 4", targaHeader(0, 4, 2, 1, 24), "unknownImageType(imageType: 4)", {}},
        {"no image data", targaHeader(0, 0, 2, 1, 24), "unsupportedImageType(imageType: noImageData)", {}},
        {"a first map index of 5", targaHeader(1, 1, 2, 1, 8, 0x20, 5), "unsupportPaletteFirstEntry(offset: 5)", {}},
        {"a y origin of 10", targaHeader(0, 2, 2, 1, 24, 0x20, 0, 10), "unsupportedOrigin(origin: <→0,↓10>)", {}},
        {"another size", targaHeader(0, 2, 3, 1, 24), "mismatchedDimensions(expected: <∂→2,∂↓1>, parsed: <∂→3,∂↓1>)", {}},
        {"depth 15", targaHeader(0, 2, 2, 1, 15), "unsupportedDepth(depth: 15)", {}},
        {"alpha bits in the descriptor", targaHeader(0, 2, 2, 1, 24, 0x21), "unsupportedAlphaDepth(depth: 1)", {}},
        {"a cut header", Bytes{0, 0, 2, 0, 0}, "quickDrawIoError(message: \"reading 2 bytes at offset 0x5 goes beyond the end of data at 0x5\")", {}},
        {"raw 16-bit words turned big-endian", joined(targaHeader(0, 2, 2, 1, 16), {0x00, 0x7C, 0x1F, 0x00}), {}, {0x7C, 0x00, 0x00, 0x1F}},
        {"a packed 24-bit run", joined(targaHeader(0, 10, 3, 1, 24), {0x82, 1, 2, 3}), {}, {3, 2, 1, 3, 2, 1, 3, 2, 1}},
        {"raw pixels shorter than the picture", joined(targaHeader(0, 2, 2, 2, 24), {1, 2, 3}), "shortPixelData(expected: 12, actual: 3)", {}},
        {"a packet cut short", joined(targaHeader(0, 10, 2, 1, 24), {0x01, 1, 2, 3}), "outOfBoundRunEnd(end: 7, data: [1, 1, 2, 3])", {}},
        {"packed 4-bit pixels", joined(targaHeader(0, 10, 2, 1, 4), {0x81, 1}), "emptySlice", {}},
        // Found by fuzzing: rows of no bytes once copied from a null buffer.
        {"grey pixels of depth 0", targaHeader(0, 3, 2, 1, 0), {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool tall = std::string(row.name) == "raw pixels shorter than the picture";
        // The size given to route matches each header, except in the "another size" row, which
        // exists to provoke the mismatch.
        const int width = std::string(row.name) == "a packed 24-bit run" ? 3 : 2;
        auto routed = route("tga ", width, tall ? 2 : 1, 24, row.data);
        EXPECT_EQ(routed.error, row.error);
        if (!row.error) {
            ASSERT_NE(routed.idsc, nullptr);
            EXPECT_EQ(*routed.idsc->data, row.pixels);
        }
    }
    // Each of the two run packets makes four bytes of 0xAA or 0xBB. The first packet already gives
    // the four bytes asked for, so decoding stops at position 2 and the 0xBB packet is never read.
    auto packets = decompressPackbitTarga(Bytes{0x83, 0xAA, 0x83, 0xBB}, 4, 1);
    ASSERT_TRUE(packets.ok());
    EXPECT_EQ(packets.value().bytes, Bytes(4, 0xAA));
    EXPECT_EQ(packets.value().position, 2u);
}

TEST(TargaCodec, KeepsTheDescriptionsColourTable) {
    Bytes map(24 * 3, 9);
    Bytes data = joined(joined(targaHeader(1, 1, 2, 1, 8), map), {0, 1});
    data[5] = 24;  // entries
    data[7] = 24;  // bits each
    // The last argument names colour table 8. When it is given, it wins over the file's own
    // 24-entry map; the second route, which leaves it out, gets the map.
    auto routed = route("tga ", 2, 1, 8, data, 8);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    EXPECT_EQ(routed.idsc->dataStatus.decodedMetaData->clut, QDColorTable::forClutId(8));
    auto fromMap = route("tga ", 2, 1, 8, data);
    ASSERT_EQ(fromMap.error, std::nullopt);
    EXPECT_EQ(fromMap.idsc->dataStatus.decodedMetaData->clut->clut.size(), 24u);
}

}  // namespace
