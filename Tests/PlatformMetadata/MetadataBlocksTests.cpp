// The metadata ranges found by walking JPEG segments, PNG and WebP chunks and HEIF items: only the
// EXIF and IPTC blocks are gathered (never an XMP packet), and a segment that runs past the end or
// past its cap ends the walk with what was found.
#include "Platform/Metadata/MetadataBlocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

MetadataBlocks::ReadAt readerOf(const Bytes& bytes) { return Files::ByteSource(std::span<const std::uint8_t>(bytes)); }

// Checks what a gathered container holds by looking for the text each block starts with.
bool contains(const Bytes& bytes, std::string_view needle) {
    return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

// A JPEG marker segment: the marker, its length (payload + 2) and the payload.
Bytes segment(std::uint8_t marker, const Bytes& payload, std::size_t claimed = 0) {
    // A nonzero claimed replaces the true length, so a row can lie about it. The length counts its
    // own two bytes, so the 14-byte Exif payload gets 16.
    const std::size_t length = claimed ? claimed : payload.size() + 2;
    return joined({{0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)}, payload});
}

// A baseline or progressive frame header of one component (1 x 1 sampling).
Bytes frame(std::uint8_t marker, std::uint16_t width, std::uint16_t height) {
    // The payload is precision 8, then height and width big-endian, then one component with 1 × 1
    // sampling. The expected block counts are in 8 × 8 units, so 64 × 32 gives 8 × 4 = 32.
    return segment(marker, {8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                            static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 1, 1, 0x11, 0});
}

// The payload is Exif\0\0 followed by a big-endian TIFF header whose first-directory offset is 8.
const Bytes exifPayload = joined({text(std::string_view("Exif\0\0", 6)), text(std::string_view("MM\0*\0\0\0\x08", 8))});
const Bytes xmpPayload = joined({text(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29)), text("<x:xmpmeta/>")});
const Bytes photoshopPayload = joined({text(std::string_view("Photoshop 3.0\0", 14)), text("8BIM")});

TEST(MetadataBlocks, JpegSegmentsGatherExifAndPhotoshopButNoXmp) {
    const Bytes soi{0xFF, 0xD8}, sos{0xFF, 0xDA, 0, 2};
    struct Row {
        const char* name;
        Bytes file;
        bool exif, photoshop;
        std::uint64_t blocks;
    };
    // Rows expect XMP left out even when it comes first, and 0xFF fill bytes skipped. They expect
    // nothing read after the start of scan. A segment whose length runs past the file, or is
    // shorter than its own length field, yields no metadata.
    const Row rows[] = {
        {"all three", joined({soi, segment(0xE1, xmpPayload), segment(0xE1, exifPayload), segment(0xED, photoshopPayload),
                              frame(0xC2, 64, 32), sos}),
         true, true, 32},
        {"only XMP", joined({soi, segment(0xE1, xmpPayload), frame(0xC0, 16, 16), sos}), false, false, 4},
        {"fill bytes before a marker", joined({soi, {0xFF, 0xFF}, segment(0xE1, exifPayload), sos}), true, false, 0},
        {"metadata after the scan is not looked for", joined({soi, sos, segment(0xE1, exifPayload)}), false, false, 0},
        {"a segment claiming more than the file", joined({soi, segment(0xE1, exifPayload, 60000)}), false, false, 0},
        {"a segment claiming less than its length field", joined({soi, segment(0xE1, exifPayload, 1)}), false, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto blocks = MetadataBlocks::jpeg(readerOf(row.file), row.file.size());
        ASSERT_TRUE(blocks);
        EXPECT_EQ(contains(blocks->container, "Exif"), row.exif);
        EXPECT_EQ(contains(blocks->container, "Photoshop"), row.photoshop);
        EXPECT_FALSE(contains(blocks->container, "xmpmeta"));
        // A non-empty container is expected to begin with a marker byte and end with 0xD9, the
        // end-of-image marker.
        if (!blocks->container.empty()) {
            EXPECT_EQ(blocks->container.front(), 0xFF);
            EXPECT_EQ(blocks->container[blocks->container.size() - 1], 0xD9);
        }
        // Rows with no frame header expect 0 blocks.
        EXPECT_EQ(blocks->frame ? blocks->frame->blocks : 0, row.blocks);
    }
    // Bytes without a start-of-image marker give no result at all, unlike a JPEG that merely has
    // no metadata.
    EXPECT_FALSE(MetadataBlocks::jpeg(readerOf(exifPayload), exifPayload.size()));
}

TEST(MetadataBlocks, JpegFramesTellProgressiveAndArithmeticCoding) {
    const Bytes file = joined({{0xFF, 0xD8}, frame(0xC2, 30000, 30000), {0xFF, 0xDA, 0, 2}});
    auto blocks = MetadataBlocks::jpeg(readerOf(file), file.size());
    ASSERT_TRUE(blocks && blocks->frame);
    // 30000 / 8 = 3750 blocks each way. 0xC2 is the progressive, Huffman-coded frame marker.
    EXPECT_EQ(blocks->frame->blocks, std::uint64_t{3750} * 3750);
    EXPECT_TRUE(blocks->frame->isProgressive());
    EXPECT_FALSE(blocks->frame->isArithmetic());
}

Bytes pngChunk(std::string_view type, const Bytes& data, std::uint32_t claimed = 0) {
    // The length is big-endian and counts only the data. The four trailing CRC bytes are left
    // zero, and the rows still expect a result.
    const std::uint32_t length = claimed ? claimed : static_cast<std::uint32_t>(data.size());
    return joined({{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)},
                   text(type), data, {0, 0, 0, 0}});
}

TEST(MetadataBlocks, PngChunksGatherRawProfilesAndExifButNoXmp) {
    const Bytes signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const Bytes header = pngChunk("IHDR", Bytes(13, 1));
    // The iTXt keyword and the zTXt raw profile of type xmp both carry XMP, and the rows expect
    // neither in the container.
    const Bytes xmp = pngChunk("iTXt", text(std::string_view("XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>", 34)));
    const Bytes profile = pngChunk("zTXt", text(std::string_view("Raw profile type exif\0\0profile", 30)));
    const Bytes xmpProfile = pngChunk("zTXt", text(std::string_view("Raw profile type xmp\0\0xmpmeta", 29)));
    const Bytes exif = pngChunk("eXIf", text(std::string_view("MM\0*", 4)));
    const Bytes pixels = pngChunk("IDAT", Bytes(100, 0));
    const Bytes end = pngChunk("IEND", {});
    struct Row {
        const char* name;
        Bytes file;
        bool profile, exif;
    };
    // The eXIf chunk after IDAT is still gathered, so the walk goes past the pixels. A chunk
    // claiming 2^30 bytes ends the walk, so the eXIf chunk after it is not seen.
    const Row rows[] = {
        {"metadata before and after the pixels", joined({signature, header, xmp, profile, pixels, exif, end}), true, true},
        {"only XMP", joined({signature, header, xmp, xmpProfile, pixels, end}), false, false},
        {"a chunk claiming more than the file", joined({signature, header, pngChunk("IDAT", {}, 1u << 30), exif, end}),
         false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto blocks = MetadataBlocks::png(readerOf(row.file), row.file.size());
        ASSERT_TRUE(blocks);
        EXPECT_EQ(contains(blocks->container, "Raw profile type exif"), row.profile);
        EXPECT_EQ(contains(blocks->container, "eXIf"), row.exif);
        EXPECT_FALSE(contains(blocks->container, "xmpmeta"));
        EXPECT_FALSE(contains(blocks->container, "IDAT"));
        // IDAT is not copied, while a non-empty container is expected to keep IHDR.
        if (!blocks->container.empty()) EXPECT_TRUE(contains(blocks->container, "IHDR"));
    }
    // An eXIf chunk before IHDR leaves no result, so IHDR must come first.
    const Bytes noHeader = joined({signature, exif, header, end});
    EXPECT_FALSE(MetadataBlocks::png(readerOf(noHeader), noHeader.size()));
}

TEST(MetadataBlocks, WebpAndHeifGiveTheBareExifBlock) {
    auto riff = [](std::string_view type, const Bytes& data) {
        const auto size = static_cast<std::uint32_t>(data.size());
        // RIFF chunk sizes are little-endian, and odd chunks get one pad byte. The outer RIFF size
        // is left zero, yet the test expects the EXIF chunk to be found.
        Bytes chunk = joined({text(type), {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), 0, 0}, data});
        if (size & 1) chunk.push_back(0);
        return chunk;
    };
    const Bytes webp = joined({text("RIFF"), {0, 0, 0, 0}, text("WEBP"), riff("VP8 ", Bytes(5, 0)),
                               riff("XMP ", text("<x:xmpmeta/>")), riff("EXIF", text(std::string_view("MM\0*\0\0\0\x08", 8)))});
    auto fromWebp = MetadataBlocks::webp(readerOf(webp), webp.size());
    ASSERT_TRUE(fromWebp);
    EXPECT_EQ(fromWebp->exifBlock, text(std::string_view("MM\0*\0\0\0\x08", 8)));

    // An Exif item in two extents, its data starting with the offset of the TIFF header (6, past
    // "Exif\0\0").
    const Bytes file = joined({Bytes(10, 0), {0, 0, 0, 6}, text(std::string_view("Exif\0\0MM", 8)), Bytes(7, 0xAA),
                               text(std::string_view("\0*\0\0", 4))});
    // The extents are bytes 10–21 (the offset word 6 and Exif\0\0MM) and bytes 29–32, so the 0xAA
    // filler between them is skipped. Joined, the 16 bytes lose the offset word and 6 more bytes,
    // leaving the 6 bytes the test expects.
    const MetadataBlocks::Range extents[] = {{10, 12}, {29, 4}};
    auto fromHeif = MetadataBlocks::heif(readerOf(file), file.size(), extents);
    ASSERT_TRUE(fromHeif);
    EXPECT_EQ(fromHeif->exifBlock, text(std::string_view("MM\0*\0\0", 6)));
    const MetadataBlocks::Range pastTheEnd[] = {{10, 1u << 30}};
    // An extent past the end still gives a result, but with an empty block.
    EXPECT_TRUE(MetadataBlocks::heif(readerOf(file), file.size(), pastTheEnd)->exifBlock.empty());
}

TEST(MetadataBlocks, TiffXmpEntriesAreFoundInTheFirstDirectory) {
    // Little-endian: a directory at 8 of three entries, the second XMP (700 = 0x02BC).
    Bytes tiff = joined({text(std::string_view("II*\0\x08\0\0\0", 8)), {3, 0}});
    // Entries sit at 10, 22 and 34, with only the tag set. The result is the offset of the XMP
    // entry, 22.
    for (std::uint16_t tag : {256, 700, 33723}) {
        Bytes entry(12, 0);
        entry[0] = static_cast<std::uint8_t>(tag);
        entry[1] = static_cast<std::uint8_t>(tag >> 8);
        tiff.insert(tiff.end(), entry.begin(), entry.end());
    }
    EXPECT_EQ(MetadataBlocks::tiffXmpEntries(tiff), std::vector<std::size_t>{22});
    // Cut at 30 bytes, the XMP entry (bytes 22–33) runs past the end, and none is reported.
    Bytes cut(tiff.begin(), tiff.begin() + 30);
    EXPECT_TRUE(MetadataBlocks::tiffXmpEntries(cut).empty());
    // A first-directory offset of 0xFFFFFFFF lies far past the file.
    EXPECT_TRUE(MetadataBlocks::tiffXmpEntries(text(std::string_view("II*\0\xFF\xFF\xFF\xFF", 8))).empty());
    // Found by fuzzing: a file shorter than one entry, whose directory count is read but whose
    // first entry would end past the file (here an XMP tag number lies just beyond it).
    const Bytes beyond = text(std::string_view("II*\0\x08\0\0\0\x01\0\xBC\x02", 12));
    // In these eleven bytes the count 1 is read at 8, but the entry at 10 would need bytes up to
    // 22.
    EXPECT_TRUE(MetadataBlocks::tiffXmpEntries(std::span(beyond).first(11)).empty());
    // Letters in place of the count give a count far larger than the eleven bytes can hold.
    EXPECT_TRUE(MetadataBlocks::tiffXmpEntries(text(std::string_view("II*\0\x08\0\0\0WIE", 11))).empty());
}

}  // namespace

namespace {

void putLittle(Bytes& bytes, std::size_t at, std::uint32_t value, std::size_t width) {
    // Writes the low width bytes of value, least significant first.
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A little-endian directory entry written at `at`.
void entry(Bytes& bytes, std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    putLittle(bytes, at, tag, 2);
    putLittle(bytes, at + 2, type, 2);
    putLittle(bytes, at + 4, count, 4);
    putLittle(bytes, at + 8, value, 4);
}

using Ranges = std::vector<MetadataBlocks::Range>;

}  // namespace

TEST(MetadataBlocks, TiffRangesLeaveOutOnlyThePixelData) {
    // IFD0 at 8 with two strips (100-140, 140-180) and an Artist text placed inside the second; a
    // sub-directory at 180 with one tile (210-226).
    Bytes tiff(240, 0x5A);
    std::copy_n(text(std::string_view("II*\0\x08\0\0\0", 8)).begin(), 8, tiff.begin());
    putLittle(tiff, 8, 4, 2);
    // The entries are StripOffsets (273), two LONGs at 62, and StripByteCounts (279) at 70. Then
    // come Artist (315), eight ASCII bytes at 150 inside the second strip, and SubIFDs (330), one
    // offset, 180.
    entry(tiff, 10, 273, 4, 2, 62);
    entry(tiff, 22, 279, 4, 2, 70);
    entry(tiff, 34, 315, 2, 8, 150);
    entry(tiff, 46, 330, 4, 1, 180);
    putLittle(tiff, 58, 0, 4);
    putLittle(tiff, 62, 100, 4), putLittle(tiff, 66, 140, 4);
    putLittle(tiff, 70, 40, 4), putLittle(tiff, 74, 40, 4);
    putLittle(tiff, 180, 2, 2);
    // TileOffsets (324) is 210 and TileByteCounts (325) is 16, both SHORT values held in the
    // entry, so the tile covers bytes 210–225.
    entry(tiff, 182, 324, 3, 1, 210);
    entry(tiff, 194, 325, 3, 1, 16);
    putLittle(tiff, 206, 0, 4);
    // The expected ranges are everything before the first strip and the Artist text kept out of
    // the second strip. Then the 30-byte sub-directory from 180 up to the tile, and the 14 bytes
    // after the tile up to the end at 240.
    const Ranges expected{{0, 100}, {150, 8}, {180, 30}, {226, 14}};
    EXPECT_EQ(MetadataBlocks::tiffRanges(readerOf(tiff), tiff.size()), expected);

    // The copy holds those ranges where the file has them, zeros elsewhere.
    auto copy = MetadataBlocks::SparseCopy::make(readerOf(tiff), tiff.size(), expected);
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->bytes().size(), tiff.size());
    // Every byte is checked: kept bytes must match the file, and all others must read as zero.
    for (std::size_t i = 0; i < tiff.size(); ++i) {
        const bool kept = std::any_of(expected.begin(), expected.end(),
                                      [&](const auto& range) { return i >= range.offset && i < range.offset + range.length; });
        ASSERT_EQ(copy->bytes()[i], kept ? tiff[i] : 0) << i;
    }

    // A directory chained to itself is walked once; a strip running past the end is cut at it.
    Bytes looped = tiff;
    // The next-directory link at 58 now points back to 8.
    putLittle(looped, 58, 8, 4);
    // The tile byte count becomes 1000, so the tile runs from 210 to the end of the file and the
    // trailing range drops out.
    putLittle(looped, 194 + 8, 1000, 2);
    EXPECT_EQ(MetadataBlocks::tiffRanges(readerOf(looped), looped.size()), (Ranges{{0, 100}, {150, 8}, {180, 30}}));

    // A directory naming more sub-directories than the walk takes ends it.
    Bytes crowded(4200, 0);
    std::copy_n(tiff.begin(), 8, crowded.begin());
    putLittle(crowded, 8, 1, 2);
    entry(crowded, 10, 330, 4, 1000, 100);
    // SubIFDs at 100 lists 1000 offsets (8, 10, 12 and so on), each one different. The test
    // expects no ranges at all rather than a partial list.
    for (std::uint32_t i = 0; i < 1000; ++i) putLittle(crowded, 100 + 4 * i, 8 + 2 * i, 4);
    EXPECT_FALSE(MetadataBlocks::tiffRanges(readerOf(crowded), crowded.size()));

    // Files the walk does not take are read whole by the caller.
    const std::vector<std::pair<std::string, Bytes>> refused{
        {"BigTIFF", text(std::string_view("II+\0\x08\0\x08\0\0\0\0\0\0\0\0\0", 16))},
        {"CIFF", text(std::string_view("II\x1a\0\0\0HEAPCCDR", 14))},
        {"short", text(std::string_view("II*\0", 4))},
        {"Photoshop", text("8BPS")},
    };
    // A BigTIFF header, a CIFF header, a bare four-byte header and a Photoshop signature each give
    // no result.
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(MetadataBlocks::tiffRanges(readerOf(bytes), bytes.size()));
    }
}

TEST(MetadataBlocks, PhotoshopRangesEndWithTheImageResources) {
    // Header, 6 bytes of colour data, 10 bytes of resources, then layers and pixels.
    Bytes psd(200, 0x11);
    std::copy_n(text("8BPS").begin(), 4, psd.begin());
    const auto big32 = [&](std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) psd[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    // The colour-data length 6 sits at 26, so the resource length is at 36. With 10 bytes of
    // resources, the kept range ends at 36 + 4 + 10 = 50.
    big32(26, 6);
    big32(36, 10);
    EXPECT_EQ(MetadataBlocks::photoshopRanges(readerOf(psd), psd.size()), (Ranges{{0, 50}}));
    big32(36, 1000);  // resources claimed past the end stop at it
    EXPECT_EQ(MetadataBlocks::photoshopRanges(readerOf(psd), psd.size()), (Ranges{{0, 200}}));
    // Twenty bytes cannot hold the header, and 64 zero bytes lack the 8BPS signature, so both give
    // no result.
    EXPECT_FALSE(MetadataBlocks::photoshopRanges(readerOf(psd), 20));
    EXPECT_FALSE(MetadataBlocks::photoshopRanges(readerOf(Bytes(64, 0)), 64));
}

// exiv2 gets a Photoshop file's resources for EXIF and IPTC, but never the data of its XMP
// resources: the packet would cost time quadratic in its size and enter its namespaces into a
// table the whole process shares.
TEST(MetadataBlocks, PhotoshopRangesLeaveOutTheXmpResources) {
    const auto big16 = [](std::uint16_t value) {
        return Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    };
    const auto big32 = [](std::uint32_t value) {
        return Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                     static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    };
    // A resource is 8BIM, the id, the name (a length byte plus text, padded to even), the data
    // size, then the data padded to even. With an empty name the header is 12 bytes.
    const auto resource = [&](std::uint16_t id, std::string_view name, std::size_t size) {
        Bytes named = joined({{static_cast<std::uint8_t>(name.size())}, text(name)});
        if (named.size() & 1) named.push_back(0);
        Bytes data(size + (size & 1), 0x22);
        return joined({text("8BIM"), big16(id), named, big32(static_cast<std::uint32_t>(size)), data});
    };
    // The header and no colour data, the resources' length (34 bytes so far), the resources, then
    // 40 bytes of pixels.
    const auto psd = [&](const Bytes& resources) {
        return joined({text("8BPS"), Bytes(22, 0), big32(0), big32(static_cast<std::uint32_t>(resources.size())),
                       resources, Bytes(40, 0x33)});
    };
    struct Row {
        const char* name;
        Bytes resources;
        Ranges expected;
    };
    // Ranges keep every resource header and pad byte, and leave out only XMP data. In the middle
    // row the first resource takes 22 bytes and the XMP header 12, so the first range ends at 34 +
    // 22 + 12. The 7 data bytes are skipped, then the pad byte and the 16-byte last resource are
    // kept.
    const Row rows[] = {
        {"no XMP", joined({resource(0x0404, "", 10), resource(0x0422, "", 3)}), {{0, 34 + 22 + 16}}},
        {"XMP between others", joined({resource(0x0404, "", 10), resource(0x0424, "", 7), resource(0x0422, "", 4)}),
         {{0, 34 + 22 + 12}, {34 + 22 + 12 + 7, 1 + 16}}},
        {"XMP last, with a name", joined({resource(0x0404, "", 2), resource(0x0424, "xmp", 100)}), {{0, 34 + 14 + 14}}},
        {"two XMP resources", joined({resource(0x0424, "", 5), resource(0x0424, "", 5)}),
         {{0, 34 + 12}, {34 + 12 + 5, 1 + 12}, {34 + 18 + 12 + 5, 1}}},
        {"an empty XMP resource", resource(0x0424, "", 0), {{0, 34 + 12}}},
        {"a resource of another signature ends the walk", joined({text("MeSa"), Bytes(8, 0), resource(0x0424, "", 6)}),
         {{0, 34 + 12 + 18}}},
        {"a resource past the section ends the walk",
         joined({resource(0x0424, "", 4), text("8BIM"), big16(0x0424), Bytes(2, 0), big32(1000)}),
         {{0, 34 + 12}, {34 + 16, 12}}},
    };
    // Once a resource lacks the 8BIM signature, the rest of the section is kept whole, XMP data
    // included (34 + 12 + 18 = 64). A header claiming 1000 bytes is kept and ends the walk, and 50
    // + 12 = 62 ends the section.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes file = psd(row.resources);
        EXPECT_EQ(MetadataBlocks::photoshopRanges(readerOf(file), file.size()), row.expected);
    }
}
