// QuickTime image data inside pictures, routed to our legacy codecs: Animation, planar and Targa data
// decode as FFmpeg decodes the same bytes, MacPaint data from pbmtomacp gives back its bitmap, and
// cut, damaged or oversized data answers the codec's error without reading outside the data.
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"
#include "CodecPeer.hpp"

#include "CatalogPreview/QuickDraw/Animation.hpp"
#include "CatalogPreview/QuickDraw/QuickTime.hpp"
#include "CatalogPreview/QuickDraw/QuickTimeCodecs.hpp"
#include "CatalogPreview/QuickDraw/Targa.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

// A picture holding one QuickTime image opcode with the codec, size, depth and image bytes.
Bytes pictureWith(const std::string& codec, int width, int height, int depth, const Bytes& image, int clutId = -1) {
    PictBuilder b = PictBuilder::version2();
    Bytes payload;
    {
        PictBuilder p = PictBuilder::version1();
        std::size_t start = p.size();
        p.i16(0);
        for (int i = 0; i < 9; ++i) p.fixed(i % 4 == 0 ? 1 : 0);
        p.u32(0).rect(0, 0, 0, 0).u16(0x40).rect(0, 0, height, width).u32(0).u32(0);
        p.u32(86);
        for (char c : codec) p.u8(static_cast<unsigned char>(c));
        p.u32(0).u16(0).u16(1).u16(1).u16(1).bytes({'a', 'p', 'p', 'l'}).u32(0).u32(512);
        p.i16(width).i16(height).fixed(72).fixed(72).u32(static_cast<std::uint32_t>(image.size())).i16(1);
        p.u8(4);
        for (int i = 0; i < 31; ++i) p.u8('N');
        p.i16(depth).i16(clutId).bytes(image);
        Bytes all = p.picture();
        payload.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    }
    b.op(0x8200).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload).end();
    return b.picture();
}

struct Routed {
    std::optional<std::string> error;
    std::shared_ptr<const QuickTimeIdsc> idsc;
};

Routed route(const std::string& codec, int width, int height, int depth, const Bytes& image, int clutId = -1) {
    auto parsed = parsePicture(pictureWith(codec, width, height, depth, image, clutId));
    Routed routed;
    if (parsed.headerError) return {parsed.headerError, nullptr};
    routed.error = parsed.stop;
    for (const auto& opcode : parsed.picture.opcodes) {
        if (auto* qt = std::get_if<QuickTimeOpcode>(&opcode)) routed.idsc = qt->quicktimePayload->idsc;
    }
    return routed;
}

// The decoded rows without padding and the extra row, width × bytesPerPixel bytes each.
Bytes decodedRows(const QuickTimeIdsc& idsc, int width, int height, int bytesPerPixel) {
    const auto& meta = *idsc.dataStatus.decodedMetaData;
    Bytes out;
    for (int y = 0; y < height; ++y) {
        auto row = idsc.data->begin() + static_cast<std::ptrdiff_t>(y * meta.rowBytes);
        out.insert(out.end(), row, row + width * bytesPerPixel);
    }
    return out;
}

// A frame with flat stretches (runs), gradients (literals) and noise, the same on every run.
PixelSource testPattern(int seed, bool opaque) {
    return [seed, opaque](int x, int y, int c) -> std::uint8_t {
        if (opaque && c == 0) return 255;
        if (y % 7 == 3) return static_cast<std::uint8_t>(40 * c + seed);
        if (x > 20 && x < 30) return static_cast<std::uint8_t>(200 - c * 30);
        std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                         static_cast<std::uint32_t>(c) * 83492791u ^ static_cast<std::uint32_t>(seed);
        return static_cast<std::uint8_t>(x < 10 ? (x * 16 + y * 4 + c * 50) : (h >> 8));
    };
}

int bytesOf(PeerPixels format) {
    switch (format) {
    case PeerPixels::rgb24: return 3;
    case PeerPixels::argb32: return 4;
    case PeerPixels::rgb555be: return 2;
    default: return 1;
    }
}

struct PeerRow {
    const char* name;
    PeerPixels format;
    int depth;
    std::vector<std::string> options;
};

TEST(AnimationCodec, DecodesFFmpegFramesAsFFmpegDoes) {
    const int height = 23;
    const std::vector<PeerRow> rows = {
        {"24-bit", PeerPixels::rgb24, 24, {}},
        {"32-bit", PeerPixels::argb32, 32, {}},
        {"16-bit", PeerPixels::rgb555be, 16, {}},
        {"8-bit grey units", PeerPixels::gray8, 8, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const int width = row.format == PeerPixels::gray8 ? 36 : 37;  // FFmpeg's grey units need a multiple of 4
        Bytes data = peerEncode(PeerCodec::animation, row.format, width, height,
                                testPattern(row.depth, row.format == PeerPixels::argb32));
        ASSERT_GT(data.size(), 8u);
        auto peer = peerDecode(PeerCodec::animation, data, width, height, row.depth, row.format);
        ASSERT_TRUE(peer.has_value());
        auto routed = route("rle ", width, height, row.depth, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        ASSERT_EQ(routed.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::decoded);
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, row.depth);
        EXPECT_EQ(meta.rowBytes, (width * row.depth + 7) / 8);
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, bytesOf(row.format)), peer->pixels);
    }
}

TEST(AnimationCodec, WritesRunsByTheLineCodes) {
    struct Row {
        const char* name;
        int width, height, depth;
        Bytes stream;  // after the 4-byte chunk size
        Bytes firstRow;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"a repeated 24-bit unit", 4, 2, 24, {0, 0, 1, 0xFD, 1, 2, 3, 0xFF, 0, 0}, {1, 2, 3, 1, 2, 3, 1, 2, 3, 0, 0, 0}, {}},
        {"a 32-bit literal with its alpha forced", 2, 1, 32, {0, 0, 1, 1, 10, 20, 30, 40, 0xFF, 0, 0},
         {255, 20, 30, 40, 0, 0, 0, 0}, {}},
        {"a skip, then a literal", 4, 1, 8, {0, 0, 2, 1, 7, 8, 9, 10, 0xFF, 0, 0}, {0, 7, 8, 9}, {}},
        {"a run at the width", 2, 1, 8, {0, 0, 3, 1, 7, 8, 9, 10, 0xFF, 0, 0}, {},
         "invalidXCoordinate(x: 2, dimensions: <∂→2,∂↓1>)"},
        {"a literal longer than the data", 8, 1, 8, {0, 0, 1, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {},
         "outOfBoundRunEnd(end: 20, data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10])"},
        {"a depth without units", 8, 1, 3, {0, 0, 1, 1, 1, 2, 3, 4, 0xFF, 0, 0}, {}, "unknownPackBitStride(depth: 3)"},
        {"a starting line below the picture", 2, 2, 8, {0, 8, 0, 9, 0, 0, 0, 0, 0, 0, 1, 1, 7, 8, 9, 10, 0xFF, 0, 0}, {},
         "outOfBoundWrite(x: 0, y: 9, length: 0)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes data{0, 0, 0, 0};
        data.insert(data.end(), row.stream.begin(), row.stream.end());
        auto routed = route("rle ", row.width, row.height, row.depth, data);
        EXPECT_EQ(routed.error, row.error);
        if (row.error) {
            EXPECT_EQ(routed.idsc, nullptr);
            continue;
        }
        ASSERT_NE(routed.idsc, nullptr);
        Bytes first(routed.idsc->data->begin(), routed.idsc->data->begin() + static_cast<std::ptrdiff_t>(row.firstRow.size()));
        EXPECT_EQ(first, row.firstRow);
    }
    auto twelve = route("rle ", 2, 2, 12, Bytes(16, 0));
    EXPECT_EQ(twelve.error, "unsupportedDepth(depth: 12)");
}

TEST(PlanarCodec, DecodesHandMadeDataAsFFmpegDoes) {
    const int width = 45, height = 19;
    struct Row {
        const char* name;
        int depth, planes;
        PeerPixels format;
    };
    for (const Row& row : std::vector<Row>{{"8-bit", 8, 1, PeerPixels::pal8},
                                           {"24-bit", 24, 3, PeerPixels::rgb24},
                                           {"32-bit, four planes", 32, 4, PeerPixels::argb32}}) {
        SCOPED_TRACE(row.name);
        auto pattern = testPattern(row.depth, false);
        Bytes data = planarData(width, height, row.planes, pattern);
        auto peer = peerDecode(PeerCodec::planar, data, width, height, row.depth, row.format);
        ASSERT_TRUE(peer.has_value());
        auto routed = route("8BPS", width, height, row.depth, data, row.depth == 8 ? 8 : -1);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, row.planes * 8);
        // At depth 32 FFmpeg keeps the fourth plane as alpha, as we do.
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, row.planes), peer->pixels);
    }
}

TEST(PlanarCodec, RefusesDepthsAndRowsThatDoNotFit) {
    auto pattern = testPattern(1, false);
    Bytes good = planarData(4, 1, 3, pattern);
    Bytes shortRow = good;
    shortRow[1] = 0;  // the first row's length cut to nothing
    struct Row {
        const char* name;
        int depth;
        Bytes data;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"depth 16", 16, good, "badDepth(depth: 16)"},
        {"depth 4", 4, good, "badDepth(depth: 4)"},
        {"depth 36", 36, good, "unsupportedDepth(depth: 36)"},
        {"a row of 3 in a width of 4", 24, planarData(3, 1, 3, pattern),
         "packbitError(line: 0, packbitError: mismatchedLength(expectedLength: 4, actualLength: 3))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(route("8BPS", 4, 1, row.depth, row.data).error, row.error);
    }
}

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
                for (std::size_t i = 0; i < entries.size(); i += 37) {
                    SCOPED_TRACE(i);
                    EXPECT_EQ(entries[i].red() / 257, peer->palette[i * 3]);
                    EXPECT_EQ(entries[i].green() / 257, peer->palette[i * 3 + 1]);
                    EXPECT_EQ(entries[i].blue() / 257, peer->palette[i * 3 + 2]);
                }
            }
        }
    }
}

Bytes targaHeader(std::uint8_t mapType, std::uint8_t imageType, int width, int height, int depth,
                  std::uint8_t descriptor = 0x20, std::uint16_t firstEntry = 0, std::uint16_t yOrigin = 0) {
    return {0, mapType, imageType, std::uint8_t(firstEntry), std::uint8_t(firstEntry >> 8), 0, 0, 0, 0, 0,
            std::uint8_t(yOrigin), std::uint8_t(yOrigin >> 8), std::uint8_t(width), std::uint8_t(width >> 8),
            std::uint8_t(height), std::uint8_t(height >> 8), std::uint8_t(depth), descriptor};
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TargaCodec, ChecksItsHeaderAndPixelData) {
    struct Row {
        const char* name;
        Bytes data;
        std::optional<std::string> error;
        Bytes pixels;
    };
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
        const int width = std::string(row.name) == "a packed 24-bit run" ? 3 : 2;
        auto routed = route("tga ", width, tall ? 2 : 1, 24, row.data);
        EXPECT_EQ(routed.error, row.error);
        if (!row.error) {
            ASSERT_NE(routed.idsc, nullptr);
            EXPECT_EQ(*routed.idsc->data, row.pixels);
        }
    }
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
    auto routed = route("tga ", 2, 1, 8, data, 8);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    EXPECT_EQ(routed.idsc->dataStatus.decodedMetaData->clut, QDColorTable::forClutId(8));
    auto fromMap = route("tga ", 2, 1, 8, data);
    ASSERT_EQ(fromMap.error, std::nullopt);
    EXPECT_EQ(fromMap.idsc->dataStatus.decodedMetaData->clut->clut.size(), 24u);
}

TEST(MacPaintCodec, DecodesPbmtomacpOutputToItsBitmap) {
    const int width = 576, height = 720;
    Bytes bits;
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width / 8; ++x) {
            bits.push_back(y % 50 < 10 ? 0x00 : y % 50 < 20 ? 0xFF : x < 20 ? std::uint8_t(x * 11 + y) : std::uint8_t(random()));
        }
    }
    auto dir = testing::TempDir();
    std::string source = dir + "/macpaint-source.pbm", output = dir + "/macpaint.mac";
    {
        std::ofstream pbm(source, std::ios::binary);
        pbm << "P4\n" << width << " " << height << "\n";
        pbm.write(reinterpret_cast<const char*>(bits.data()), static_cast<std::streamsize>(bits.size()));
    }
    ASSERT_EQ(std::system(("pbmtomacp '" + source + "' > '" + output + "' 2>/dev/null").c_str()), 0);
    std::ifstream in(output, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 512u);
    Bytes packed(file.begin() + 512, file.end());  // after the file's 512-byte header of patterns

    auto routed = route("PNTG", 100, 100, 1, packed);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
    EXPECT_EQ(meta.dimensions, (QDDelta{FixedPoint::whole(576), FixedPoint::whole(720)}));
    EXPECT_EQ(meta.rowBytes, 72);
    EXPECT_EQ(meta.clut, QDColorTable::palette1());
    EXPECT_EQ(*routed.idsc->data, bits);

    Bytes pairs;
    for (int i = 0; i < 719; ++i) pairs.insert(pairs.end(), {0xB9, 0x00});
    EXPECT_EQ(route("PNTG", 1, 1, 1, pairs).error, "mismatchedLength(expectedLength: 51840, actualLength: 51768)");
}

TEST(IntelRawCodec, ConvertsPaddedPlanes) {
    auto shortData = route("YVU9", 6, 6, 24, Bytes(70, 128));
    EXPECT_EQ(shortData.error, "corruptPayload(message: \"Intel Raw planes of 64 + 2 × 4 bytes in 70\")");
    struct Row {
        std::uint8_t luma, v, u;
        Bytes rgb;
    };
    for (const Row& row : std::vector<Row>{{255, 128, 128, {255, 254, 255}}, {0, 128, 128, {0, 0, 0}},
                                           {128, 128, 128, {128, 127, 128}}, {76, 255, 85, {250, 1, 2}}}) {
        SCOPED_TRACE(int(row.luma));
        Bytes data(64, row.luma);
        data.insert(data.end(), 4, row.v);
        data.insert(data.end(), 4, row.u);
        auto routed = route("YVU9", 6, 6, 24, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        EXPECT_EQ(routed.idsc->dataStatus.decodedMetaData->rowBytes, 24);
        EXPECT_EQ(Bytes(routed.idsc->data->begin(), routed.idsc->data->begin() + 3), row.rgb);
        EXPECT_EQ(routed.idsc->data->size(), 8u * 8u * 3u);
    }
}

TEST(QuickTimeRouting, PatchesOrKeepsTheDataByCodec) {
    Bytes hundred(100, 7);
    auto bmp = route("WRLE", 64, 32, 8, hundred);
    ASSERT_EQ(bmp.error, std::nullopt);
    EXPECT_EQ(bmp.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::patched);
    EXPECT_EQ(Bytes(bmp.idsc->data->begin(), bmp.idsc->data->begin() + 26),
              (Bytes{0x42, 0x4D, 0x7E, 0, 0, 0, 0, 0, 0, 0, 0x1A, 0, 0, 0, 0x0C, 0, 0, 0, 0x40, 0, 0x20, 0, 1, 0, 8, 0}));
    EXPECT_EQ(bmp.idsc->data->size(), 126u);
    auto sgi = route(".SGI", 4, 4, 24, hundred);
    EXPECT_EQ(Bytes(sgi.idsc->data->begin() + 2, sgi.idsc->data->begin() + 6), (Bytes{1, 1, 0, 3}));
    EXPECT_EQ(route(".SGI", 4, 4, 12, hundred).error, "unsupportedDepth(depth: 12)");
    auto raw = route("raw ", 4, 4, 16, hundred);
    EXPECT_EQ(raw.idsc->dataStatus.decodedMetaData->cmpSize, 5);
    EXPECT_EQ(raw.idsc->dataStatus.decodedMetaData->pixelSize, 32);
    EXPECT_EQ(*raw.idsc->data, hundred);
    Bytes twenty(20);
    for (int i = 0; i < 20; ++i) twenty[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    auto mjp2 = route("mjp2", 4, 4, 24, twenty);
    EXPECT_EQ(*mjp2.idsc->data, Bytes(twenty.begin() + 8, twenty.end()));
    for (const char* code : {"jpeg", "RAW ", "cvid", "rpza"}) {
        SCOPED_TRACE(code);
        auto kept = route(code, 4, 4, 24, hundred);
        ASSERT_EQ(kept.error, std::nullopt);
        EXPECT_EQ(kept.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::unchanged);
        EXPECT_EQ(*kept.idsc->data, hundred);
    }
    for (const auto& codec : quickTimeCodecs()) EXPECT_EQ(findQuickTimeCodec(codec.typeCode), &codec);
}

// Every cut of valid data, and the data with bytes changed, ends in a decode or the codec's error;
// ASan runs catch any read outside the data. Pictures far larger than the data can fill are refused.
TEST(QuickTimeRouting, SurvivesCutDamagedAndOversizedData) {
    struct Sample {
        const char* codec;
        int width, height, depth;
        Bytes data;
    };
    const std::vector<Sample> samples = {
        {"rle ", 37, 23, 24, peerEncode(PeerCodec::animation, PeerPixels::rgb24, 37, 23, testPattern(1, false))},
        {"rle ", 37, 23, 16, peerEncode(PeerCodec::animation, PeerPixels::rgb555be, 37, 23, testPattern(2, false))},
        {"tga ", 33, 21, 32, peerEncode(PeerCodec::targa, PeerPixels::argb32, 33, 21, testPattern(3, false))},
        {"8BPS", 45, 19, 32, planarData(45, 19, 4, testPattern(4, false))},
        {"YVU9", 8, 8, 24, Bytes(72, 100)},
    };
    std::mt19937 random(11);
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.codec);
        for (std::size_t length = 0; length < sample.data.size(); length += 1 + length / 16) {
            Bytes cut(sample.data.begin(), sample.data.begin() + static_cast<std::ptrdiff_t>(length));
            auto routed = route(sample.codec, sample.width, sample.height, sample.depth, cut);
            if (!routed.error) {
                const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
                EXPECT_GE(routed.idsc->data->size(), static_cast<std::size_t>(meta.rowBytes * sample.height));
            }
        }
        for (int round = 0; round < 200; ++round) {
            Bytes damaged = sample.data;
            for (int i = 0; i < 3; ++i) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
            (void)route(sample.codec, sample.width, sample.height, sample.depth, damaged);
        }
        auto huge = route(sample.codec, 8000, 8000, sample.depth, sample.data);
        ASSERT_TRUE(huge.error.has_value());
    }
    // Pictures this large are refused for their mask already; the codecs refuse them on their own too.
    const Bytes small(64, 1);
    auto hugeAnimation = decodeAnimation({{FixedPoint::whole(32000), FixedPoint::whole(32000)}, 32, nullptr, small});
    ASSERT_FALSE(hugeAnimation.ok());
    EXPECT_EQ(hugeAnimation.error().description(),
              "corruptPayload(message: \"Animation image of 1024000000 pixels in 4096128000 bytes is larger than any "
              "picture may decode to\")");
    EXPECT_EQ(route("8BPS", 4000, 4000, 24, Bytes(64, 1)).error,
              "corruptPayload(message: \"Planar image of 16000000 pixels in 48000000 bytes cannot be filled from 64 "
              "bytes of data\")");
}

}  // namespace
