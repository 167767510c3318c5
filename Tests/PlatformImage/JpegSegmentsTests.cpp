// JPEG scans split across threads: the pixels are those of the one-pass decode for every sampling,
// size, table and scale, the road is taken where the picture allows it, and damaged data answers
// exactly as the one-pass decode does.
#include "Platform/Image/JpegSegments.hpp"

#include "Platform/Image/JpegThumbnail.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace PlatformImage;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Picture settings that encode() hands to libjpeg; the defaults give a 640 x 480 RGB picture with
// 1 x 1 sampling, Huffman tables that are not optimized, and no restart markers.
struct Fixture {
    int width = 640, height = 480;
    int components = 3;
    int h = 1, v = 1;  // the first component's sampling; the others are 1 x 1
    bool optimized = false;
    unsigned restartInterval = 0;
    // Rows of flat levels that jump from one MCU row to the next, so that DC predictors at row
    // starts are large; otherwise a detailed pattern with noise.
    bool bands = false;
};

// Gives a repeatable sample for each pixel and component, so one-pass and split decodes of the
// same fixture can be compared byte for byte.
std::uint8_t sampleAt(const Fixture& fixture, int x, int y, int c) {
    std::uint32_t hash = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                         static_cast<std::uint32_t>(c) * 83492791u;
    // Mixes the coordinate hash so that its top byte varies from pixel to pixel; bits 24 to 26
    // then give a noise value from -3 to 4.
    hash = (hash ^ (hash >> 13)) * 0x5bd1e995u;
    const int noise = static_cast<int>((hash >> 24) & 7) - 3;
    if (fixture.bands) {
        // Levels 128, 200, then 0 and 255 in turn: the jumps between rows take other size
        // categories than the levels themselves, which optimized tables then lack.
        const int row = y / (8 * fixture.v);
        // Band rows are 8 * v pixels tall. For example, with v = 2 the row y = 40 lies in band 2,
        // which is even, so its level is 0, and band 3 is 255.
        const int level = row == 0 ? 128 : row == 1 ? 200 : row % 2 ? 255 : 0;
        return static_cast<std::uint8_t>(std::clamp(level + noise, 0, 255));
    }
    // The value wraps through & 0xFF. For example, x = 10, y = 0, c = 0 gives 30, plus six times
    // the noise.
    const int value = (x * (3 + c) + y * (5 - c) + ((x / 37 + y / 23) % 2) * 90) + noise * 6;
    return static_cast<std::uint8_t>(value & 0xFF);
}

// Compresses the fixture into memory with libjpeg and returns the bytes, copied out of the buffer
// that jpeg_mem_dest filled.
Bytes encode(const Fixture& fixture, int quality = 90) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(fixture.width);
    info.image_height = static_cast<JDIMENSION>(fixture.height);
    info.input_components = fixture.components;
    info.in_color_space = fixture.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults resets quality, tables and sampling, so every setting below must come
    // after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.optimize_coding = fixture.optimized ? TRUE : FALSE;
    info.restart_interval = fixture.restartInterval;
    info.comp_info[0].h_samp_factor = fixture.h;
    info.comp_info[0].v_samp_factor = fixture.v;
    // Only the first component takes the fixture's sampling; the others are forced to 1 x 1, so h
    // = v = 2 gives 4:2:0.
    for (int c = 1; c < info.num_components; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(fixture.width) * fixture.components);
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < fixture.width; ++x)
            for (int c = 0; c < fixture.components; ++c)
                row[static_cast<std::size_t>(x) * fixture.components + c] = sampleAt(fixture, x, y, c);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&info);
    // The output buffer belongs to this function once compression ends, so it is released here
    // after the copy.
    std::free(out);
    return bytes;
}

// A decode's result and its pixel bytes; decoded is empty when the decode fails.
struct Outcome {
    std::optional<JpegThumbnail::Decoded> decoded;
    Bytes pixels;
};

// The pixel vector is cut to width * height * channels, so that comparisons cover just the decoded
// picture.
Outcome decode(const Bytes& bytes, int target, JpegThumbnail::Road road) {
    const JpegThumbnail::ReadAt read(std::span<const std::uint8_t>{bytes});
    Outcome outcome;
    outcome.decoded = JpegThumbnail::decode(read, bytes.size(), target, outcome.pixels, road);
    if (outcome.decoded)
        outcome.pixels.resize(static_cast<std::size_t>(outcome.decoded->width) * outcome.decoded->height *
                              outcome.decoded->format.channels());
    return outcome;
}

// The split road answers exactly as the one-pass road; whether it was taken.
bool splitMatchesOnePass(const Bytes& bytes, int target) {
    // Both roads decode the same bytes to the same target, so any difference comes from the road
    // alone.
    const Outcome onePass = decode(bytes, target, JpegThumbnail::Road::onePass);
    const Outcome split = decode(bytes, target, JpegThumbnail::Road::split);
    EXPECT_EQ(onePass.decoded.has_value(), split.decoded.has_value());
    // A failure on either side returns false, which counts as "not split". The has_value check
    // above already flags a mismatch.
    if (!onePass.decoded || !split.decoded) return false;
    // The one-pass road must never report that it split.
    EXPECT_FALSE(onePass.decoded->split);
    EXPECT_EQ(onePass.decoded->width, split.decoded->width);
    EXPECT_EQ(onePass.decoded->height, split.decoded->height);
    EXPECT_EQ(onePass.decoded->format.channels(), split.decoded->format.channels());
    EXPECT_EQ(onePass.decoded->truncated, split.decoded->truncated);
    EXPECT_EQ(onePass.decoded->icc, split.decoded->icc);
    EXPECT_TRUE(onePass.pixels == split.pixels) << "pixels differ";
    return split.decoded->split;
}

// The size categories the data's DC tables hold.
std::set<int> dcCategories(const Bytes& bytes) {
    std::set<int> categories;
    for (std::size_t at = 2; at + 4 < bytes.size();) {
        if (bytes[at] != 0xFF) break;
        const int marker = bytes[at + 1];
        // The segment length counts its own two bytes, so the next marker is at at + 2 + length.
        const std::size_t length = (bytes[at + 2] << 8) | bytes[at + 3];
        if (marker == 0xDA) break;
        if (marker == 0xC4) {
            // Each table in a DHT segment has a class/id byte, 16 code counts and then the
            // symbols. For example, counts that sum to 12 put the next table at p + 29.
            for (std::size_t p = at + 4; p + 17 <= at + 2 + length;) {
                const bool dc = (bytes[p] >> 4) == 0;
                std::size_t count = 0;
                for (int i = 1; i <= 16; ++i) count += bytes[p + i];
                for (std::size_t i = 0; dc && i < count; ++i) categories.insert(bytes[p + 17 + i]);
                p += 17 + count;
            }
        }
        at += 2 + length;
    }
    return categories;
}

// Each row encodes its fixture and checks both that the split road gives the one-pass pixels and
// that it is taken exactly where the row says.
TEST(JpegSegments, SplitDecodeGivesTheOnePassPixels) {
    struct Row {
        const char* name;
        Fixture fixture;
        int target;  // the long side asked, which picks libjpeg's scale
        bool split;  // whether the picture allows the split road
    };
    const Row rows[] = {
        {"4:4:4 at 1/8", {}, 80, true},
        {"4:4:4 at full size", {}, 640, true},
        {"4:2:0 at 1/2", {.h = 2, .v = 2}, 320, true},
        {"4:2:0 at 1/4", {.h = 2, .v = 2}, 160, true},
        {"4:2:0 at 1/8", {.h = 2, .v = 2}, 80, true},
        // Fancy upsampling of 4:2:0 and 4:4:0 reads the rows around each row.
        {"4:2:0 at full size falls back", {.h = 2, .v = 2}, 640, false},
        {"4:4:0 at 1/2 falls back", {.h = 1, .v = 2}, 320, false},
        {"4:2:2 at full size", {.h = 2, .v = 1}, 640, true},
        {"4:2:2 at 1/4", {.h = 2, .v = 1}, 160, true},
        {"grayscale at 1/8", {.components = 1}, 80, true},
        {"grayscale at full size", {.components = 1}, 640, true},
        {"odd size 4:2:0, last run short", {.width = 333, .height = 211, .h = 2, .v = 2}, 167, true},
        {"odd size 4:4:4 at 1/8", {.width = 1001, .height = 77}, 126, true},
        {"one MCU row", {.width = 200, .height = 8}, 25, true},
        {"optimized tables", {.optimized = true}, 80, true},
        {"optimized tables, large DC jumps between rows", {.height = 400, .optimized = true, .bands = true}, 80, true},
        {"optimized 4:2:0, large DC jumps", {.height = 400, .h = 2, .v = 2, .optimized = true, .bands = true}, 160, true},
        // With restart intervals, runs start at rows that start an interval.
        {"restart every MCU", {.restartInterval = 1}, 80, true},
        {"restart every 7 MCUs", {.h = 2, .v = 2, .restartInterval = 7}, 160, true},
        {"restart every row", {.restartInterval = 80}, 80, true},
        {"restart every 1000 MCUs, odd size", {.width = 333, .height = 479, .restartInterval = 1000}, 42, true},
        {"restart every 3 MCUs, grayscale", {.components = 1, .restartInterval = 3}, 640, true},
        {"restart interval longer than the scan", {.restartInterval = 60000}, 80, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = encode(row.fixture);
        // splitMatchesOnePass records a pixel or metadata mismatch as a test failure on its own;
        // this line checks only whether the split road was taken.
        EXPECT_EQ(splitMatchesOnePass(bytes, row.target), row.split);
    }
}

TEST(JpegSegments, ReCodedPredictorsMayNeedSizesTheTablesLack) {
    // The fixture of the row above: its optimized DC table lacks the size of the levels at the
    // starts of rows, which the split road must add to the table it hands libjpeg.
    const Bytes bytes = encode({.height = 400, .optimized = true, .bands = true});
    const std::set<int> categories = dcCategories(bytes);
    EXPECT_FALSE(categories.empty());
    // The test expects no category 9 in the data's DC tables; the split decode must still match
    // the one-pass pixels, as the next line checks.
    EXPECT_EQ(categories.count(9), 0u);
    EXPECT_TRUE(splitMatchesOnePass(bytes, 80));
}

TEST(JpegSegments, SmallScansTakeTheOnePassRoadUnlessAsked) {
    const Bytes bytes = encode({});
    // The automatic road is tested only on a file below the split threshold, where it must pick
    // one-pass.
    ASSERT_LT(bytes.size(), JpegSegments::minScanBytes);
    const Outcome automatic = decode(bytes, 80, JpegThumbnail::Road::automatic);
    ASSERT_TRUE(automatic.decoded);
    EXPECT_FALSE(automatic.decoded->split);
}

TEST(JpegSegments, DamagedDataAnswersAsTheOnePassDecode) {
    const Fixture fixtures[] = {{}, {.restartInterval = 10}};
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.restartInterval ? "with restart intervals" : "without restart intervals");
        const Bytes good = encode(fixture);
        // The entropy-coded data starts after the start-of-scan segment.
        std::size_t scan = 0;
        // Finds the first SOS marker; the entropy-coded data begins after that segment's length
        // field and header.
        for (std::size_t at = 0; at + 1 < good.size(); ++at)
            if (good[at] == 0xFF && good[at + 1] == 0xDA) {
                scan = at + 2 + ((good[at + 2] << 8) | good[at + 3]);
                break;
            }
        ASSERT_GT(scan, 0u);
        // A position halfway through the entropy-coded data, where each kind of damage is placed.
        const std::size_t middle = scan + (good.size() - scan) / 2;
        struct Row {
            const char* name;
            Bytes bytes;
            bool splitPossible;  // whether the damage may still leave a clean code stream
        };
        auto with = [&](auto change) {
            Bytes bytes = good;
            change(bytes);
            return bytes;
        };
        const auto cut = [&](std::size_t size) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)); };
        const auto secondScan = [&](Bytes& b) {
            // In a three-component scan, scan - 14 is the SOS marker (2 marker bytes plus a
            // 12-byte header). The scan is copied up to, but not including, EOI and is inserted
            // just before EOI.
            b.insert(b.end() - 2, good.begin() + static_cast<std::ptrdiff_t>(scan) - 14, good.end() - 2);
        };
        const auto outOfTurn = [&](Bytes& b) {
            // Changes the first RST3 into RST5. Without restart intervals there is no RST marker,
            // so the file is unchanged and split stays possible.
            for (std::size_t at = scan; at + 1 < b.size(); ++at)
                if (b[at] == 0xFF && b[at + 1] == 0xD3) {
                    b[at + 1] = 0xD5;
                    break;
                }
        };
        // splitPossible false means the split road must refuse. True allows either road, as long
        // as the answer matches the one-pass answer.
        const Row rows[] = {
            {"cut in the middle of the scan", cut(middle), false},
            {"cut just after the start of scan", cut(scan), false},
            {"no end-of-image marker", cut(good.size() - 2), false},
            {"a restart marker in the scan", with([&](Bytes& b) { b[middle] = 0xFF, b[middle + 1] = 0xD3; }), false},
            {"another marker in the scan", with([&](Bytes& b) { b[middle] = 0xFF, b[middle + 1] = 0xC4; }), false},
            {"bytes between the scan and its end", with([](Bytes& b) { b.insert(b.end() - 2, {1, 2, 3}); }), false},
            {"a second scan", with(secondScan), false},
            {"restart markers out of turn", with(outOfTurn), fixture.restartInterval == 0},
            {"flipped bits", with([&](Bytes& b) { b[middle] ^= 0x24, b[middle + 900] ^= 0x81; }), true},
            {"zeroed run", with([&](Bytes& b) { std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(middle), 64, 0); }), true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const bool split = splitMatchesOnePass(row.bytes, 80);
            // Every row must match the one-pass decode. Only rows whose damage rules out a clean
            // code stream must also report that the split road was not taken.
            if (!row.splitPossible) {
                EXPECT_FALSE(split);
            }
        }
    }
}

}  // namespace
