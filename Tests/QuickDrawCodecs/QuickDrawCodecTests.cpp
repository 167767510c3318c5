// QuickTime image data inside pictures, routed to our legacy codecs: Animation, planar, Targa and
// Cinepak data decode as FFmpeg decodes the same bytes, MacPaint data from pbmtomacp gives back its bitmap, and
// cut, damaged or oversized data answers the codec's error without reading outside the data.
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"
#include "CodecPeer.hpp"

#include "CatalogPreview/QuickDraw/Animation.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"
#include "CatalogPreview/QuickDraw/QuickTake.hpp"
#include "CatalogPreview/QuickDraw/QuickTime.hpp"
#include "CatalogPreview/QuickDraw/QuickTimeCodecs.hpp"
#include "CatalogPreview/QuickDraw/Targa.hpp"
#include "CatalogPreview/QuickDraw/Yuv2.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <random>

using namespace QuickDraw;

namespace {

// A picture holding one QuickTime image opcode with the codec, size, depth and image bytes.
// With `framed`, the picture's frame is the image's own size, so that it draws pixel for pixel.
Bytes pictureWith(const std::string& codec, int width, int height, int depth, const Bytes& image, int clutId = -1,
                  bool framed = false) {
    // With `framed` the frame runs from 0,0 to the image's height and width, so one image pixel
    // maps to one drawn pixel; otherwise version2's default frame is used.
    PictBuilder b = framed ? PictBuilder::version2(0, 0, height, width) : PictBuilder::version2();
    Bytes payload;
    {
        // The opcode body is written in its own builder and cut out from `start`, so whatever
        // version1 writes before it stays out of the payload.
        PictBuilder p = PictBuilder::version1();
        std::size_t start = p.size();
        // Nine fixed values with 1 at positions 0, 4 and 8 make a 3 × 3 identity matrix.
        p.i16(0);
        for (int i = 0; i < 9; ++i) p.fixed(i % 4 == 0 ? 1 : 0);
        // Then an empty rectangle, the flag word 0x40, the source rectangle of the image's size
        // and two zero words.
        p.u32(0).rect(0, 0, 0, 0).u16(0x40).rect(0, 0, height, width).u32(0).u32(0);
        // The description's size: the fields from here to the clut id add up to 4 + 4 + 4 + 2 × 4
        // + 4 + 4 + 4 + 2 + 2 + 4 + 4 + 4 + 2 + 32 + 2 + 2 = 86 bytes, and the missingClut text
        // below reports idscSize 86.
        p.u32(86);
        // The code's characters go in as they are; every code passed here has four, which keeps
        // the later fields at their offsets.
        for (char c : codec) p.u8(static_cast<unsigned char>(c));
        // Version 1.1 and vendor 'appl'; the spatial quality 512 is what the description text
        // prints as 50%.
        p.u32(0).u16(0).u16(1).u16(1).u16(1).bytes({'a', 'p', 'p', 'l'}).u32(0).u32(512);
        // Width, height, 72 dpi both ways, the image byte count and one frame.
        p.i16(width).i16(height).fixed(72).fixed(72).u32(static_cast<std::uint32_t>(image.size())).i16(1);
        // A Pascal name of length 4 in a 32-byte field: the four 'N's read as 'NNNN' and the rest
        // is filler.
        p.u8(4);
        for (int i = 0; i < 31; ++i) p.u8('N');
        // Depth and clut id (-1 for none) close the description; the image bytes follow it
        // directly.
        p.i16(depth).i16(clutId).bytes(image);
        Bytes all = p.picture();
        payload.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    }
    // Opcode 0x8200 carries the payload behind its 32-bit length; end() closes the picture.
    b.op(0x8200).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload).end();
    return b.picture();
}

// What routing a picture answers: an error text, or the image description of its QuickTime opcode.
struct Routed {
    // The header error, or else the text at which parsing stopped; empty when the whole picture
    // parsed.
    std::optional<std::string> error;
    // Null when no QuickTime opcode is in the parsed list, which the tests expect whenever the
    // codec answers an error.
    std::shared_ptr<const QuickTimeIdsc> idsc;
};

Routed route(const std::string& codec, int width, int height, int depth, const Bytes& image, int clutId = -1) {
    // Builds an unframed picture around the image and parses it; parsing is where the codec runs,
    // and its errors come back in `stop`.
    auto parsed = parsePicture(pictureWith(codec, width, height, depth, image, clutId));
    Routed routed;
    // A header error ends routing with no description.
    if (parsed.headerError) return {parsed.headerError, nullptr};
    routed.error = parsed.stop;
    for (const auto& opcode : parsed.picture.opcodes) {
        // Each picture here holds one image opcode, so the loop keeps that one.
        if (auto* qt = std::get_if<QuickTimeOpcode>(&opcode)) routed.idsc = qt->quicktimePayload->idsc;
    }
    return routed;
}

// The decoded rows without padding and the extra row, width × bytesPerPixel bytes each.
Bytes decodedRows(const QuickTimeIdsc& idsc, int width, int height, int bytesPerPixel) {
    // Rows start every rowBytes and only width × bytesPerPixel bytes of each are kept, so padding
    // and any extra row drop out and the result compares with FFmpeg's unpadded rows.
    const auto& meta = *idsc.dataStatus.decodedMetaData;
    Bytes out;
    for (int y = 0; y < height; ++y) {
        // Example: at rowBytes 40 and 37 pixels of 1 byte, row 2 starts at byte 80 and its last 3
        // bytes are skipped.
        auto row = idsc.data->begin() + static_cast<std::ptrdiff_t>(y * meta.rowBytes);
        out.insert(out.end(), row, row + width * bytesPerPixel);
    }
    return out;
}

// A frame with flat stretches (runs), gradients (literals) and noise, the same on every run.
PixelSource testPattern(int seed, bool opaque) {
    // The same seed, coordinates and channel always give the same byte, so the encoder and both
    // decoders see one frame.
    return [seed, opaque](int x, int y, int c) -> std::uint8_t {
        // With `opaque`, channel 0, the alpha of ARGB data, is 255 everywhere.
        if (opaque && c == 0) return 255;
        // Rows 3, 10, 17 … are flat per channel: long runs for the run coders.
        if (y % 7 == 3) return static_cast<std::uint8_t>(40 * c + seed);
        // Columns 21 to 29 hold one value per channel on the remaining rows: vertical bands of
        // runs.
        if (x > 20 && x < 30) return static_cast<std::uint8_t>(200 - c * 30);
        // A multiplicative hash of x, y, channel and seed gives noise that does not repeat along a
        // row.
        std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                         static_cast<std::uint32_t>(c) * 83492791u ^ static_cast<std::uint32_t>(seed);
        // The first 10 columns are a gradient of 16 a step across and 4 down; the rest take bits 8
        // to 15 of the hash.
        return static_cast<std::uint8_t>(x < 10 ? (x * 16 + y * 4 + c * 50) : (h >> 8));
    };
}

// Bytes a pixel in the peer formats, matching the rows FFmpeg writes; gray8, pal8 and any other
// format count 1.
int bytesOf(PeerPixels format) {
    switch (format) {
    case PeerPixels::rgb24: return 3;
    case PeerPixels::argb32: return 4;
    case PeerPixels::rgb555be: return 2;
    default: return 1;
    }
}

// One format case for the peer tests; `options` go to the encoder, e.g. rle=0 for raw Targa.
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
        // FFmpeg encodes the pattern, seeded by the depth, and the same bytes are decoded by
        // FFmpeg and routed through a picture.
        Bytes data = peerEncode(PeerCodec::animation, row.format, width, height,
                                testPattern(row.depth, row.format == PeerPixels::argb32));
        ASSERT_GT(data.size(), 8u);
        auto peer = peerDecode(PeerCodec::animation, data, width, height, row.depth, row.format);
        ASSERT_TRUE(peer.has_value());
        auto routed = route("rle ", width, height, row.depth, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        // Kind decoded means the description's data now holds pixels rather than the encoded
        // stream.
        ASSERT_EQ(routed.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::decoded);
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, row.depth);
        // Rows are packed to the byte with no further padding: 37 pixels at 16 bits give (592 + 7)
        // / 8 = 74 bytes.
        EXPECT_EQ(meta.rowBytes, (width * row.depth + 7) / 8);
        // Compared at FFmpeg's bytes a pixel, so 32-bit rows include the alpha byte.
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, bytesOf(row.format)), peer->pixels);
    }
}

TEST(AnimationCodec, WritesRunsByTheLineCodes) {
    // Hand-written streams traced through the codes: a header word of 0 starts at the first line;
    // a skip byte n starts the run at x = n - 1; a negative code repeats the next unit, 0xFD three
    // times; a positive code copies that many units; 0xFF (-1) ends the line.
    struct Row {
        const char* name;
        int width, height, depth;
        Bytes stream;  // after the 4-byte chunk size
        // Only the first row's leading bytes are compared, as many as listed.
        Bytes firstRow;
        std::optional<std::string> error;
    };
    // The 8-bit unit is four pixels: in the skip row code 1 copies 7, 8, 9, 10 from x = 1, and 7,
    // 8, 9 show in the row's 4 bytes; in the long literal, code 5 asks 5 × 4 = 20 bytes where 10
    // remain; skip 3 in a 2-wide line starts at x = 2 and is refused; header 0x0008 reads a start
    // line, here 9 in a 2-line picture.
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
        // Four zero bytes stand for the chunk size ahead of each hand-written stream.
        Bytes data{0, 0, 0, 0};
        data.insert(data.end(), row.stream.begin(), row.stream.end());
        auto routed = route("rle ", row.width, row.height, row.depth, data);
        EXPECT_EQ(routed.error, row.error);
        if (row.error) {
            // A refused stream leaves no description in the picture.
            EXPECT_EQ(routed.idsc, nullptr);
            continue;
        }
        ASSERT_NE(routed.idsc, nullptr);
        Bytes first(routed.idsc->data->begin(), routed.idsc->data->begin() + static_cast<std::ptrdiff_t>(row.firstRow.size()));
        EXPECT_EQ(first, row.firstRow);
    }
    // Depth 12 has no Animation layout here and is refused whatever the data.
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
    // Each depth names its plane count: one plane of indexes at 8, three colour planes at 24, four
    // planes at 32.
    for (const Row& row : std::vector<Row>{{"8-bit", 8, 1, PeerPixels::pal8},
                                           {"24-bit", 24, 3, PeerPixels::rgb24},
                                           {"32-bit, four planes", 32, 4, PeerPixels::argb32}}) {
        SCOPED_TRACE(row.name);
        auto pattern = testPattern(row.depth, false);
        // The same planar bytes are read by FFmpeg and, inside a picture, by our decoder.
        Bytes data = planarData(width, height, row.planes, pattern);
        auto peer = peerDecode(PeerCodec::planar, data, width, height, row.depth, row.format);
        ASSERT_TRUE(peer.has_value());
        // Indexed data names the standard 8-bit table; the colour depths name none (-1).
        auto routed = route("8BPS", width, height, row.depth, data, row.depth == 8 ? 8 : -1);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        // pixelSize counts 8 bits a plane: 8, 24 or 32.
        EXPECT_EQ(meta.pixelSize, row.planes * 8);
        // At depth 32 FFmpeg keeps the fourth plane as alpha, as we do.
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, row.planes), peer->pixels);
    }
}

TEST(PlanarCodec, RefusesDepthsAndRowsThatDoNotFit) {
    auto pattern = testPattern(1, false);
    // A valid 4 × 1 three-plane image, reused under depths it does not match.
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
        // Width 4 and height 1 for every row, so only depth and line length vary.
        EXPECT_EQ(route("8BPS", 4, 1, row.depth, row.data).error, row.error);
    }
}

TEST(TargaCodec, DecodesFFmpegFilesAsFFmpegDoes) {
    const int width = 33, height = 21;
    // rle=0 makes the encoder write raw pixels; the other cases are run-length packed, and every
    // case is also tried bottom-up.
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
            // The Targa header alone takes 18 bytes.
            ASSERT_GT(data.size(), 18u);
            // Byte 17 is the descriptor; clearing bit 0x20 declares the rows stored bottom up
            // without moving them, so both decoders must flip the same bytes.
            if (bottomUp) data[17] &= static_cast<std::uint8_t>(~0x20);
            auto peer = peerDecode(PeerCodec::targa, data, width, height, row.depth, row.format);
            ASSERT_TRUE(peer.has_value());
            auto routed = route("tga ", width, height, row.depth, data);
            ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
            const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
            EXPECT_EQ(meta.pixelSize, row.depth);
            EXPECT_EQ(decodedRows(*routed.idsc, width, height, bytesOf(row.format)), peer->pixels);
            // Colour-mapped images carry their map into a 256-entry table.
            if (row.format == PeerPixels::pal8) {
                ASSERT_NE(meta.clut, nullptr);
                const auto& entries = meta.clut->clut;
                ASSERT_EQ(entries.size(), 256u);
                // Every 37th entry is checked: 0, 37, … 222, seven entries in all.
                for (std::size_t i = 0; i < entries.size(); i += 37) {
                    SCOPED_TRACE(i);
                    // Table entries hold 16-bit components; dividing by 257 brings 65535 back to
                    // 255 and keeps 0 at 0.
                    EXPECT_EQ(entries[i].red() / 257, peer->palette[i * 3]);
                    EXPECT_EQ(entries[i].green() / 257, peer->palette[i * 3 + 1]);
                    EXPECT_EQ(entries[i].blue() / 257, peer->palette[i * 3 + 2]);
                }
            }
        }
    }
}

// An 18-byte Targa header, 16-bit fields little-endian: no id, map type, image type, the first map
// index, a zero map length and entry size, x origin 0, the given y origin, width, height, depth
// and descriptor (0x20: top row first, no alpha bits).
Bytes targaHeader(std::uint8_t mapType, std::uint8_t imageType, int width, int height, int depth,
                  std::uint8_t descriptor = 0x20, std::uint16_t firstEntry = 0, std::uint16_t yOrigin = 0) {
    return {0, mapType, imageType, std::uint8_t(firstEntry), std::uint8_t(firstEntry >> 8), 0, 0, 0, 0, 0,
            std::uint8_t(yOrigin), std::uint8_t(yOrigin >> 8), std::uint8_t(width), std::uint8_t(width >> 8),
            std::uint8_t(height), std::uint8_t(height >> 8), std::uint8_t(depth), descriptor};
}

// a with b appended; a is taken by value, so the callers' vectors are untouched.
Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TargaCodec, ChecksItsHeaderAndPixelData) {
    struct Row {
        const char* name;
        // Header cases change one field of a valid 2 × 1 24-bit header: colour-map type 2, image
        // type 4 or 0, first map index 5, y origin 10, width 3, depth 15, one alpha bit; a 5-byte
        // header ends before its 2-byte map length at offset 5.
        Bytes data;
        std::optional<std::string> error;
        Bytes pixels;
    };
    // Pixel traces: raw little-endian words 0x7C00 and 0x001F come out big-endian; packet 0x82 has
    // its top bit set, so one BGR pixel 1, 2, 3 repeats 2 + 1 = 3 times as RGB 3, 2, 1; packet
    // 0x01 asks for two raw pixels, 1 + 6 = 7 bytes where 4 remain.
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
        // Every case is routed as 2 × 1 at depth 24 except these two: the short-data case needs 2
        // rows for its 12 expected bytes, the run case a width of 3; the header's own depth
        // decides, as the 16-bit and depth-15 cases show.
        const bool tall = std::string(row.name) == "raw pixels shorter than the picture";
        const int width = std::string(row.name) == "a packed 24-bit run" ? 3 : 2;
        auto routed = route("tga ", width, tall ? 2 : 1, 24, row.data);
        EXPECT_EQ(routed.error, row.error);
        if (!row.error) {
            ASSERT_NE(routed.idsc, nullptr);
            // Grey pixels of depth 0 decode to no bytes at all.
            EXPECT_EQ(*routed.idsc->data, row.pixels);
        }
    }
    // With arguments 4 and 1, the run packet 0x83 yields four 0xAA bytes, which fill the output,
    // and reading stops at position 2 with the second packet unread.
    auto packets = decompressPackbitTarga(Bytes{0x83, 0xAA, 0x83, 0xBB}, 4, 1);
    ASSERT_TRUE(packets.ok());
    EXPECT_EQ(packets.value().bytes, Bytes(4, 0xAA));
    EXPECT_EQ(packets.value().position, 2u);
}

TEST(TargaCodec, KeepsTheDescriptionsColourTable) {
    // A 24-entry map of 3-byte entries, all 9.
    Bytes map(24 * 3, 9);
    // A colour-mapped raw header, then the map and two index bytes.
    Bytes data = joined(joined(targaHeader(1, 1, 2, 1, 8), map), {0, 1});
    data[5] = 24;  // entries
    data[7] = 24;  // bits each
    // When the description names table 8, that table is kept rather than the file's map.
    auto routed = route("tga ", 2, 1, 8, data, 8);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    EXPECT_EQ(routed.idsc->dataStatus.decodedMetaData->clut, QDColorTable::forClutId(8));
    // With no table named, the file's own 24 entries become the table.
    auto fromMap = route("tga ", 2, 1, 8, data);
    ASSERT_EQ(fromMap.error, std::nullopt);
    EXPECT_EQ(fromMap.idsc->dataStatus.decodedMetaData->clut->clut.size(), 24u);
}

TEST(MacPaintCodec, DecodesPbmtomacpOutputToItsBitmap) {
    // The page size MacPaint always stores: 576 / 8 = 72 bytes a row.
    const int width = 576, height = 720;
    Bytes bits;
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width / 8; ++x) {
            // Every 50 rows: 10 white, 10 black, then 20 gradient bytes and generator noise per
            // row.
            bits.push_back(y % 50 < 10 ? 0x00 : y % 50 < 20 ? 0xFF : x < 20 ? std::uint8_t(x * 11 + y) : std::uint8_t(random()));
        }
    }
    auto dir = testing::TempDir();
    std::string source = dir + "/macpaint-source.pbm", output = dir + "/macpaint.mac";
    {
        std::ofstream pbm(source, std::ios::binary);
        // Raw PBM: a P4 header, then bits packed 8 pixels a byte, 1 meaning black.
        pbm << "P4\n" << width << " " << height << "\n";
        pbm.write(reinterpret_cast<const char*>(bits.data()), static_cast<std::streamsize>(bits.size()));
    }
    // Needs pbmtomacp to run from the shell; any other exit status stops the test.
    ASSERT_EQ(std::system(("pbmtomacp '" + source + "' > '" + output + "' 2>/dev/null").c_str()), 0);
    std::ifstream in(output, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 512u);
    Bytes packed(file.begin() + 512, file.end());  // after the file's 512-byte header of patterns

    // The stated 100 × 100 size gives way to the fixed page size.
    auto routed = route("PNTG", 100, 100, 1, packed);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
    EXPECT_EQ(meta.dimensions, (QDDelta{FixedPoint::whole(576), FixedPoint::whole(720)}));
    EXPECT_EQ(meta.rowBytes, 72);
    // A 1-bit picture takes the two-colour table.
    EXPECT_EQ(meta.clut, QDColorTable::palette1());
    EXPECT_EQ(*routed.idsc->data, bits);

    Bytes pairs;
    // 0xB9 is -71 as a PackBits count: 72 copies of the next byte, one full row; 719 such rows
    // make 51768 bytes against 720 × 72 = 51840.
    for (int i = 0; i < 719; ++i) pairs.insert(pairs.end(), {0xB9, 0x00});
    EXPECT_EQ(route("PNTG", 1, 1, 1, pairs).error, "mismatchedLength(expectedLength: 51840, actualLength: 51768)");
}

TEST(IntelRawCodec, ConvertsPaddedPlanes) {
    // 70 bytes fall short of the 64 + 4 + 4 a 6 × 6 picture needs once padded to 8 × 8.
    auto shortData = route("YVU9", 6, 6, 24, Bytes(70, 128));
    EXPECT_EQ(shortData.error, "corruptPayload(message: \"Intel Raw planes of 64 + 2 × 4 bytes in 70\")");
    struct Row {
        std::uint8_t luma, v, u;
        Bytes rgb;
    };
    // Grey chroma (128) keeps the luma within a step; Y 76 with V 255 and U 85 lands near pure
    // red.
    for (const Row& row : std::vector<Row>{{255, 128, 128, {255, 254, 255}}, {0, 128, 128, {0, 0, 0}},
                                           {128, 128, 128, {128, 127, 128}}, {76, 255, 85, {250, 1, 2}}}) {
        SCOPED_TRACE(int(row.luma));
        Bytes data(64, row.luma);
        // V is stored before U.
        data.insert(data.end(), 4, row.v);
        data.insert(data.end(), 4, row.u);
        auto routed = route("YVU9", 6, 6, 24, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        // The converted rows keep the 8-pixel padded width: 8 × 3 = 24 bytes.
        EXPECT_EQ(routed.idsc->dataStatus.decodedMetaData->rowBytes, 24);
        EXPECT_EQ(Bytes(routed.idsc->data->begin(), routed.idsc->data->begin() + 3), row.rgb);
        EXPECT_EQ(routed.idsc->data->size(), 8u * 8u * 3u);
    }
}

// A smooth picture with a few hard edges, as cameras see it: lossy codecs keep it close.
PixelSource videoPattern(int seed) {
    // Tiles of 40 × 40 where (x / 40 + y / 40) % 5 is 0 take one flat colour; elsewhere each
    // channel is a slope that wraps past 255, e.g. channel 0 at (45, 0) with seed 0 is 45 / 3 =
    // 15.
    return [seed](int x, int y, int c) -> std::uint8_t {
        if ((x / 40 + y / 40) % 5 == 0) return static_cast<std::uint8_t>(c == 0 ? 220 : c == 1 ? 40 + seed : 60);
        return static_cast<std::uint8_t>((x * (c + 1) + y * (3 - c) + seed * 17) / 3);
    };
}

// Mean and largest absolute difference between two byte strings.
struct Difference {
    double mean = 0;
    int largest = 0;
};

Difference difference(const Bytes& a, const Bytes& b) {
    Difference d;
    // Sizes that differ, or nothing to compare, give the worst score 255, 255 so every bound on it
    // fails.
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

// The source's own RGB, three channels a pixel, rows unpadded: what a perfect decode would show.
Bytes patternRows(const PixelSource& source, int width, int height) {
    Bytes out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) out.push_back(source(x, y, c));
        }
    }
    return out;
}

// One video case: the picture's codec code, FFmpeg's codec, the pixel format its encoder is given
// and the frame size.
struct VideoRow {
    const char* name;
    const char* codec;
    PeerCodec peer;
    const char* encoderFormat;
    int width, height;
};

const std::vector<VideoRow>& videoRows() {
    // Built once; the sizes are the formats' standard frames, 720 × 480 and 720 × 576 for DV, QCIF
    // and CIF for H.263.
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
        // The pattern is seeded by the width, so each case has its own colours.
        auto source = videoPattern(row.width);
        Bytes data = peerEncodeVideo(row.peer, row.encoderFormat, row.width, row.height, source);
        ASSERT_GT(data.size(), 100u);
        auto peer = peerDecodeVideo(row.peer, data);
        ASSERT_TRUE(peer.has_value());
        // Video is always routed at depth 24.
        auto routed = route(row.codec, row.width, row.height, 24, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        ASSERT_EQ(routed.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::decoded);
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, 24);
        EXPECT_EQ(meta.cmpSize, 8);
        // Decoded video is direct RGB of 8 bits a component with no table.
        EXPECT_EQ(meta.clut, nullptr);
        // rowBytes may pad past width × 3, so rows are taken through decodedRows.
        EXPECT_GE(meta.rowBytes, row.width * 3);
        // The description text spells out the code, size, rowBytes and pixel size in this exact
        // form.
        EXPECT_EQ(meta.description(), std::string("Video ") + row.codec + "} <∂→" + std::to_string(row.width) + ",∂↓" +
                                          std::to_string(row.height) + "> rowBytes: " + std::to_string(meta.rowBytes) +
                                          " pixelSize: 24");
        ASSERT_GE(routed.idsc->data->size(), static_cast<std::size_t>(meta.rowBytes * row.height));
        const Bytes ours = decodedRows(*routed.idsc, row.width, row.height, 3);
        // The same frame, converted to RGB by two scalers: they differ by their chroma filters only.
        const auto fromPeer = difference(ours, peer->pixels);
        // Mean under 1 and no sample more than 24 apart: the two conversions differ at colour
        // edges only.
        EXPECT_LT(fromPeer.mean, 1.0);
        EXPECT_LE(fromPeer.largest, 24);
        // And the colours are the picture's, channels in their order.
        EXPECT_LT(difference(ours, patternRows(source, row.width, row.height)).mean, 6.0);
    }
}

TEST(VideoFrames, AnswerThePlatformsErrors) {
    // A DV frame at 720 × 480 and an H.263 QCIF frame, cut or mislabelled below.
    const Bytes frame = peerEncodeVideo(PeerCodec::dv, "yuv411p", 720, 480, videoPattern(1));
    const Bytes h263 = peerEncodeVideo(PeerCodec::h263, "yuv420p", 176, 144, videoPattern(2));
    struct Row {
        const char* name;
        const char* codec;
        Bytes data;
        std::optional<std::string> error;
    };
    // The error texts carry the FFmpeg call that failed and its code: an unknown code fails at
    // finding a decoder, empty or broken data at sending the packet.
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
        // All cases are routed at 720 × 480 and depth 24.
        EXPECT_EQ(route(row.codec, 720, 480, 24, row.data).error, row.error);
    }
    // Codes are compared as they stand: upper case goes to no decoder.
    for (const char* code : {"DVC ", "H263"}) {
        SCOPED_TRACE(code);
        auto kept = route(code, 720, 480, 24, frame);
        ASSERT_EQ(kept.error, std::nullopt);
        // Unmatched codes leave the data as it was, with no error.
        EXPECT_EQ(kept.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::unchanged);
    }
    // A stated size other than the frame's: the rows are the frame's, the size the picture's.
    auto smaller = route("h263", 100, 50, 24, h263);
    ASSERT_EQ(smaller.error, std::nullopt) << *smaller.error;
    const auto& meta = *smaller.idsc->dataStatus.decodedMetaData;
    EXPECT_EQ(meta.dimensions, (QDDelta{FixedPoint::whole(100), FixedPoint::whole(50)}));
    // rowBytes follows the frame's own 176 pixels, at least 528 bytes, though the picture says
    // 100.
    EXPECT_GE(meta.rowBytes, 176 * 3);
}

// Cinepak frames: one chunk is a 1-byte id and a 24-bit size, header included.
Bytes cvidChunk(std::uint8_t id, const Bytes& data) {
    // Example: 4 data bytes give size 8, written 0, 0, 8 after the id.
    const std::size_t size = data.size() + 4;
    Bytes out{id, std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size)};
    return joined(out, data);
}

// A strip of `height` rows from the top of its place, header included in its 24-bit size.
Bytes cvidStrip(std::uint8_t id, int height, int width, const std::vector<Bytes>& chunks) {
    Bytes body;
    for (const auto& chunk : chunks) body = joined(body, chunk);
    // 12 header bytes: id, 24-bit size, four zero bytes, then height and width as 16-bit
    // big-endian values.
    const std::size_t size = body.size() + 12;
    Bytes out{id, std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size), 0, 0, 0, 0,
              std::uint8_t(height >> 8), std::uint8_t(height), std::uint8_t(width >> 8), std::uint8_t(width)};
    return joined(out, body);
}

Bytes cvidFrame(int width, int height, const std::vector<Bytes>& strips, std::size_t count = SIZE_MAX) {
    Bytes body;
    for (const auto& strip : strips) body = joined(body, strip);
    // count defaults to the strips given; a larger one claims strips the data does not hold.
    if (count == SIZE_MAX) count = strips.size();
    // 10 header bytes: a zero flag byte, 24-bit size, width, height and the strip count, 16-bit
    // big-endian.
    const std::size_t size = body.size() + 10;
    Bytes out{0, std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size), std::uint8_t(width >> 8),
              std::uint8_t(width), std::uint8_t(height >> 8), std::uint8_t(height), std::uint8_t(count >> 8),
              std::uint8_t(count)};
    return joined(out, body);
}

// Samples that differ by more than the chroma halving can (one step), as "index: ours/peer" texts.
std::vector<std::string> beyondRounding(const Bytes& ours, const Bytes& peer) {
    std::vector<std::string> far;
    // A size mismatch is a single entry; otherwise at most 8 samples more than one step apart are
    // listed, enough to show where they lie.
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
    const PeerPixels format = indexed ? PeerPixels::pal8 : PeerPixels::rgb24;
    auto peer = peerDecode(PeerCodec::cinepak, data, width, height, indexed ? 8 : 24, format);
    ASSERT_TRUE(peer.has_value());
    // Indexed decodes name table 8 at depth 8; colour decodes go at 24 with no table.
    auto routed = route("cvid", width, height, indexed ? 8 : 24, data, indexed ? 8 : -1);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
    EXPECT_EQ(meta.pixelSize, indexed ? 8 : 24);
    // Rows round the width up to whole 4-pixel blocks: 37 colour pixels would give 40 × 3 = 120
    // bytes, 36 give 108.
    EXPECT_EQ(meta.rowBytes, (width + 3) / 4 * 4 * (indexed ? 1 : 3));
    // Equal to an empty list: no sample more than one step from FFmpeg's.
    EXPECT_EQ(beyondRounding(decodedRows(*routed.idsc, width, height, indexed ? 1 : 3), peer->pixels),
              std::vector<std::string>{});
}

PixelSource noise(int seed) {
    return [seed](int x, int y, int c) {
        // A multiplicative hash with its high bits folded back in: noise that compresses badly, to
        // make strips large.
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
    // min_strips and max_strips steer how the encoder splits the frame; grey codebooks are decoded
    // both as colour and as indexes.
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
        // 10 bytes of frame header and 12 of strip header come before any chunk.
        ASSERT_GT(data.size(), 22u);
        // Only the 640 × 480 case has a strip over 64 KB.
        if (row.width == 640) {
            EXPECT_GT(data[11], 0);  // the strip size's high byte
        }
        expectCinepakLikeFFmpeg(data, row.width, row.height, row.indexed);
    }
    // A frame coded against the one before: skipped blocks stay zero here as in a fresh FFmpeg decoder.
    auto moved = [](int x, int y, int c) { return testPattern(7, false)(x + (y > 24 ? 4 : 0), y, c); };
    // g=10 keeps the second frame from being a new key frame, so it is coded against the first.
    auto frames = peerEncodeFrames(PeerCodec::cinepak, PeerPixels::rgb24, 64, 48, {testPattern(7, false), moved}, {"g=10"});
    ASSERT_EQ(frames.size(), 2u);
    // Byte 10 is the first strip's id.
    ASSERT_EQ(frames[1][10], 0x11);  // an inter-coded strip
    expectCinepakLikeFFmpeg(frames[1], 64, 48, false);
}

TEST(CinepakCodec, ReadsV1OnlyAndInterCodedVectorsAsFFmpegDoes) {
    // Two V1 entries and one V4 entry of 12-bit samples.
    const Bytes v1Book{10, 60, 110, 160, 0xF6, 20, 200, 150, 100, 50, 30, 0xE2};
    // v1Book holds two 6-byte V1 entries (four Y, then U and V); v4Book holds one V4 entry.
    const Bytes v4Book{80, 90, 100, 110, 5, 0xFB};
    struct Row {
        const char* name;
        std::vector<Bytes> chunks;
    };
    // Chunk 0x32 gives one V1 index a block, 1, 0, 0, 1 for the 8 × 8 strip's four blocks; chunk
    // 0x31 starts with the 32-bit flag word 0x58000000, then index 1 for the V1 block and four
    // zeros for the V4 one.
    const std::vector<Row> rows = {
        {"V1 only, no flag bits", {cvidChunk(0x22, v1Book), cvidChunk(0x32, {1, 0, 0, 1})}},
        // Skipped, coded V1, coded V4, skipped: bits 0 10 11 0.
        {"inter-coded: skip and coding bits", {cvidChunk(0x22, v1Book), cvidChunk(0x20, v4Book),
                                               cvidChunk(0x31, {0x58, 0, 0, 0, 1, 0, 0, 0, 0})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One 8 × 8 strip of four 4 × 4 blocks, compared with FFmpeg.
        expectCinepakLikeFFmpeg(cvidFrame(8, 8, {cvidStrip(0x10, 8, 8, row.chunks)}), 8, 8, false);
    }
}

TEST(CinepakCodec, DrawsCodebookEntriesIntoBlocks) {
    struct Row {
        const char* name;
        int clutId;
        Bytes frame;
        std::size_t at;  // the byte of the buffer checked
        // Expected bytes from `at` on: in the strip-past row they are the 48 bytes after the 8 × 8
        // × 3 frame, still zero; in the lower-rows row they start at row 4 (4 × 12) and hold grey
        // 9.
        Bytes pixels;
    };
    // A V1-only vector chunk pointing at entry 5 of a codebook nothing has loaded.
    const Bytes magentaV1 = cvidChunk(0x32, {5, 5, 5, 5});
    Bytes fullBook;
    // 256 six-byte V1 entries whose first Y byte is the entry number and whose other bytes are 0.
    for (int i = 0; i < 256; ++i) fullBook = joined(fullBook, {std::uint8_t(i), 0, 0, 0, 0, 0});
    // A flag word of zero bits (every block V1) followed by 32 indexes of 255, far more than the
    // frame's 4 blocks.
    Bytes allV1{0, 0, 0, 0};
    allV1.insert(allV1.end(), 32, 255);
    // Chroma trace: U is 0xF6 = -10 and V 20, so Y 100 gives R = 100 + 2 × 20 = 140, G = 100 + 5 -
    // 20 = 85, B = 100 - 20 = 80, and Y 250 gives 290 clamped to 255, 235, 230; an unloaded entry
    // shows 255, 0, 255 in colour and 0 as indexes; index 255 reaches the last entry, first Y 255.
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
        // Width and height come from the frame header's bytes 4-5 and 6-7; the width goes through
        // a 16.16 value to whole pixels.
        const int width = wholePixels(FixedPoint::raw(std::int64_t{row.frame[4] << 8 | row.frame[5]} << 16));
        const int height = row.frame[6] << 8 | row.frame[7];
        // Table 8 selects indexed output at depth 8; the other rows decode at 24.
        auto routed = route("cvid", width, height, row.clutId == 8 ? 8 : 24, row.frame, row.clutId);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        const auto& data = *routed.idsc->data;
        // The buffer may hold more than the frame; the check only needs it to reach the compared
        // bytes.
        ASSERT_GE(data.size(), row.at + row.pixels.size());
        EXPECT_EQ(Bytes(data.begin() + static_cast<std::ptrdiff_t>(row.at),
                        data.begin() + static_cast<std::ptrdiff_t>(row.at + row.pixels.size())),
                  row.pixels);
    }
}

TEST(CinepakCodec, RefusesFramesItCannotRead) {
    // A valid 4 × 4 strip: 12 header bytes and one 5-byte chunk, 17 in all.
    const Bytes strip = cvidStrip(0x10, 4, 4, {cvidChunk(0x32, {0})});
    Bytes badId = strip, shortStrip = strip, shortChunk = strip, longStrip = strip;
    // The decoder reads a 16-bit id: 0x12 and the size's zero top byte make 0x1200, reported as
    // 4608.
    badId[0] = 0x12;
    // Strip size 10, under its own 12-byte header.
    shortStrip[3] = 10;
    // Strip size 128: 116 bytes past the header are sought from offset 0x16 (10 + 12) where the
    // data ends at 0x1b (10 + 17).
    longStrip[3] = 0x80;
    // The chunk starts at strip byte 12; byte 15 is its size's low byte, now 2.
    shortChunk[15] = 2;
    Bytes overUpdate;
    // Eight 32-bit flag words of zero skip all 256 entries; the ninth sets one flag, so the 6
    // bytes after it would be entry 256, the 257th.
    for (int i = 0; i < 8; ++i) overUpdate = joined(overUpdate, {0, 0, 0, 0});
    overUpdate = joined(overUpdate, {0x80, 0, 0, 0, 1, 2, 3, 4, 5, 6});
    struct Row {
        const char* name;
        int width, height;
        Bytes frame;
        std::string error;
    };
    // The 162 row puts 162 in both picture and frame; 257 entries of 6 bytes make 1542; the cut
    // header ends before the 2-byte width at offset 4.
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
        // All routed at depth 24 with no table.
        EXPECT_EQ(route("cvid", row.width, row.height, 24, row.frame).error, row.error);
    }
}

// Block columns of one colour, of 2, 4 and 8 colours, and of noise, with rows of blocks that repeat
// the row above: every kind of opcode the block encoders have.
PixelSource blockPattern(int seed) {
    return [seed](int x, int y, int c) -> std::uint8_t {
        // Each 4 × 4 block column picks one of six kinds, shifting by one every three block rows.
        const int bx = x / 4, by = y / 4, kind = (bx + by / 3) % 6;
        // The hash uses y % 8, so the same noise returns every 8 rows.
        const std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y % 8) * 19349663u ^
                                static_cast<std::uint32_t>(c + seed) * 83492791u;
        // Colours per kind; 256 means the hash bits go unreduced.
        const int colors[6] = {1, 2, 4, 8, 256, 3};
        const int pick = colors[kind] == 256 ? static_cast<int>(h >> 9) : static_cast<int>((h >> 9) % colors[kind]);
        // pick × 37 spreads the colours; bx × 5 and the seed vary them per column and per case.
        return static_cast<std::uint8_t>(pick * 37 + bx * 5 + c * 11 + seed);
    };
}

// The 16 bytes of a block of 8-bit pixels in decoded rows of `rowBytes`.
Bytes blockPixels(const Bytes& pixels, std::size_t rowBytes, int blocksPerLine, int block) {
    Bytes out;
    // Example: block 5 with 3 blocks a line is block row 1, column 2, starting at 4 × rowBytes +
    // 8.
    const std::size_t start = static_cast<std::size_t>(block / blocksPerLine * 4) * rowBytes +
                              static_cast<std::size_t>(block % blocksPerLine * 4);
    for (std::size_t line = 0; line < 4; ++line) {
        auto row = pixels.begin() + static_cast<std::ptrdiff_t>(start + line * rowBytes);
        out.insert(out.end(), row, row + 4);
    }
    return out;
}

TEST(QuickTimeGraphicsCodec, DecodesFFmpegFramesExactlyAsFFmpegDoes) {
    for (auto [width, height] : std::vector<std::pair<int, int>>{{64, 48}, {40, 20}, {160, 120}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        auto pattern = blockPattern(width);
        // This codec is 8-bit indexed: only the pattern's channel 0 is encoded.
        Bytes data = peerEncode(PeerCodec::smc, PeerPixels::pal8, width, height,
                                [&](int x, int y, int) { return pattern(x, y, 0); });
        ASSERT_GT(data.size(), 4u);
        auto peer = peerDecode(PeerCodec::smc, data, width, height, 8, PeerPixels::pal8);
        ASSERT_TRUE(peer.has_value());
        // Indexed data needs a table: 8 names the standard one.
        auto routed = route("smc ", width, height, 8, data, 8);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, 8);
        EXPECT_EQ(meta.clut, QDColorTable::forClutId(8));
        // Rows must match byte for byte; this codec is compared exactly.
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, 1), peer->pixels);
    }
}

TEST(QuickTimeGraphicsCodec, DrawsBlocksByTheOpcodes) {
    // unit repeated `times` times, e.g. the four pixel rows of a block.
    auto repeated = [](Bytes unit, int times) {
        Bytes out;
        for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
        return out;
    };
    Bytes literal(16);
    for (int i = 0; i < 16; ++i) literal[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(100 + i);
    Bytes pairs;  // 257 pairs, the last (20, 21) in slot 0, then slot 0 drawn
    // Each pair opcode 0x80 loads colours i and 1 into the next cache slot and draws its block all
    // in the first colour (flags 0x0000); after 256 pairs the slots wrap.
    for (int i = 0; i < 256; ++i) pairs.insert(pairs.end(), {0x80, std::uint8_t(i), 1, 0x00, 0x00});
    // The 257th pair (20, 21) then lands in slot 0, and 0x90 0x00 draws slot 0 with flags 0xFFFF,
    // every pixel the second colour 21.
    pairs.insert(pairs.end(), {0x80, 20, 21, 0x00, 0x00, 0x90, 0x00, 0xFF, 0xFF});
    struct Row {
        const char* name;
        int width, height;
        Bytes opcodes;
        std::map<int, Bytes> blocks;  // expected blocks by number
        std::optional<std::string> error;
    };
    // Traces: 0x05 skips 5 + 1 blocks and 0x10 0x04 4 + 1 more, so 0x60 0x07 fills block 11; 0x61
    // fills two blocks and 0x70 0x08 nine; flags 0x8001 pick colour 9 for the first and last
    // pixels; 0x1B selects indexes 0, 1, 2, 3 across a row; 0x40 repeats the last pair of blocks
    // and 0x20 the last block; 0x07 skips 8 blocks past the end of 3 and ends quietly.
    const std::vector<Row> rows = {
        {"0x05 skips 6 blocks, 0x10 0x04 five more", 48, 4, {0x05, 0x10, 0x04, 0x60, 0x07, 0, 0},
         {{10, Bytes(16, 0)}, {11, Bytes(16, 7)}}, {}},
        {"0x61 fills 2 blocks", 12, 4, {0x61, 0x07, 0x60, 0x02}, {{0, Bytes(16, 7)}, {1, Bytes(16, 7)}, {2, Bytes(16, 2)}}, {}},
        {"0x70 fills a counted run", 40, 4, {0x70, 0x08, 0x09, 0x60, 0x01},
         {{8, Bytes(16, 9)}, {9, Bytes(16, 1)}}, {}},
        {"2 colours, then from the cache", 8, 4, {0x80, 3, 9, 0x80, 0x01, 0x90, 0x00, 0xFF, 0xFF},
         {{0, {9, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 9}}, {1, Bytes(16, 9)}}, {}},
        {"4 colours", 4, 4, {0xA0, 10, 11, 12, 13, 0x1B, 0x1B, 0x1B, 0x1B}, {{0, repeated({10, 11, 12, 13}, 4)}}, {}},
        {"8 colours, then from the cache", 8, 4,
         {0xC0, 0, 1, 2, 3, 4, 5, 6, 7, 0x05, 0x3B, 0x97, 0x7F, 0x00, 0x0F, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {{0, {0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 5, 7, 7, 7}}, {1, Bytes(16, 0)}}, {}},
        {"the 257th pair overwrites slot 0", 1032, 4, pairs, {{257, Bytes(16, 21)}}, {}},
        {"0xF2 reads 3 literal blocks like 0xE2", 12, 4, joined(joined(joined(Bytes{0xF2}, literal), literal), literal),
         {{2, literal}}, {}},
        {"the previous block and pair repeated", 24, 4, {0x60, 0x01, 0x60, 0x02, 0x40, 0x20},
         {{2, Bytes(16, 1)}, {3, Bytes(16, 2)}, {4, Bytes(16, 2)}}, {}},
        {"a final two-byte opcode", 8, 4, {0x00, 0x60, 0x05}, {{1, Bytes(16, 5)}}, {}},
        {"a run past the last block ends the decode", 12, 4, {0x07, 0x60, 0x05}, {{2, Bytes(16, 0)}}, {}},
        {"a repeat before the first block", 8, 4, {0x20}, {}, "invalidBlockNumber(blockNumber: -1, totalBlocks: 2)"},
        {"a pair repeat after one block", 12, 4, {0x60, 0x01, 0x40}, {}, "invalidBlockNumber(blockNumber: -1, totalBlocks: 3)"},
        {"data that ends inside a selector", 8, 4, {0x80, 3, 9, 0x80},
         {}, "quickDrawIoError(message: \"reading 2 bytes at offset 0x7 goes beyond the end of data at 0x8\")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Four zero bytes of chunk size, then the opcodes, at depth 8 with table 8.
        auto routed = route("smc ", row.width, row.height, 8, joined(Bytes{0, 0, 0, 0}, row.opcodes), 8);
        EXPECT_EQ(routed.error, row.error);
        if (row.error) continue;
        ASSERT_NE(routed.idsc, nullptr);
        // Blocks are read at the decoded rowBytes, width / 4 blocks a line.
        const auto rowBytes = static_cast<std::size_t>(routed.idsc->dataStatus.decodedMetaData->rowBytes);
        for (const auto& [block, pixels] : row.blocks) {
            SCOPED_TRACE(block);
            EXPECT_EQ(blockPixels(*routed.idsc->data, rowBytes, row.width / 4, block), pixels);
        }
    }
    // Without a table the description is refused; its text shows the data size 6 as 18.75% of the
    // 8 × 4 bytes an 8-bit picture needs (6 / 32).
    EXPECT_EQ(route("smc ", 8, 4, 8, Bytes{0, 0, 0, 0, 0x60, 1}).error,
              "missingClut(quicktimeImage: 'NNNN' codec: 'smc '  version 1.1 dimensions: "
              "<∂→8,∂↓4>, @ 72×72 depth: 8 quality: 50% data <size: 6 (18.75%) idscSize: 86 status: unchanged Magic: "
              "000000006001 (6 bytes)>)");
}

TEST(RoadPizzaCodec, DecodesFFmpegFramesAsFFmpegDoes) {
    for (auto [width, height] : std::vector<std::pair<int, int>>{{64, 48}, {40, 20}, {160, 120}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        // Five bits a channel, from the block pattern's bytes.
        auto pattern = blockPattern(width);
        auto source = [&](int x, int y, int c) {
            // The top 5 bits of each channel form a 15-bit word; channel 0 takes its high byte and
            // the other channels its low byte.
            const unsigned word = 0x7FFFu & (unsigned(pattern(x, y, 0) >> 3) << 10 | unsigned(pattern(x, y, 1) >> 3) << 5 |
                                             unsigned(pattern(x, y, 2) >> 3));
            return static_cast<std::uint8_t>(c == 0 ? word >> 8 : word);
        };
        Bytes data = peerEncode(PeerCodec::rpza, PeerPixels::rgb555be, width, height, source);
        ASSERT_GT(data.size(), 4u);
        // 0xE1 is the magic byte the decoder checks; 0xE0 is refused at the end of the next test.
        ASSERT_EQ(data[0], 0xE1);
        auto peer = peerDecode(PeerCodec::rpza, data, width, height, 16, PeerPixels::rgb555be);
        ASSERT_TRUE(peer.has_value());
        // Our decoder sets the top bit of every big-endian pixel and FFmpeg's leaves it clear, so
        // it is set on the peer's high bytes before comparing.
        for (std::size_t i = 0; i < peer->pixels.size(); i += 2) peer->pixels[i] |= 0x80;  // our alpha bit
        auto routed = route("rpza", width, height, 16, data);
        ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.pixelSize, 16);
        // Five bits a component, no table.
        EXPECT_EQ(meta.cmpSize, 5);
        EXPECT_EQ(meta.clut, nullptr);
        EXPECT_EQ(decodedRows(*routed.idsc, width, height, 2), peer->pixels);
    }
}

TEST(RoadPizzaCodec, DrawsBlocksByTheOpcodes) {
    // Colours as big-endian 16-bit words, one line.
    auto line = [](std::initializer_list<std::uint16_t> colors) {
        Bytes out;
        for (auto color : colors) out.insert(out.end(), {std::uint8_t(color >> 8), std::uint8_t(color)});
        return out;
    };
    // A 4 × 4 block: the same line four times.
    auto block = [&](std::initializer_list<std::uint16_t> colors) {
        const Bytes one = line(colors);
        return joined(joined(joined(one, one), one), one);
    };
    // Components of 10 and 20 with the top bit our decoder sets.
    const std::uint16_t tens = 0x8000 | 10 << 10 | 10 << 5 | 10, twenties = 0x8000 | 20 << 10 | 20 << 5 | 20;
    // A first colour without its top bit, then 15 more: 16 direct colours.
    Bytes direct{0x00, 0x1F};
    for (int i = 1; i < 16; ++i) direct.insert(direct.end(), {0x00, std::uint8_t(i)});
    Bytes directPixels = line({0x801F});
    // The sixteen colours in order, four to a row, each with the top bit set.
    for (int i = 1; i < 16; ++i) directPixels = joined(directPixels, line({std::uint16_t(0x8000 | i)}));
    struct Row {
        const char* name;
        int width;
        Bytes opcodes;  // after the magic byte and the chunk size
        std::map<int, Bytes> blocks;
        std::optional<std::string> error;
    };
    // Traces: 0x80 skips one block before 0xA0 fills the next with 0x7C00; 0xE4 picks indexes 3,
    // 2, 1, 0 along a line, the middle colours two thirds and one third of the way, 31 giving 20
    // and 10; 0x9F skips 32 blocks where 2 exist and ends; 0xA2 fills 3 blocks in 2; 0xE5 is
    // reported as opcode 0xE0 = 224; a direct block one byte short asks 30 bytes at offset 6 of
    // 35.
    const std::vector<Row> rows = {
        {"0xA0 fills a block", 8, {0x80, 0xA0, 0x7C, 0x00}, {{0, block({0, 0, 0, 0})}, {1, block({0xFC00, 0xFC00, 0xFC00, 0xFC00})}}, {}},
        {"0xC0 mixes two thirds each way", 4, {0xC0, 0x7F, 0xFF, 0x00, 0x00, 0xE4, 0xE4, 0xE4, 0xE4},
         {{0, block({0xFFFF, twenties, tens, 0x8000})}}, {}},
        {"a colour then one with its top bit set: a 4-colour block", 8, {0x00, 0x1F, 0x80, 0x00, 0xE4, 0xE4, 0xE4, 0xE4, 0xA0, 0x00, 0x01},
         {{0, block({0x801F, 0x8014, 0x800A, 0x8000})}, {1, block({0x8001, 0x8001, 0x8001, 0x8001})}}, {}},
        {"a colour then one without: a direct block", 4, direct, {{0, directPixels}}, {}},
        {"0x9F skips 32 blocks, past the end", 8, {0x9F, 0x80, 0x80}, {}, {}},
        {"one byte after the last opcode", 4, {0xA0, 0x00, 0x01, 0xA0}, {{0, block({0x8001, 0x8001, 0x8001, 0x8001})}}, {}},
        {"a fill past the last block", 8, {0xA2, 0x00, 0x01}, {}, "invalidBlockNumber(blockNumber: 2, totalBlocks: 2)"},
        {"opcode 0xE5", 4, {0xE5, 0x00}, {}, "unknownOpcode(opcode: 224)"},
        {"a direct block cut short", 4, Bytes(direct.begin(), direct.end() - 1), {},
         "quickDrawIoError(message: \"reading 30 bytes at offset 0x6 goes beyond the end of data at 0x23\")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Magic 0xE1 and a three-byte chunk size of zero precede the opcodes; every case is 4 rows
        // high.
        auto routed = route("rpza", row.width, 4, 16, joined(Bytes{0xE1, 0, 0, 0}, row.opcodes));
        EXPECT_EQ(routed.error, row.error);
        if (row.error) continue;
        ASSERT_NE(routed.idsc, nullptr);
        const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
        EXPECT_EQ(meta.description(), "RPZA: BlockImage <∂→" + std::to_string(row.width) + ",∂↓4> rowBytes: " +
                                          std::to_string(row.width * 2) + " pixelSize: 16 4×4");
        for (const auto& [number, pixels] : row.blocks) {
            SCOPED_TRACE(number);
            Bytes got;
            for (int y = 0; y < 4; ++y) {
                // Block n begins n × 8 bytes into each row: 4 pixels of 2 bytes.
                auto at = routed.idsc->data->begin() + y * meta.rowBytes + number * 8;
                got.insert(got.end(), at, at + 8);
            }
            EXPECT_EQ(got, pixels);
        }
    }
    // Any magic but 0xE1 is refused: 0xE0 = 224.
    EXPECT_EQ(route("rpza", 4, 4, 16, Bytes{0xE0, 0, 0, 8, 0x80, 0}).error, "badMagic(magic: 224)");
}

// A QuickTake 100 encoder written from the stream's format (no other encoder exists): for every cell,
// in the decoder's order, the code whose step brings the decoded sample nearest the target, following
// the decoder's grid as it goes. Answers the stream and the samples it expects decoded.
struct QuickTakeStream {
    Bytes data;                 // 12 bytes of header, then the codes
    std::vector<int> expected;  // height × width samples, 0 … 255
};

QuickTakeStream quickTakeEncode(const std::function<int(int row, int column)>& target, int width, int height) {
    // First-pass cells take 4-bit codes for these 16 steps; second-pass cells take 2-bit codes
    // from one of six 4-step tables.
    static const int luma[16] = {-89, -60, -44, -32, -22, -15, -8, -2, 2, 8, 15, 22, 32, 44, 60, 89};
    static const int chroma[6][4] = {{-3, -1, 1, 3}, {-5, -1, 1, 5}, {-8, -2, 2, 8},
                                     {-13, -3, 3, 13}, {-19, -4, 4, 19}, {-28, -6, 6, 28}};
    // The grid keeps a 2-cell border on every side, width + 4 by height + 4, all 128 to start.
    const int columns = width + 4;
    std::vector<int> grid(static_cast<std::size_t>(columns * (height + 4)), 128);
    auto g = [&](int r, int c) -> int& { return grid[static_cast<std::size_t>(r * columns + c)]; };
    auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    // Smoothing of left + 4 × centre + right: 768 (grey 128 six times over) gives 768 / 2 - 256 =
    // 128; under 512 gives 0, 1024 and up 255.
    auto smooth = [](int t) { return t < 512 ? 0 : t < 1024 ? t / 2 - 256 : 255; };
    // The 12 header bytes stay zero.
    QuickTakeStream stream{Bytes(12, 0), {}};
    unsigned bitBuffer = 0, bitCount = 0;
    // Codes are packed most significant bit first; each whole byte is flushed as soon as it fills.
    auto put = [&](unsigned code, unsigned bits) {
        bitBuffer = bitBuffer << bits | code;
        bitCount += bits;
        while (bitCount >= 8) stream.data.push_back(static_cast<std::uint8_t>(bitBuffer >> (bitCount -= 8)));
    };
    // First pass: every other cell on a checkerboard, even grid rows from column 2, odd ones from
    // column 3.
    for (int r = 2; r < height + 2; ++r) {
        for (int c = 2 + r % 2; c < width + 2; c += 2) {
            // Predicted from the cell up-left, twice the cell up-right and the cell two to the
            // left, over 4.
            const int predicted = (g(r - 1, c - 1) + 2 * g(r - 1, c + 1) + g(r, c - 2)) / 4;
            unsigned best = 0;
            // The step whose clamped result lands nearest the target wins; ties keep the lower
            // code.
            for (unsigned k = 1; k < 16; ++k) {
                if (std::abs(clamp(predicted + luma[k]) - target(r - 2, c - 2)) <
                    std::abs(clamp(predicted + luma[best]) - target(r - 2, c - 2))) best = k;
            }
            put(best, 4);
            const int v = g(r, c) = clamp(predicted + luma[best]);
            // Near the left edge the value is copied into border cells that later predictions
            // read.
            if (c < 4) g(r, c - 2) = g(r + 1, r % 2 == 0 ? 1 : 0) = v;
            // On the first row it is copied into row 1, above the picture, for the next cells'
            // up-left and up-right.
            if (r == 2) g(1, c + 1) = g(1, c + 3) = v;
        }
        // The last column is copied into the right border.
        g(r, width + 2) = g(r, width + 1);
    }
    // Second pass over the cells the first skipped: even grid rows from column 3, then odd rows
    // from column 2.
    for (int first : {2, 3}) {
        for (int r = first; r < height + 2; r += 2) {
            for (int c = first == 2 ? 3 : 2; c < width + 2; c += 2) {
                int s = 2;
                // Away from the top and left edges the table follows three differences among the
                // cells above, left and up-left, e.g. d = 10 picks table 2, steps -8, -2, 2, 8; at
                // the edges table 2 is used.
                if (r >= 4 && c >= 4) {
                    const int d = std::abs(g(r - 2, c) - g(r, c - 2)) + std::abs(g(r - 2, c) - g(r - 2, c - 2)) +
                                  std::abs(g(r, c - 2) - g(r - 2, c - 2));
                    s = d < 4 ? 0 : d < 8 ? 1 : d < 16 ? 2 : d < 32 ? 3 : d < 48 ? 4 : 5;
                }
                // Predicted as the mean of the cells two to the left and two above.
                const int predicted = (g(r, c - 2) + g(r - 2, c)) / 2;
                // The sample is smoothed against its neighbours afterwards: aim at what that makes of it.
                auto decoded = [&](unsigned k) { return smooth(g(r, c - 1) + 4 * clamp(predicted + chroma[s][k]) + g(r, c + 1)); };
                unsigned best = 0;
                for (unsigned k = 1; k < 4; ++k) {
                    if (std::abs(decoded(k) - target(r - 2, c - 2)) < std::abs(decoded(best) - target(r - 2, c - 2))) best = k;
                }
                put(best, 2);
                const int v = g(r, c) = clamp(predicted + chroma[s][best]);
                // Copies into the top and left borders, read by later cells' predictions.
                if (r < 4) g(r - 2, c + 2) = v;
                if (c < 4) g(r + 2, c - 2) = v;
            }
        }
    }
    // Zero bits pad the last byte.
    if (bitCount) put(0, 8 - bitCount);
    for (int r = 2; r < height + 2; ++r) {
        // Smoothing applies to the second-pass cells, each against its left and right neighbours,
        // which still hold their first-pass values.
        for (int c = 3 - r % 2; c < width + 2; c += 2) g(r, c) = smooth(g(r, c - 1) + 4 * g(r, c) + g(r, c + 1));
    }
    for (int r = 0; r < height; ++r) {
        // Expected samples drop the border: picture row r is grid row r + 2.
        for (int c = 0; c < width; ++c) stream.expected.push_back(g(r + 2, c + 2));
    }
    return stream;
}

TEST(QuickTakeCodec, DecodesItsEncodersStreams) {
    const int width = 64, height = 48;
    // A smooth sky over a darker ground, with a bright block: flat, sloped and sharp places alike.
    auto scene = [](int r, int c) {
        if (r > 16 && r < 28 && c > 20 && c < 36) return 235;
        return r < 30 ? 140 + r * 2 + (c % 2) * 20 : 60 + (c * 3 + r) % 40;
    };
    const QuickTakeStream stream = quickTakeEncode(scene, width, height);
    // Half the cells take 4 bits and half 2, 3 bits on average: 64 × 48 × 3 / 8 = 1152 bytes after
    // the header.
    EXPECT_EQ(stream.data.size(), 12u + 64u * 48u * 3u / 8u);
    auto mosaic = quickTake100Decode(stream.data, width, height);
    ASSERT_TRUE(mosaic.ok()) << mosaic.error().description();
    std::vector<int> samples;
    double error = 0;
    for (std::size_t i = 0; i < mosaic.value().size(); ++i) {
        // The decoder answers samples in 0 … 1; × 255 and rounding bring them back to the
        // encoder's scale.
        samples.push_back(static_cast<int>(std::lround(mosaic.value()[i] * 255.0f)));
        error += std::abs(samples.back() - scene(static_cast<int>(i) / width, static_cast<int>(i) % width));
    }
    // The decoder reproduces every sample the encoder tracked.
    EXPECT_EQ(samples, stream.expected);
    EXPECT_LT(error / static_cast<double>(samples.size()), 12.0);  // the encoder is a fair one

    // In a picture: the compressed bytes stay, the status carries the planar picture.
    auto routed = route("qktk", width, height, 24, stream.data);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    // The decoded picture sits in the status as YUV 4:2:0 while the data keeps the compressed
    // bytes.
    ASSERT_EQ(routed.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::yuv420);
    EXPECT_EQ(*routed.idsc->data, stream.data);
    const YUV420Image& picture = *routed.idsc->dataStatus.yuv420;
    EXPECT_EQ(picture.description(), "YUV420Image, w: 64, h: 48");
    EXPECT_EQ(picture.yPlane.size(), 64u * 48u);
    // Chroma planes are half each way: 32 × 24.
    EXPECT_EQ(picture.uPlane.size(), 32u * 24u);
    EXPECT_EQ(picture.vPlane.size(), 32u * 24u);
    // The luma plane is the mosaic's conversion, unchanged by routing.
    EXPECT_EQ(picture.yPlane, convertCMYGToYuv(mosaic.value(), width, height).yPlane);
    auto pixels = yuv420Pixels(picture);
    ASSERT_TRUE(pixels.has_value());
    EXPECT_EQ(pixels->meta.pixelSize, 24);
    EXPECT_GE(pixels->pixels.size(), static_cast<std::size_t>(pixels->meta.rowBytes * height));

    // Drawn: the picture's 30 × 20 frame shows the top left of the sky and of the bright block.
    Parsed parsed = parsePicture(pictureWith("qktk", width, height, 24, stream.data));
    auto context = QuickdrawCGRenderer::makeContext(parsed.picture, 1);
    QuickdrawCGRenderer renderer(context.get());
    ASSERT_TRUE(renderer.execute(parsed.picture, 1).ok());
    EXPECT_TRUE(renderer.failures().empty()) << renderer.failures().front();
    const auto bitmap = context->bitmap();
    // 4 bytes a pixel; (5, 5) lies in the sky and (25, 18) inside the bright block, rows 17 to 27
    // and columns 21 to 35.
    const std::uint8_t* sky = &bitmap.pixels[(5 * static_cast<std::size_t>(bitmap.width) + 5) * 4];
    const std::uint8_t* bright = &bitmap.pixels[(18 * static_cast<std::size_t>(bitmap.width) + 25) * 4];
    EXPECT_GT(bright[0], 230);
    EXPECT_GT(bright[1], 230);
    EXPECT_GT(bright[2], 230);
    EXPECT_LT(sky[1], 220);
    // The scene puts sky row 5 at 150 or 170, so its green lands between 120 and 220.
    EXPECT_GT(sky[1], 120);
}

TEST(QuickTakeCodec, ChecksItsSizeAndStream) {
    const Bytes twelve(12, 0);
    struct Row {
        const char* name;
        int width, height;
        Bytes data;
        std::optional<std::string> error;
    };
    // Odd width or height is refused; 4 × 4 needs 16 cells × 3 bits = 48 bits, 6 bytes after the
    // 12-byte header, so 5 are refused and 6 decode.
    const std::vector<Row> rows = {
        {"an odd width", 641, 480, twelve, "corruptPayload(message: \"QuickTake picture of 641 × 480\")"},
        {"an odd height", 640, 481, twelve, "corruptPayload(message: \"QuickTake picture of 640 × 481\")"},
        {"12 bytes for 2 × 2", 2, 2, twelve, "bitReadFailed"},
        {"a stream one byte short", 4, 4, Bytes(12 + 5, 0x88), "bitReadFailed"},
        {"a stream just long enough", 4, 4, Bytes(12 + 6, 0x88), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto routed = route("qktk", row.width, row.height, 24, row.data);
        EXPECT_EQ(routed.error, row.error);
        if (!row.error) {
            EXPECT_EQ(routed.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::yuv420);
        }
    }
    // No columns: an empty picture, the stream unread (a picture cannot hold it: its mask would be empty).
    auto empty = decodeQuickTake({{FixedPoint::zero(), FixedPoint::whole(480)}, 24, nullptr, {}});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().height, 480);
    EXPECT_TRUE(empty.value().yPlane.empty());
    // An image without columns gives no pixels.
    EXPECT_FALSE(yuv420Pixels(empty.value()).has_value());

    // The first codes 8 and 8 (steps of +2): the first cell is (128 + 2 × 128 + 128) ÷ 4 + 2, and the
    // next is predicted from the copies of it above the picture.
    Bytes codes(12 + 6, 0);
    codes[12] = 0x88;
    auto mosaic = quickTake100Decode(codes, 4, 4);
    ASSERT_TRUE(mosaic.ok());
    EXPECT_EQ(std::lround(mosaic.value()[0] * 255.0f), 130);
    // mosaic[2] is the next first-pass cell on row 0: its up-left and up-right copies and its left
    // neighbour are all 130, so (130 + 260 + 130) / 4 + 2 = 132.
    EXPECT_EQ(std::lround(mosaic.value()[2] * 255.0f), 132);
}

TEST(QuickTakeCodec, KeepsDarkBlocksAndConvertsGreys) {
    // A black corner has pairs of zero samples: the block is black, not a failure.
    const std::vector<float> mosaic = {0, 0, 0.5f, 0.5f, 0, 0, 0.5f, 0.5f};
    const YUV420Image picture = convertCMYGToYuv(mosaic, 4, 2);
    // 0.5 becomes 127 and the black pairs 0; greys give neutral chroma 128.
    EXPECT_EQ(picture.yPlane, (Bytes{0, 0, 127, 127, 0, 0, 127, 127}));
    EXPECT_EQ(picture.uPlane, (Bytes{128, 128}));
    EXPECT_EQ(picture.vPlane, (Bytes{128, 128}));
    // An all-black target for an 8 × 8 picture.
    auto dark = quickTakeEncode([](int, int) { return 0; }, 8, 8);
    auto routed = route("qktk", 8, 8, 24, dark.data);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    // The first samples cannot step all the way down from the grid's 128; the rest of the picture is black.
    const Bytes& luma = routed.idsc->dataStatus.yuv420->yPlane;
    // Rows 4 to 7 of the 8 × 8 luma, bytes 32 on, are all 0.
    EXPECT_EQ(Bytes(luma.begin() + 32, luma.end()), Bytes(32, 0));
    // Video-range grey 127 is RGB 129; black is 0.
    auto pixels = yuv420Pixels(picture);
    ASSERT_TRUE(pixels.has_value());
    // Video range stretches 16 … 235 to 0 … 255: (127 - 16) × 255 / 219 = 129.2.
    EXPECT_EQ(Bytes(pixels->pixels.begin(), pixels->pixels.begin() + 12), (Bytes{0, 0, 0, 0, 0, 0, 129, 129, 129, 129, 129, 129}));
}

TEST(Yuv2Conversion, ConvertsPackedGroupsToRGB) {
    struct Row {
        const char* name;
        Bytes data;
        Bytes rgb;
    };
    // Groups of 4 bytes hold two luma samples (bytes 0 and 2) and signed chroma: Y 0x80 with
    // chroma 0 is grey 128, 0x7F is +127 and 0x80 is -128; a trailing partial group and data under
    // 4 bytes yield nothing.
    const std::vector<Row> rows = {
        {"grey", {0x80, 0x00, 0x80, 0x00}, {128, 128, 128, 128, 128, 128}},
        {"chroma 127", {0xFF, 0x7F, 0xFF, 0x7F}, {255, 123, 255, 255, 123, 255}},
        {"chroma -128", {0x40, 0x80, 0x40, 0x80}, {0, 196, 0, 0, 196, 0}},
        {"a last group of 3 bytes", {0x80, 0x00, 0x80, 0x00, 1, 2, 3}, {128, 128, 128, 128, 128, 128}},
        {"fewer than 4 bytes", {1, 2, 3}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(convertYuv2Data(row.data), row.rgb);
    }
    // 2 × 2 at depth 24: two groups make 4 pixels, rows of 6 bytes.
    auto routed = route("yuv2", 2, 2, 24, {0x80, 0x00, 0x80, 0x00, 0xFF, 0x7F, 0xFF, 0x7F});
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
    EXPECT_EQ(meta.description(), "<∂→2,∂↓2> rowBytes: 6 pixelSize: 24");
    EXPECT_EQ(*routed.idsc->data, (Bytes{128, 128, 128, 128, 128, 128, 255, 123, 255, 255, 123, 255}));
}

TEST(QuickTimeRouting, PatchesOrKeepsTheDataByCodec) {
    Bytes hundred(100, 7);
    // WRLE data is wrapped as a BMP file: 'BM', size 0x7E = 126 (26 + 100), pixel offset 26, a
    // 12-byte core header, width 64, height 32, one plane, 8 bits.
    auto bmp = route("WRLE", 64, 32, 8, hundred);
    ASSERT_EQ(bmp.error, std::nullopt);
    EXPECT_EQ(bmp.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::patched);
    EXPECT_EQ(Bytes(bmp.idsc->data->begin(), bmp.idsc->data->begin() + 26),
              (Bytes{0x42, 0x4D, 0x7E, 0, 0, 0, 0, 0, 0, 0, 0x1A, 0, 0, 0, 0x0C, 0, 0, 0, 0x40, 0, 0x20, 0, 1, 0, 8, 0}));
    EXPECT_EQ(bmp.idsc->data->size(), 126u);
    // SGI data gets a header whose bytes 2 to 5 read storage 1, one byte a channel and dimension
    // 3.
    auto sgi = route(".SGI", 4, 4, 24, hundred);
    EXPECT_EQ(Bytes(sgi.idsc->data->begin() + 2, sgi.idsc->data->begin() + 6), (Bytes{1, 1, 0, 3}));
    EXPECT_EQ(route(".SGI", 4, 4, 12, hundred).error, "unsupportedDepth(depth: 12)");
    auto raw = route("raw ", 4, 4, 16, hundred);
    // Raw 16-bit data is kept as it is, read as 5 bits a component.
    EXPECT_EQ(raw.idsc->dataStatus.decodedMetaData->cmpSize, 5);
    EXPECT_EQ(raw.idsc->dataStatus.decodedMetaData->pixelSize, 16);
    EXPECT_EQ(*raw.idsc->data, hundred);
    Bytes twenty(20);
    for (int i = 0; i < 20; ++i) twenty[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    auto mjp2 = route("mjp2", 4, 4, 24, twenty);
    // mjp2 data loses its first 8 bytes.
    EXPECT_EQ(*mjp2.idsc->data, Bytes(twenty.begin() + 8, twenty.end()));
    // None of the three is changed; 'RAW ' and 'RPZA' differ from 'raw ' and 'rpza' by case alone.
    for (const char* code : {"jpeg", "RAW ", "RPZA"}) {
        SCOPED_TRACE(code);
        auto kept = route(code, 4, 4, 24, hundred);
        ASSERT_EQ(kept.error, std::nullopt);
        EXPECT_EQ(kept.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::unchanged);
        EXPECT_EQ(*kept.idsc->data, hundred);
    }
    // Each codec in the table is found by its own type code, as that very entry.
    for (const auto& codec : quickTimeCodecs()) EXPECT_EQ(findQuickTimeCodec(codec.typeCode), &codec);
}

// Every cut of valid data, and the data with bytes changed, ends in a decode or the codec's error;
// ASan runs catch any read outside the data. Pictures far larger than the data can fill are refused.
TEST(QuickTimeRouting, SurvivesCutDamagedAndOversizedData) {
    struct Sample {
        const char* codec;
        int width, height, depth;
        Bytes data;
        // -1 names no table; the smc sample needs 8.
        int clutId = -1;
    };
    // One sample per codec; the YVU9 data is exactly 64 + 2 × 4 bytes for 8 × 8.
    const std::vector<Sample> samples = {
        {"rle ", 37, 23, 24, peerEncode(PeerCodec::animation, PeerPixels::rgb24, 37, 23, testPattern(1, false))},
        {"rle ", 37, 23, 16, peerEncode(PeerCodec::animation, PeerPixels::rgb555be, 37, 23, testPattern(2, false))},
        {"tga ", 33, 21, 32, peerEncode(PeerCodec::targa, PeerPixels::argb32, 33, 21, testPattern(3, false))},
        {"8BPS", 45, 19, 32, planarData(45, 19, 4, testPattern(4, false))},
        {"YVU9", 8, 8, 24, Bytes(72, 100)},
        {"cvid", 36, 24, 24, peerEncode(PeerCodec::cinepak, PeerPixels::rgb24, 36, 24, testPattern(5, false))},
        {"smc ", 40, 20, 8, peerEncode(PeerCodec::smc, PeerPixels::pal8, 40, 20, blockPattern(6)), 8},
        {"rpza", 40, 20, 16, peerEncode(PeerCodec::rpza, PeerPixels::rgb555be, 40, 20, testPattern(7, false))},
        {"qktk", 40, 20, 24, quickTakeEncode([](int r, int c) { return (r * 7 + c * 5) % 256; }, 40, 20).data},
        {"dvc ", 720, 480, 24, peerEncodeVideo(PeerCodec::dv, "yuv411p", 720, 480, videoPattern(3))},
        {"h263", 176, 144, 24, peerEncodeVideo(PeerCodec::h263, "yuv420p", 176, 144, videoPattern(4))},
    };
    std::mt19937 random(11);
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample.codec);
        // Cuts grow by 1 + length / 16: one byte at a time up to 16, then by about a sixteenth,
        // steps of 3 from 32.
        for (std::size_t length = 0; length < sample.data.size(); length += 1 + length / 16) {
            Bytes cut(sample.data.begin(), sample.data.begin() + static_cast<std::ptrdiff_t>(length));
            auto routed = route(sample.codec, sample.width, sample.height, sample.depth, cut, sample.clutId);
            // A refusal is accepted; whatever decodes must be whole.
            if (routed.error) continue;
            if (const auto& picture = routed.idsc->dataStatus.yuv420) {
                // QuickTake results are checked by their planes, the others by rowBytes × height.
                EXPECT_TRUE(picture->hasWholePlanes());
            } else {
                const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
                EXPECT_GE(routed.idsc->data->size(), static_cast<std::size_t>(meta.rowBytes * sample.height));
            }
        }
        for (int round = 0; round < 200; ++round) {
            Bytes damaged = sample.data;
            // Three random bytes changed per round; the answer is ignored, only reads outside the
            // data matter.
            for (int i = 0; i < 3; ++i) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
            (void)route(sample.codec, sample.width, sample.height, sample.depth, damaged, sample.clutId);
        }
        // The same data claiming 8000 × 8000.
        auto huge = route(sample.codec, 8000, 8000, sample.depth, sample.data, sample.clutId);
        // The two video samples are told apart by their widths.
        if (sample.width == 720 || sample.width == 176) {
            // Video frames are as large as their own data says, whatever the picture states.
            ASSERT_EQ(huge.error, std::nullopt);
            // 3 << 20 bytes bounds the frame: 720 × 480 × 3 = 1036800 fits.
            EXPECT_LE(huge.idsc->data->size(), std::size_t{3 << 20});
        } else {
            ASSERT_TRUE(huge.error.has_value());
        }
    }
    // Pictures this large are refused for their mask already; the codecs refuse them on their own too.
    const Bytes small(64, 1);
    // Direct call at 32000 × 32000 and 32 bits with 64 bytes; the bytes counted are 32001 rows ×
    // 128000 = 4096128000, an extra row included.
    auto hugeAnimation = decodeAnimation({{FixedPoint::whole(32000), FixedPoint::whole(32000)}, 32, nullptr, small});
    ASSERT_FALSE(hugeAnimation.ok());
    EXPECT_EQ(hugeAnimation.error().description(),
              "corruptPayload(message: \"Animation image of 1024000000 pixels in 4096128000 bytes is larger than any "
              "picture may decode to\")");
    // 4000 × 4000 × 3 = 48000000 bytes cannot come from 64.
    EXPECT_EQ(route("8BPS", 4000, 4000, 24, Bytes(64, 1)).error,
              "corruptPayload(message: \"Planar image of 16000000 pixels in 48000000 bytes cannot be filled from 64 "
              "bytes of data\")");
}

// A picture drawn pixel for pixel: red, green and blue of every pixel, rows top first.
Bytes drawnRGB(const Bytes& picture, std::vector<std::string>* failures = nullptr) {
    Parsed parsed = parsePicture(picture);
    // A stop means the picture did not parse whole.
    EXPECT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
    auto context = QuickdrawCGRenderer::makeContext(parsed.picture, 1);
    // Without a context nothing is drawn and the result is empty.
    if (!context) return {};
    QuickdrawCGRenderer renderer(context.get());
    EXPECT_TRUE(renderer.execute(parsed.picture, 1).ok());
    // Failures are handed back for the caller to check.
    if (failures) *failures = renderer.failures();
    const auto bitmap = context->bitmap();
    Bytes rgb;
    // The bitmap has 4 bytes a pixel; the first three of each are kept.
    for (std::size_t at = 0; at + 3 < bitmap.pixels.size(); at += 4)
        rgb.insert(rgb.end(), bitmap.pixels.begin() + static_cast<std::ptrdiff_t>(at),
                   bitmap.pixels.begin() + static_cast<std::ptrdiff_t>(at + 3));
    return rgb;
}

// "raw " data is read row by row at its own depth: 3 bytes a pixel at 24, big-endian RGB 555 at
// 16, ARGB at 32, indexes into the description's table (or the depth's standard one) at 8 and
// below; rows padded past their pixels keep their width from the data's length. Each picture is
// compared with the pixels worked out from the same bytes.
TEST(QuickTimeRouting, DrawsRawDataAtItsDepth) {
    struct Row {
        const char* name;
        int width, height, depth;
        int rowBytes;  // as written, padding included
        int clutId = -1;
    };
    // Padding cases: 37 × 3 = 111 bytes padded to 112, 74 to 76, 37 four-bit pixels (19 bytes) to
    // 20; 40 one-bit pixels fill 5 bytes exactly; the grey case names table 40.
    const std::vector<Row> rows = {
        {"24 bits at the size of a real-world picture", 160, 159, 24, 480},
        {"24 bits, rows padded to 4 bytes", 37, 23, 24, 112},
        {"16 bits", 37, 23, 16, 74},
        {"16 bits, rows padded to 4 bytes", 37, 23, 16, 76},
        {"32 bits", 37, 23, 32, 148},
        {"8 bits through the standard table", 37, 23, 8, 37},
        {"8 bits through the grey table", 36, 23, 8, 36, 40},
        {"4 bits, rows padded", 37, 23, 4, 20},
        {"1 bit", 40, 23, 1, 5},
    };
    std::mt19937 random(5);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Random bytes, padding included, filling exactly rowBytes × height.
        Bytes data(static_cast<std::size_t>(row.rowBytes * row.height));
        for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
        // The named table, or the depth's standard one.
        const auto table = QDColorTable::forClutId(row.clutId >= 0 ? row.clutId : row.depth);
        Bytes expected;
        for (int y = 0; y < row.height; ++y) {
            const std::uint8_t* line = data.data() + static_cast<std::ptrdiff_t>(y * row.rowBytes);
            for (int x = 0; x < row.width; ++x) {
                if (row.depth == 24) {
                    expected.insert(expected.end(), line + x * 3, line + x * 3 + 3);
                } else if (row.depth == 16) {
                    // Big-endian 555: each 5-bit field widens to 8 by repeating its top bits, 31 →
                    // 255 and 16 → 132.
                    const unsigned v = static_cast<unsigned>(line[x * 2] << 8 | line[x * 2 + 1]);
                    for (unsigned field : {v >> 10 & 31, v >> 5 & 31, v & 31})
                        expected.push_back(static_cast<std::uint8_t>(field << 3 | field >> 2));
                } else if (row.depth == 32) {
                    // ARGB: the alpha byte is skipped.
                    expected.insert(expected.end(), line + x * 4 + 1, line + x * 4 + 4);
                } else {
                    const int bit = x * row.depth;
                    // Indexes run from the byte's top bit: at depth 4, x = 3 is bit 12, the low
                    // half of byte 1.
                    const unsigned index = (line[bit / 8] >> (8 - row.depth - bit % 8)) & ((1u << row.depth) - 1);
                    const RGBColor& entry = table->clut.at(index);
                    // The high byte of each 16-bit table component.
                    for (std::uint16_t c : {entry.red(), entry.green(), entry.blue()}) expected.push_back(static_cast<std::uint8_t>(c >> 8));
                }
            }
        }
        // Alpha is set to 255 in the data only; the expected colours never read it.
        if (row.depth == 32)
            for (std::size_t at = 0; at < data.size(); at += 4) data[at] = 255;  // opaque
        std::vector<std::string> failures;
        // Framed so that every image pixel is one drawn pixel.
        const Bytes drawn = drawnRGB(pictureWith("raw ", row.width, row.height, row.depth, data, row.clutId, true), &failures);
        EXPECT_TRUE(failures.empty()) << failures.front();
        EXPECT_EQ(drawn, expected);
    }
    // Data shorter than its rows draws nothing and says so.
    std::vector<std::string> failures;
    // 22 rows of 111 bytes, 2442, one row short of 23.
    drawnRGB(pictureWith("raw ", 37, 23, 24, Bytes(37 * 3 * 22), -1, true), &failures);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("Could not create Provider for data: 2442 bytes."), std::string::npos) << failures[0];
}

// A colour table named beside 32-bit pixels (an Animation image at depth 32 with clutId 8) is
// ignored: the pixels draw as FFmpeg decodes them.
TEST(QuickTimeRouting, DrawsDirectPixelsWhateverTableTheyName) {
    const int width = 37, height = 23;
    Bytes data = peerEncode(PeerCodec::animation, PeerPixels::argb32, width, height, testPattern(9, true));
    auto peer = peerDecode(PeerCodec::animation, data, width, height, 32, PeerPixels::argb32);
    ASSERT_TRUE(peer.has_value());
    Bytes expected;
    // Expected is FFmpeg's ARGB with the alpha byte dropped.
    for (std::size_t at = 0; at + 3 < peer->pixels.size(); at += 4)
        expected.insert(expected.end(), peer->pixels.begin() + static_cast<std::ptrdiff_t>(at + 1),
                        peer->pixels.begin() + static_cast<std::ptrdiff_t>(at + 4));
    std::vector<std::string> failures;
    // Table 8 is named beside 32-bit pixels and must not colour them.
    EXPECT_EQ(drawnRGB(pictureWith("rle ", width, height, 32, data, 8, true), &failures), expected);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
