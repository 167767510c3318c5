#include "TestSupport/CatalogPreviewFixtures.hpp"
#include "CatalogPreview/ThumbnailDecoding.hpp"
#include "Platform/Image/Libraries.hpp"
#include "TestSupport/PeerTool.hpp"

#include <gtest/gtest.h>

using namespace CatalogPreviewFixtures;

namespace {

// A picture that ImageMagick draws from its arguments, in the format named by `output` ("jpg:-").
Bytes drawn(std::vector<std::string> arguments, const std::string& output = "jpg:-") {
    arguments.insert(arguments.begin(), "convert");
    arguments.push_back(output);
    int status = -1;
    Bytes picture = TestSupport::run(arguments, status);
    EXPECT_EQ(status, 0);
    return picture;
}

Bytes greenJpeg(const std::string& size) { return drawn({"-size", size, "xc:rgb(10,200,30)", "-quality", "100"}); }

Bytes firstHalf(Bytes bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
}

struct DecodeRow {
    const char* name;
    Bytes bytes;
    int side;
    std::optional<std::pair<int, int>> size;  // nothing: the bytes do not decode
    bool gray = false;                         // else the picture is green (10, 200, 30)
};

void expectDecodes(std::span<const DecodeRow> rows) {
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = ThumbnailDecoding::decode(row.bytes, row.side);
        ASSERT_EQ(decoded.has_value(), row.size.has_value());
        if (!decoded) continue;
        EXPECT_EQ(std::pair(decoded->width, decoded->height), *row.size);
        ASSERT_EQ(decoded->pixels.size(), static_cast<std::size_t>(decoded->width * decoded->height * 4));
        const std::uint8_t* pixel = decoded->pixels.data();
        EXPECT_EQ(pixel[3], 255);
        if (row.gray)
            EXPECT_TRUE(pixel[0] == pixel[1] && pixel[1] == pixel[2]);
        else
            EXPECT_NEAR(pixel[1], 200, 2);
    }
}

// The sheet's helper threads take only the decoders of this component: WebP and JPEG; the rest
// (here a PNG) is declined there and decoded by the general picture road.
TEST(ThumbnailDecoding, OwnDecodersTakeWebPAndJpegOnly) {
    const struct Row {
        const char* name;
        Bytes bytes;
        bool own;
    } rows[] = {
        {"WebP", solidWebP(40, 20, {10, 200, 30, 255}), true},
        {"JPEG", greenJpeg("40x20"), true},
        {"PNG", solidPNG(40, 20, 10, 200, 30), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto own = ThumbnailDecoding::decodeOwn(row.bytes, 40);
        EXPECT_EQ(own.has_value(), row.own);
        auto any = ThumbnailDecoding::decode(row.bytes, 40);
        ASSERT_TRUE(any);
        EXPECT_EQ(any->width, 40);
        EXPECT_EQ(any->height, 20);
        if (own) EXPECT_EQ(own->pixels, any->pixels);
    }
    EXPECT_FALSE(ThumbnailDecoding::decodeOwn(bytes("not a picture"), 40));
}

}  // namespace

TEST(ThumbnailDecoding, DecodesAtTheCellSizeNeverLarger) {
    const DecodeRow rows[] = {
        {"large WebP", solidWebP(400, 200, {10, 200, 30, 255}), 100, std::pair{100, 50}},
        {"tall WebP", solidWebP(90, 300, {10, 200, 30, 255}), 143, std::pair{43, 143}},
        {"small WebP is not enlarged", solidWebP(20, 10, {10, 200, 30, 255}), 100, std::pair{20, 10}},
        {"large PNG", solidPNG(400, 200, 10, 200, 30), 100, std::pair{100, 50}},
        {"not a picture", bytes("RIFF\x10\0\0\0WEBPVP8 garbage"), 100, std::nullopt},
        {"empty", {}, 100, std::nullopt},
    };
    expectDecodes(rows);
}

// The sheet scales a JPEG down to its cell while drawing it: it is decoded at the smallest of
// libjpeg's fast scales that still covers the cell.
TEST(ThumbnailDecoding, JpegsComeAtTheSmallestScaleCoveringTheCell) {
    const DecodeRow rows[] = {
        {"half scale", greenJpeg("400x200"), 100, std::pair{100, 50}},
        {"an eighth is the smallest scale", greenJpeg("1600x800"), 10, std::pair{200, 100}},
        {"between two scales: the larger", greenJpeg("160x120"), 143, std::pair{160, 120}},
        {"small JPEG is not enlarged", greenJpeg("30x20"), 100, std::pair{30, 20}},
        {"gray JPEG", drawn({"-size", "96x96", "xc:rgb(10,200,30)", "-colorspace", "Gray"}), 48, std::pair{48, 48}, true},
        {"cut short: drawn as far as it goes", firstHalf(greenJpeg("400x200")), 200, std::pair{200, 100}},
        {"damaged", bytes("\xFF\xD8\xFF\xE0\0\x10JFIF garbage"), 100, std::nullopt},
    };
    expectDecodes(rows);
}

// The own JPEG decoder takes stored sides up to 4096 and leaves longer ones to the general road.
TEST(ThumbnailDecoding, OwnJpegDecoderTakesSidesUpTo4096) {
    const struct Row {
        const char* size;
        bool own;
    } rows[] = {{"4096x8", true}, {"8x4096", true}, {"4097x8", false}, {"8x4097", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        EXPECT_EQ(ThumbnailDecoding::decodeOwn(greenJpeg(row.size), 40).has_value(), row.own);
    }
}

TEST(ThumbnailDecoding, TranslucentPixelsComeBackPremultiplied) {
    auto decoded = ThumbnailDecoding::decode(solidWebP(8, 8, {200, 100, 0, 128}), 8);
    ASSERT_TRUE(decoded);
    EXPECT_NEAR(decoded->pixels[0], 100, 2);
    EXPECT_NEAR(decoded->pixels[1], 50, 2);
    EXPECT_EQ(decoded->pixels[3], 128);
}

TEST(ThumbnailDecoding, JpegProfilesAreAppliedOnTheWayToSRGB) {
    // The first profile tags the pixels as they are; the second converts them to sRGB.
    const std::vector<std::string> tagged = {"-size", "32x32", "xc:rgb(40,160,90)", "-profile", "/usr/share/color/icc/ghostscript/a98.icc",
                                             "-quality", "100"};
    std::vector<std::string> converted = tagged;
    converted.insert(converted.end(), {"-profile", "/usr/share/color/icc/ghostscript/srgb.icc"});
    auto ours = ThumbnailDecoding::decode(drawn(tagged), 16);
    auto theirs = ThumbnailDecoding::decode(drawn(converted, "png:-"), 16);
    ASSERT_TRUE(ours);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(std::pair(ours->width, ours->height), std::pair(16, 16));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(ours->pixels[c], theirs->pixels[c], 4) << c;
    EXPECT_GT(std::abs(ours->pixels[0] - 40) + std::abs(ours->pixels[1] - 160) + std::abs(ours->pixels[2] - 90), 10);
}

namespace {

using std::chrono::milliseconds;

}  // namespace

TEST(ThumbnailDecoding, EachThumbnailHasAnEvenShareOfWhatIsLeft) {
    const struct Row {
        milliseconds left;
        std::size_t remaining;
        milliseconds share;
    } rows[] = {
        {milliseconds{4000}, 4, milliseconds{1000}},
        {milliseconds{4000}, 1, milliseconds{4000}},
        {milliseconds{3000}, 0, milliseconds{3000}},  // none counted: the last one has it all
        {milliseconds{0}, 3, milliseconds{0}},
        {milliseconds{-50}, 3, milliseconds{0}},  // overspent by the other threads: nothing
        {milliseconds{4000}, 24, milliseconds{500}},  // at least the least share...
        {milliseconds{300}, 24, milliseconds{300}},   // ...while the sheet's time lasts
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.left.count());
        SCOPED_TRACE(row.remaining);
        EXPECT_EQ(ThumbnailDecoding::shareOf(row.left, row.remaining), row.share);
    }
}

// A share ends with the thread's own part or with the sheet's time, whichever comes first: the
// other threads spend the sheet's time too.
TEST(ThumbnailDecoding, AShareEndsNoLaterThanTheSheet) {
    ProcessorTime::Budget sheet(milliseconds{4000});
    ProcessorTime::Meter meter(sheet);
    ThumbnailDecoding::Share share(meter, 2);
    EXPECT_FALSE(share.passed());
    EXPECT_LE(share.left(), milliseconds{2000});
    EXPECT_GT(share.left(), milliseconds{1900});
    sheet.charge(milliseconds{3000});  // what the other threads spent meanwhile
    EXPECT_LE(share.left(), milliseconds{1000});
    sheet.charge(milliseconds{1000});
    EXPECT_TRUE(share.passed());
    EXPECT_EQ(share.left(), milliseconds{0});
}

// A picture the platform decodes whole is sized from its header first: past what its cell needs
// (sixteen times the cell's pixels, at least 4 Mi pixels, at most 16 Mi) it is refused before a
// pixel is decoded. JPEGs shrink on load and keep their road. Lossless WebPs past 4 Mi pixels, and
// lossy ones with an alpha plane, which libwebp holds whole, leave the sheet's own decoder for that
// road; a lossy one without alpha it decodes a few rows at a time, at any size.
TEST(ThumbnailDecoding, APictureDecodedWholeIsSizedFromItsHeaderFirst) {
    const Bytes lossy = lossyWebP(2049, 2048, {10, 200, 30, 255});
    const Bytes translucent = lossyWebP(2049, 2048, {10, 200, 30, 128});
    const struct Row {
        const char* name;
        Bytes bytes;
        int side;
        std::optional<std::pair<int, int>> size;
    } rows[] = {
        {"GIF frame of 6155 x 4096 behind a 24 x 16 screen", gif(24, 16, 6155, 4096), 140, std::nullopt},
        {"the same frame for the largest cell", gif(24, 16, 6155, 4096), 4096, std::nullopt},
        {"GIF drawn within its screen", gif(24, 16, 24, 16), 140, std::pair{24, 16}},
        {"PNG of 4 Mi pixels", solidPNG(2048, 2048, 10, 200, 30), 140, std::pair{140, 140}},
        {"PNG past 4 Mi pixels for a small cell", solidPNG(2049, 2048, 10, 200, 30), 140, std::nullopt},
        {"the same PNG for a cell of 600", solidPNG(2049, 2048, 10, 200, 30), 600, std::pair{600, 600}},
        {"WebP of 4 Mi pixels", solidWebP(2048, 2048, {10, 200, 30, 255}), 140, std::pair{140, 140}},
        {"WebP past 4 Mi pixels for a small cell", solidWebP(2049, 2048, {10, 200, 30, 255}), 140, std::nullopt},
        {"the same WebP for a cell of 600", solidWebP(2049, 2048, {10, 200, 30, 255}), 600, std::pair{600, 600}},
        {"lossy WebP past 4 Mi pixels for a small cell", lossy, 140, std::pair{140, 140}},
        {"lossy WebP with alpha past 4 Mi pixels for a small cell", translucent, 140, std::nullopt},
        {"the same with alpha for a cell of 600", translucent, 600, std::pair{600, 600}},
        {"JPEG past 4096 a side shrinks on load", greenJpeg("4800x2400"), 140, std::pair{140, 70}},
    };
    PlatformImage::ensureStarted();  // the picture library's start is no part of a refusal
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto start = ProcessorTime::thisProcess();
        auto decoded = ThumbnailDecoding::decode(row.bytes, row.side);
        EXPECT_EQ(decoded ? std::optional(std::pair(decoded->width, decoded->height)) : std::nullopt, row.size);
        // Building the frame whole took over 3 s of processor time (the picture library's threads
        // with this one).
        if (!row.size) EXPECT_LT(ProcessorTime::thisProcess() - start, milliseconds{500});
    }
}

// A lossy WebP is handed to libwebp a few kilobytes at a time, and the decode is asked between
// steps whether to go on: one told to stop gives nothing, and takes no more steps.
TEST(ThumbnailDecoding, ALossyWebPIsDecodedInStepsThatCanBeStopped) {
    namespace Codecs = PlatformImage::ThumbnailCodecs;
    const Bytes noise = lossyWebP(1024, 1024, {0, 0, 0, 255}, true);
    const Codecs::WebPLimits limits{.maxPixels = 1};  // no picture held whole
    int asked = 0;
    auto whole = Codecs::decodeWebP(noise, 140, limits, [&] { return ++asked < 0; });
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::pair(whole->width, whole->height), std::pair(140, 140));
    EXPECT_GT(asked, 4);
    int steps = 0;
    EXPECT_FALSE(Codecs::decodeWebP(noise, 140, limits, [&] { return ++steps > 2; }));
    EXPECT_EQ(steps, 3);
}

// What its share cannot hold is left out: a sheet whose time is spent, or a whole decode that its
// header says cannot end within the share; the same bytes with time to spare decode.
TEST(ThumbnailDecoding, AThumbnailPastItsShareIsLeftOut) {
    const Bytes large = solidPNG(2048, 2048, 10, 200, 30);  // 4 Mi pixels: about 200 ms at the pace assumed
    const Bytes webp = solidWebP(40, 20, {10, 200, 30, 255});
    const struct Row {
        const char* name;
        const Bytes& bytes;
        std::optional<milliseconds> sheetTime;
        bool decoded;
    } rows[] = {
        {"no share", large, std::nullopt, true},
        {"time to spare", large, milliseconds{60000}, true},
        {"too little time for a whole decode", large, milliseconds{50}, false},
        {"the sheet's time is spent", webp, milliseconds{0}, false},
        {"own decoder in time", webp, milliseconds{60000}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.sheetTime) {
            EXPECT_EQ(ThumbnailDecoding::decode(row.bytes, 140).has_value(), row.decoded);
            continue;
        }
        ProcessorTime::Budget sheet(*row.sheetTime);
        ProcessorTime::Meter meter(sheet);
        ThumbnailDecoding::Share share(meter, 1);
        EXPECT_EQ(ThumbnailDecoding::decode(row.bytes, 140, &share).has_value(), row.decoded);
    }
    ProcessorTime::Budget spent(milliseconds{0});
    ProcessorTime::Meter meter(spent);
    ThumbnailDecoding::Share share(meter, 1);
    EXPECT_FALSE(ThumbnailDecoding::decodeOwn(webp, 40, &share));
}
