#include "Decoding/CutShort.hpp"

#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes be32(std::uint32_t value) {
    return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// SOI, an APP0 segment, a start-of-scan header, then `data` bytes of coded data.
Bytes jpegWithScan(std::size_t data) {
    Bytes bytes = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 0xFF, 0xDA, 0x00, 0x03, 0x01};
    bytes.insert(bytes.end(), data, 0x12);
    return bytes;
}

Bytes zlibOf(const Bytes& raw) {
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    compress(out.data(), &size, raw.data(), raw.size());
    out.resize(size);
    return out;
}

Bytes pngChunk(std::string_view type, const Bytes& data) {
    return cat({be32(static_cast<std::uint32_t>(data.size())), text(type), data, {0, 0, 0, 0}});
}

const Bytes pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

TEST(CutShort, JPEGMarkers) {
    struct Row {
        const char* name;
        Bytes bytes;
        bool cutShort;
    };
    Bytes longSegment = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x64};
    longSegment.insert(longSegment.end(), 50, 0);
    const Row rows[] = {
        {"scan with 1 byte of data", jpegWithScan(1), true},
        {"scan with 2 bytes of data", jpegWithScan(2), false},
        {"segment claims 100 bytes, 50 remain", longSegment, true},
        {"end of image where a marker is due", {0xFF, 0xD8, 0xFF, 0xD9, 0x00}, false},
        {"segment length of 1", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0}, false},
        {"stops inside the marker fill", {0xFF, 0xD8, 0xFF, 0xFF}, true},
        {"not a JPEG", {0x00, 0xD8, 0xFF, 0xD9}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CutShort::jpegEndsEarly(row.bytes), row.cutShort);
    }
}

TEST(CutShort, PNGChunksAndTheirImageData) {
    const Bytes header = pngChunk("IHDR", Bytes(13, 0));
    const Bytes stream = zlibOf(Bytes(5000, 7));
    const Bytes halfStream(stream.begin(), stream.begin() + stream.size() / 2);
    EXPECT_TRUE(CutShort::pngEndsEarly(cat({pngSignature, {0, 0, 0, 13}})));  // 12 bytes
    EXPECT_FALSE(CutShort::pngEndsEarly(cat({pngSignature, header, pngChunk("IDAT", stream)})));  // no IEND
    EXPECT_TRUE(CutShort::pngEndsEarly(cat({pngSignature, header, pngChunk("IDAT", halfStream)})));
    EXPECT_FALSE(CutShort::pngEndsEarly(cat({pngSignature, header, pngChunk("IDAT", halfStream), pngChunk("IEND", {})})));
    Bytes claimsMore = cat({pngSignature, header, be32(1000), text("IDAT"), Bytes(10, 1)});
    EXPECT_TRUE(CutShort::pngEndsEarly(claimsMore));
}

TEST(CutShort, JPEG2000AndBoxes) {
    const Bytes jp2 = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
    EXPECT_TRUE(CutShort::jpeg2000EndsEarly(cat({jp2, be32(0), text("jp2c"), {0xFF, 0x4F, 1, 2, 3}})));
    EXPECT_FALSE(CutShort::jpeg2000EndsEarly(cat({jp2, be32(0), text("jp2c"), {0xFF, 0x4F, 0xFF, 0xD9}})));
    EXPECT_FALSE(CutShort::jpeg2000EndsEarly(Bytes{0xFF, 0x4F, 0xFF, 0x51, 0, 0xFF, 0xD9}));
    EXPECT_TRUE(CutShort::jpeg2000EndsEarly(Bytes{0xFF, 0x4F, 0xFF, 0x51, 0, 0, 0}));

    const Bytes ftyp = cat({be32(16), text("ftypheic"), text("mif1")});
    EXPECT_EQ(CutShort::boxesOverrun(cat({ftyp, be32(4000), text("mdat"), Bytes(100, 0)}), 0), true);
    EXPECT_EQ(CutShort::boxesOverrun(cat({ftyp, be32(12), text("mdat"), Bytes(4, 0), Bytes(5, 0)}), 0), false);
    EXPECT_EQ(CutShort::boxesOverrun(cat({ftyp, be32(12), {'m', 'd', 0x01, 't'}, Bytes(4, 0)}), 0), std::nullopt);
}

TEST(CutShort, FilesAreReadOnlyForTheTypesThatHaveATest) {
    TestSupport::TemporaryDirectory folder;
    TestSupport::writeBytes(folder / "short.jpg", jpegWithScan(1));
    EXPECT_TRUE(CutShort::endsEarly(folder / "short.jpg", "public.jpeg"));
    EXPECT_FALSE(CutShort::endsEarly(folder / "short.jpg", "public.tiff"));
    EXPECT_FALSE(CutShort::endsEarly(folder / "missing.jpg", "public.jpeg"));
    // A bare JPEG XL codestream has no box signature: not cut short.
    TestSupport::writeBytes(folder / "bare.jxl", {0xFF, 0x0A, 1, 2});
    EXPECT_FALSE(CutShort::endsEarly(folder / "bare.jxl", "public.jpeg-xl"));
}

}  // namespace
