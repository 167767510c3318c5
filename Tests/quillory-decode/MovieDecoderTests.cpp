/*
 * Exercises MovieDecoder's small helpers one at a time: which file names it takes, MPEG-1
 * detection from a file's first bytes, codec names from four-character codes, channel masks, date
 * and zone parsing, and the stereo facts Stereo::multiview reads from a video format's atoms. Each
 * table runs its rows under SCOPED_TRACE so a failure names the row.
 */
#include "Decoding/MovieDecoder.hpp"
#include "Platform/Media/AtomReader.hpp"
#include "Decoding/Stereo.hpp"

#include "TestSupport/FileBytes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include "PropertyAssertions.hpp"

#include <gtest/gtest.h>

namespace {

using PropertyAssertions::same;

// Takes a four-letter literal (five chars with its terminator), so a literal of the wrong length
// does not compile.
constexpr std::uint32_t code(const char (&text)[5]) { return AtomReader::fourCharCode(text); }

TEST(MovieDecoder, HandlesTheContainersOfItsTable) {
    // The extension match ignores case, works under directories and includes .360. It needs a dot:
    // a bare "mp4" is not taken.
    EXPECT_TRUE(MovieDecoder::handles("clip.MP4"));
    EXPECT_TRUE(MovieDecoder::handles("clip.mp4"));
    EXPECT_TRUE(MovieDecoder::handles("/a/b/scene.360"));
    EXPECT_FALSE(MovieDecoder::handles("clip.avi"));
    EXPECT_FALSE(MovieDecoder::handles("mp4"));
}

TEST(MovieDecoder, RecognisesMPEG1ProgramStreamsByTheirPackHeader) {
    TestSupport::TemporaryDirectory folder;
    // Every row starts with the pack start code 00 00 01 BA, and the next byte tells the streams
    // apart. 0x21 has the top bits 0010 of the MPEG-1 pack header, while 0x44 has the 01 of
    // MPEG-2. Four bytes with nothing after the code is not enough to call a stream MPEG-1.
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool mpeg1;
    } rows[] = {
        {"mpeg1.mpg", {0, 0, 1, 0xBA, 0x21, 0}, true},
        {"mpeg2.mpg", {0, 0, 1, 0xBA, 0x44, 0}, false},
        {"short.mpg", {0, 0, 1, 0xBA}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::writeBytes(folder.path() / row.name, row.bytes);
        EXPECT_EQ(MovieDecoder::isMPEG1ProgramStream(folder.path() / row.name), row.mpeg1);
    }
    // A missing file reads as not MPEG-1 rather than as an error.
    EXPECT_FALSE(MovieDecoder::isMPEG1ProgramStream(folder.path() / "missing.mpg"));
    // open refuses an MPEG-1 stream with a message of its own rather than failing as an unreadable
    // file.
    auto opened = MovieDecoder::open(folder.path() / "mpeg1.mpg", std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(MovieDecoder::description(opened.error()), "MPEG-1 video is not supported yet");
}

TEST(MovieDecoder, CodecNames) {
    // Known codes map to family names. An unknown code comes back as its own text with trailing
    // spaces dropped, so "rle " gives "rle".
    EXPECT_EQ(MovieDecoder::videoCodecName(code("hev1")), "HEVC");
    EXPECT_EQ(MovieDecoder::videoCodecName(code("ap4h")), "ProRes");
    EXPECT_EQ(MovieDecoder::videoCodecName(code("xvid")), "xvid");
    EXPECT_EQ(MovieDecoder::videoCodecName(code("rle ")), "rle");
    EXPECT_EQ(MovieDecoder::audioCodecName(code("ec-3")), "E-AC-3");
    EXPECT_EQ(MovieDecoder::audioCodecName(code("lpcm")), "PCM");
    EXPECT_EQ(MovieDecoder::audioCodecName(code("ima4")), "ima4");
}

TEST(MovieDecoder, ChannelMasks) {
    // A bitmap is used only when it names as many speakers as there are channels. 3 sets two bits
    // for two channels and 63 sets six for 5.1. The value 3 with six channels, no bitmap, or a bit
    // beyond the known labels all give no mask.
    struct Row {
        const char* name;
        int channels;
        std::optional<std::uint64_t> bitmap;
        std::optional<std::int64_t> mask;
    } rows[] = {
        {"stereo", 2, 3, 3},
        {"stereo bitmap, six channels", 6, 3, std::nullopt},
        {"5.1", 6, 63, 63},
        {"no layout", 2, std::nullopt, std::nullopt},
        {"a speaker beyond the known labels", 1, std::uint64_t{1} << 20, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Media::AudioTrack track;
        track.channels = row.channels;
        track.channelBitmap = row.bitmap;
        EXPECT_EQ(MovieDecoder::channelMask(track), row.mask);
    }
}

TEST(MovieDecoder, DatesAndZones) {
    // Zone offsets are in seconds, with or without the colon: +0530 is 5 × 3600 + 30 × 60 = 19800
    // and -08:00 is -28800. A minutes field of one digit is refused.
    struct Row {
        const char* text;
        std::optional<std::int64_t> offset;
    } rows[] = {
        {"2023-06-01T12:00:00Z", 0},
        {"2023-06-01T12:00:00+0530", 19800},
        {"2023-06-01T12:00:00-08:00", -28800},
        {"2023-06-01T12:00:00+05:3", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(MovieDecoder::offsetSeconds(row.text), row.offset);
    }
    // 12:00 at -08:00 is 20:00 UTC, 28800 seconds after the 12:00Z value on the next line.
    // Fractional seconds are accepted.
    EXPECT_EQ(MovieDecoder::parseDate("2023-06-01T12:00:00-08:00"), 1685649600);
    EXPECT_EQ(MovieDecoder::parseDate("2023-06-01T12:00:00.000000Z"), 1685620800);
    EXPECT_EQ(MovieDecoder::parseDate("2023-06-01T12:00:00+05:3"), 1685620800) << "a broken zone counts as UTC";
    EXPECT_EQ(MovieDecoder::parseDate("not a date"), std::nullopt);

    // wallClock applies the offset to the UTC instant: 1685649600 − 28800 is 12:00 local. The date
    // is written with colons and the zone as ±HH:MM.
    const MovieDecoder::WallClock clock = MovieDecoder::wallClock(1685649600, -28800);
    EXPECT_EQ(clock.digits, "2023:06:01 12:00:00");
    EXPECT_EQ(clock.offset, "-08:00");
    EXPECT_EQ(MovieDecoder::wallClock(1685649600, 19800).offset, "+05:30");
}

TEST(MovieDecoder, MultiviewStereoFacts) {
    // Each atom payload is four zero bytes followed by one value byte: the views in stri and the
    // hero eye in hero.
    auto format = [](std::uint8_t views, std::optional<std::uint8_t> hero) {
        Media::VideoFormat described;
        described.atoms["stri"] = {{0, 0, 0, 0, views}};
        if (hero) described.atoms["hero"] = {{0, 0, 0, 0, *hero}};
        return described;
    };
    auto both = Stereo::multiview(format(0x03, 2));
    ASSERT_TRUE(both);
    EXPECT_TRUE(same(both->at("Kind"), "multiview"));
    EXPECT_TRUE(same(both->at("ShownEye"), "left"));
    EXPECT_TRUE(same(both->at("BaseEye"), "left"));
    EXPECT_TRUE(same(both->at("Hero"), "right"));
    EXPECT_TRUE(same(both->at("Source"), "MV-HEVC"));
    // Setting 0x08 on top of both views turns the base eye to the right. With no hero atom, no
    // Hero key appears.
    auto reversed = Stereo::multiview(format(0x0B, std::nullopt));
    ASSERT_TRUE(reversed);
    EXPECT_TRUE(same(reversed->at("BaseEye"), "right"));
    EXPECT_FALSE(reversed->contains("Hero"));
    EXPECT_FALSE(Stereo::multiview(format(0x01, 1))) << "a left view alone is not stereo";
    EXPECT_FALSE(Stereo::multiview(Media::VideoFormat{}));
}

}  // namespace
