// Legacy iView and Media Pro catalogs of both offset widths, built by their layout: names, counts,
// ids and thumbnails (embedded JPEGs as stored, other pictures drawn as PNG), every damaged-catalog
// text, and claimed sizes that never reach beyond the caps or the file.
#include "CatalogPreview/IviewCatalog.hpp"
#include "CatalogPreview/PICTDecoder.hpp"

#include "CatalogPreview/ThumbnailDecoding.hpp"
#include "TestSupport/CatalogPreviewFixtures.hpp"
#include "TestSupport/IviewCatalogFixture.hpp"
#include "TestSupport/PictBuilder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace CatalogPreviewFixtures;
using IviewCatalogFixture::build;
using IviewCatalogFixture::Item;
using IviewCatalogFixture::Options;

// A picture whose top half is painted in a colour (its foreground colour, as RGB).
Bytes drawnPicture(unsigned red, unsigned green, unsigned blue) {
    return PictBuilder::version2(0, 0, 30, 40)
        .op(0x001A).u16(red * 257).u16(green * 257).u16(blue * 257)
        .op(0x0031).rect(0, 0, 15, 40)
        .end()
        .picture();
}

// A picture that draws nothing: one flat colour.
Bytes blankPicture() { return PictBuilder::version2(0, 0, 30, 40).end().picture(); }

// A picture holding a JPEG at its fixed place: its length at 172, its bytes from 214.
Bytes jpegPicture(const Bytes& jpeg) {
    Bytes picture(214, 0);
    const auto length = static_cast<std::uint32_t>(jpeg.size());
    for (int i = 0; i < 4; ++i) picture[172 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    picture.insert(picture.end(), jpeg.begin(), jpeg.end());
    return picture;
}

const Bytes fakeJpeg{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5, 0xFF, 0xD9};

std::string outcome(const Bytes& bytes) {
    auto preview = IviewCatalog::read(bytes, "Old");
    if (!preview) return preview.error().description();
    return std::to_string(preview->imageCount) + " images, " + std::to_string(preview->thumbnails.size()) + " thumbnails";
}

TEST(IviewCatalog, DamagedCatalogsAnswerTheirTexts) {
    std::vector<std::pair<std::string, Bytes>> manyChunks(256, {"FILL", {}});
    Bytes cut = build({{1, jpegPicture(fakeJpeg)}});
    cut.resize(cut.size() - 3);
    Bytes wrongTag = build({});
    wrongTag[4] = 'X';
    struct Row {
        const char* name;
        Bytes bytes;
        std::string outcome;
    } rows[] = {
        {"025i of 23 bytes", Bytes(23, 0), "the file is too short to hold an iView catalog header"},
        {"030i of 27 bytes", build({}, {.tag = "030i", .chunksBefore = {{"INFO", {}}}, .index = false}), ""},
        {"030i of 28 bytes", build({}, {.tag = "030i", .chunksBefore = {{"INFO", {}}}, .index = false}), "0 images, 0 thumbnails"},
        {"025i of 24 bytes", build({}, {.chunksBefore = {{"INFO", {}}}, .index = false}), "0 images, 0 thumbnails"},
        {"another tag", wrongTag, "that isn't an iView or Media Pro catalog"},
        {"cut short", cut, "the catalog is damaged or truncated: its end marker is missing"},
        {"another end marker", build({}, {.endTag = "030i"}), "the catalog is damaged or truncated: its end marker is missing"},
        {"chain start before the items", build({}, {.chainStart = 7}), "the catalog is damaged: its chunk directory is outside the file"},
        {"chain start past the trailer", build({}, {.chainStart = 100}), "the catalog is damaged: its chunk directory is outside the file"},
        {"chain start that wraps around", build({}, {.tag = "030i", .chainStart = ~std::uint64_t{0} - 4}),
         "the catalog is damaged: its chunk directory is outside the file"},
        {"items but no index", build({{1, jpegPicture(fakeJpeg)}}, {.index = false}), "the catalog is damaged: it has no item index"},
        {"no items and no index", build({}, {.chunksBefore = {{"INFO", {}}}, .index = false}), "0 images, 0 thumbnails"},
        {"index too small", build({}, {.itemCount = 3, .chunksBefore = {{"CELL", Bytes(12, 0)}}, .index = false}),
         "the catalog is damaged: its item index holds 12 bytes for 3 items"},
        {"030i records are 16 bytes", build({{1, jpegPicture(fakeJpeg)}}, {.tag = "030i", .itemCount = 2}),
         "the catalog is damaged: its item index holds 16 bytes for 2 items"},
        {"index beyond 256 chunks", build({{1, jpegPicture(fakeJpeg)}}, {.chunksBefore = manyChunks}),
         "the catalog is damaged: it has no item index"},
        {"index as the 256th chunk", build({{1, jpegPicture(fakeJpeg)}}, {.chunksBefore = {manyChunks.begin(), manyChunks.end() - 1}}),
         "1 images, 1 thumbnails"},
        // A chunk claiming more than the file ends the chain: the index after it is never met.
        {"chunk larger than the file", build({{1, jpegPicture(fakeJpeg)}}, {.chunksBefore = {{"BIG!", {}}}}), ""},
        {"huge item count", build({}, {.itemCount = 0xFFFFFFFF}), "the catalog is damaged: its item index holds 0 bytes for 4294967295 items"},
    };
    // The 030i file of 27 bytes: the 28-byte one less one byte of its chain start.
    rows[1].bytes.erase(rows[1].bytes.begin() + 8);
    rows[1].outcome = "the file is too short to hold an iView catalog header";
    // A chunk whose size word says 0xFFFFFFF0.
    {
        Bytes& bytes = rows[16].bytes;
        const std::size_t at = 8 + 1024 + jpegPicture(fakeJpeg).size();  // the BIG! chunk's size
        for (int i = 0; i < 4; ++i) bytes[at + 4 + i] = 0xFF;
        rows[16].outcome = "the catalog is damaged: it has no item index";
    }
    ASSERT_EQ(rows[2].bytes.size(), 28u);
    ASSERT_EQ(rows[3].bytes.size(), 24u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(row.bytes), row.outcome);
    }
}

TEST(IviewCatalog, ThumbnailsOfBothOffsetWidths) {
    for (std::string tag : {"025i", "030i"}) {
        SCOPED_TRACE(tag);
        std::vector<Item> items = {
            {7, jpegPicture(fakeJpeg)},
            {4294967295u, drawnPicture(255, 0, 0)},
            {9, blankPicture()},                                           // drawn flat: left out
            {10, drawnPicture(0, 0, 255), 9000000},                         // longer than any thumbnail
            {11, drawnPicture(0, 0, 255), 100000},                          // longer than the file
            {12, drawnPicture(0, 0, 255), 0},
            {13, drawnPicture(0, 0, 255), std::nullopt, 4},                 // inside the header
            {14, drawnPicture(0, 0, 255), std::nullopt, 0xFFFFFFFFu},       // beyond the file
            {15, Bytes(40, 0x33)},                                          // no picture at all
        };
        auto preview = IviewCatalog::read(build(items, {.tag = tag, .chunksBefore = {{"INFO", Bytes(10, 1)}}}), "Trip");
        ASSERT_TRUE(preview.ok()) << preview.error().description();
        EXPECT_EQ(preview->name, "Trip");
        EXPECT_EQ(preview->imageCount, 9);
        EXPECT_EQ(preview->sectionCount, 0);
        EXPECT_EQ(preview->thumbIds, (std::vector<std::string>{"7", "4294967295"}));
        ASSERT_EQ(preview->thumbnails.size(), 2u);
        EXPECT_EQ(preview->thumbnails[0], fakeJpeg);  // byte for byte
        const Bytes& png = preview->thumbnails[1];
        ASSERT_GE(png.size(), 8u);
        EXPECT_EQ(Bytes(png.begin(), png.begin() + 4), (Bytes{0x89, 'P', 'N', 'G'}));
        auto decoded = ThumbnailDecoding::decode(png, 512);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, 40);
        EXPECT_EQ(decoded->height, 30);
        const std::uint8_t* top = &decoded->pixels[(5 * 40 + 20) * 4];
        const std::uint8_t* bottom = &decoded->pixels[(25 * 40 + 20) * 4];
        EXPECT_EQ((std::array<int, 3>{top[0], top[1], top[2]}), (std::array<int, 3>{255, 0, 0}));
        EXPECT_EQ((std::array<int, 3>{bottom[0], bottom[1], bottom[2]}), (std::array<int, 3>{255, 255, 255}));
    }
}

// A large picture is drawn no larger than 512 pixels on its longer side.
TEST(IviewCatalog, DrawnThumbnailsAreBounded) {
    Bytes large = PictBuilder::version2(0, 0, 32767, 16000).op(0x0031).rect(0, 0, 100, 100).end().picture();
    auto png = IviewCatalog::rendered(large);
    ASSERT_TRUE(png.has_value());
    auto decoded = ThumbnailDecoding::decode(*png, 4096);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->height, 512);
    EXPECT_EQ(decoded->width, 250);
}

TEST(IviewCatalog, FirstTwentyFourOfMany) {
    std::vector<Item> items;
    for (std::uint32_t i = 0; i < 30; ++i) items.push_back({1000 + i, jpegPicture(fakeJpeg)});
    auto preview = IviewCatalog::read(build(items, {.tag = "030i"}), "Many");
    ASSERT_TRUE(preview.ok());
    EXPECT_EQ(preview->imageCount, 30);
    ASSERT_EQ(preview->thumbIds.size(), 24u);
    EXPECT_EQ(preview->thumbIds.front(), "1000");
    EXPECT_EQ(preview->thumbIds.back(), "1023");
}

TEST(IviewCatalog, JpegAtItsFixedPlace) {
    Bytes picture = jpegPicture(fakeJpeg);
    EXPECT_EQ(IviewCatalog::jpegInPict(picture), fakeJpeg);
    struct Row {
        const char* name;
        Bytes picture;
    } rows[] = {
        {"214 bytes", Bytes(picture.begin(), picture.begin() + 214)},
        {"one byte short", Bytes(picture.begin(), picture.end() - 1)},
        {"no JPEG start", [&] { Bytes p = picture; p[215] = 0xD9; return p; }()},
        {"length 0", [&] { Bytes p = picture; p[175] = 0; return p; }()},
        {"negative length", [&] { Bytes p = picture; p[172] = 0x80; return p; }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(IviewCatalog::jpegInPict(row.picture).has_value());
    }
}

// The file is chosen by its extension, and read piece by piece.
TEST(IviewCatalog, ReadFromFilesByExtension) {
    TemporaryDirectory directory;
    Bytes catalog = build({{3, jpegPicture(fakeJpeg)}});
    writeBytes(directory / "Summer 1999.ivc", catalog);
    writeBytes(directory / "Archive.MPCATALOG", build({{3, jpegPicture(fakeJpeg)}}, {.tag = "030i"}));
    writeBytes(directory / "damaged.ivc", Bytes(10, 0));
    struct Row {
        const char* name;
        std::string result;
    } rows[] = {
        {"Summer 1999.ivc", "Summer 1999"},
        {"Archive.MPCATALOG", "Archive"},
        {"damaged.ivc", "the file is too short to hold an iView catalog header"},
        {"missing.ivc", "that isn't a Quillory catalog"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto preview = CatalogPreview::read((directory / row.name).string());
        EXPECT_EQ(preview.ok() ? preview->name : preview.error().description(), row.result);
        if (preview.ok()) {
            EXPECT_EQ(preview->thumbnails, std::vector<Bytes>{fakeJpeg});
        }
    }
    EXPECT_EQ(IviewCatalog::read((directory / "missing.ivc").string()).error().description(),
              "that isn't an iView or Media Pro catalog");
}

}  // namespace

// The thumbnails of a catalog share one drawing budget: a picture not drawn to its end by its
// deadline is left out, as a damaged one is.
TEST(IviewCatalog, ThumbnailsOverTheirShareAreLeftOut) {
    const Bytes picture = PictBuilder::version2(0, 0, 30, 40).op(0x0031).rect(0, 0, 15, 40).end().picture();
    EXPECT_TRUE(IviewCatalog::rendered(picture).has_value());
    const auto passed = ProcessorTime::Deadline::after(ProcessorTime::Duration{0});
    EXPECT_TRUE(IviewCatalog::rendered(picture, ProcessorTime::Deadline::after(std::chrono::hours(1))).has_value());
    EXPECT_FALSE(IviewCatalog::rendered(picture, passed).has_value());
    // Cut at the deadline, the picture keeps what it drew and says so.
    auto decoded = PICTDecoder::decodeResource(picture, 512, passed);
    EXPECT_FALSE(decoded.ok() && decoded->drawnToEnd);
    auto whole = PICTDecoder::decodeResource(picture, 512);
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(whole->drawnToEnd);
}
