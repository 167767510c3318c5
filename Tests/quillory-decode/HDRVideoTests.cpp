/*
 * Tests HDRVideo. HDRVideo::facts reads a video format's transfer, primaries, Dolby Vision
 * configuration atoms and light-level boxes, and from them gives a drawing mode and a property
 * map. hevcLightLevels scans length-prefixed HEVC units for light levels. playerCurve turns a
 * mastering peak into tone-curve parameters, and toneMapped brings PQ and HLG frames down to 8
 * bits. The Dolby Vision tests check piecewise reshaping and that composing a frame through
 * identity metadata matches tone-mapping the same light sent as PQ. Small helpers build the byte
 * buffers and frames inline.
 */
#include "Decoding/HDRVideo.hpp"

#include "PropertyAssertions.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Bytes = std::vector<std::uint8_t>;

using PropertyAssertions::same;

using Media::Primaries;
using Media::Transfer;

// Builds a zeroed record with the profile shifted left by one in byte 2 and the compatibility
// shifted left by four in byte 4; profile 8 gives byte 2 = 16. A size of 4 or less leaves byte 4
// out, which makes the record too short.
Bytes dolbyVision(std::uint8_t profile, std::uint8_t compatibility, std::size_t size = 24) {
    Bytes bytes(size, 0);
    bytes[2] = static_cast<std::uint8_t>(profile << 1);
    if (size > 4) bytes[4] = static_cast<std::uint8_t>(compatibility << 4);
    return bytes;
}

TEST(HDRVideo, FactsOfFormats) {
    Media::VideoFormat sdr;
    sdr.primaries = Primaries::bt709;
    Media::VideoFormat hlg;
    hlg.transfer = Transfer::hlg;
    hlg.primaries = Primaries::bt2020;
    Media::VideoFormat profile5;  // no compatible base layer, whatever its transfer
    profile5.transfer = Transfer::pq;
    profile5.atoms["dvcC"] = {dolbyVision(5, 0)};
    Media::VideoFormat profile8;
    profile8.transfer = Transfer::pq;
    profile8.atoms["dvcC"] = {dolbyVision(8, 1)};
    Media::VideoFormat profile8NoTransfer;
    profile8NoTransfer.primaries = Primaries::bt2020;
    profile8NoTransfer.atoms["dvcC"] = {dolbyVision(8, 1, 4)};  // too short: the next one counts
    profile8NoTransfer.atoms["dvvC"] = {dolbyVision(8, 1)};
    Media::VideoFormat zeroLevels;
    zeroLevels.transfer = Transfer::pq;
    // All-zero light-level boxes add no MasteringPeak or MaxCLL property; the row for this format
    // expects only the Transfer.
    zeroLevels.masteringDisplay = Bytes(24, 0);
    zeroLevels.contentLightLevel = Bytes(4, 0);
    Media::VideoFormat levels = zeroLevels;
    (*levels.masteringDisplay)[16] = 0x00, (*levels.masteringDisplay)[17] = 0x5B, (*levels.masteringDisplay)[18] = 0x8D,
    (*levels.masteringDisplay)[19] = 0x81;  // 6000001 units: 600.0001 cd/m²
    (*levels.contentLightLevel)[0] = 0x03, (*levels.contentLightLevel)[1] = 0xE8;
    // A 23-byte zeroed hvcC makes carriesHvcC true and gives the length size checked at the end.
    levels.atoms["hvcC"] = {Bytes(23, 0)};

    struct Row {
        const char* name;
        Media::VideoFormat format;
        HDRVideo::Drawing drawing;
        PropertyMap properties;
    } rows[] = {
        {"SDR", sdr, HDRVideo::Drawing::plain, {}},
        {"HLG", hlg, HDRVideo::Drawing::extendedRange, {{"Transfer", "HLG"}, {"Primaries", "BT.2020"}}},
        {"profile 5", profile5, HDRVideo::Drawing::composited,
         {{"Transfer", "PQ"}, {"DolbyVisionProfile", 5}, {"DolbyVisionCompatibility", 0}}},
        {"profile 8.1", profile8, HDRVideo::Drawing::extendedRange,
         {{"Transfer", "PQ"}, {"DolbyVisionProfile", 8}, {"DolbyVisionCompatibility", 1}}},
        {"profile 8 without transfer", profile8NoTransfer, HDRVideo::Drawing::plain,
         {{"Primaries", "BT.2020"}, {"DolbyVisionProfile", 8}, {"DolbyVisionCompatibility", 1}}},
        {"zero light levels", zeroLevels, HDRVideo::Drawing::extendedRange, {{"Transfer", "PQ"}}},
        {"light levels", levels, HDRVideo::Drawing::extendedRange,
         {{"Transfer", "PQ"}, {"MasteringPeak", 600.0001}, {"MaxCLL", 1000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HDRVideo::Facts facts = HDRVideo::facts(row.format);
        EXPECT_EQ(facts.drawing(), row.drawing);
        const PropertyMap properties = facts.properties();
        // Comparing sizes first makes any extra property fail, not just a missing or wrong one.
        ASSERT_EQ(properties.size(), row.properties.size());
        for (const auto& [key, value] : row.properties) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(properties.contains(key));
            EXPECT_TRUE(same(properties.at(key), value));
        }
        // No row's format gives nativeCodec.
        EXPECT_FALSE(facts.nativeCodec);
    }
    EXPECT_TRUE(HDRVideo::facts(levels).carriesHvcC);
    EXPECT_EQ(HDRVideo::nalLengthSize(levels), 1u) << "lengthSizeMinusOne 0 reads as 1";
    // With no hvcC atom there is no NAL length size.
    EXPECT_EQ(HDRVideo::nalLengthSize(hlg), std::nullopt);
}

// One NAL unit with a 4-byte length.
Bytes unit(const Bytes& body) {
    // The top two length bytes are zero, so bodies stay under 65536 bytes.
    Bytes bytes = {0, 0, std::uint8_t(body.size() >> 8), std::uint8_t(body.size())};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

TEST(HDRVideo, LightLevelsOfPrefixSEIMessages) {
    const Bytes both = {0x4E, 0x01,                                                 // prefix SEI
                        137, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x98, 0x96, 0x80, 0, 0, 0, 1,
                        144, 4, 0x03, 0xE8, 0x01, 0x90,
                        0x80};
    // A second unit: a MaxCLL of 0, then a mastering peak of 500 whose bytes need escapes.
    Bytes other = {0x4E, 0x01, 144, 4, 0x00, 0x00, 0x03, 0x00, 0x00, 137, 24};
    // Fourteen zero bytes stand before the escaped peak bytes in this second message.
    other.insert(other.end(), 14, 0);
    other.insert(other.end(), {0x03, 0x00, 0x00, 0x03, 0x00, 0x4C, 0x4B, 0x40, 0, 0, 0, 1, 0x80});
    Bytes sample = unit(both);
    const Bytes second = unit(other);
    sample.insert(sample.end(), second.begin(), second.end());
    // A length size of 4 matches the prefix that unit() writes.
    HDRVideo::LightLevels levels = HDRVideo::hevcLightLevels(sample, 4);
    EXPECT_EQ(levels.maxCLL, 1000) << "a level of 0 replaces nothing";
    EXPECT_EQ(levels.masteringPeak, 500.0) << "the later peak wins, read past its escapes";

    const Bytes later = {0x4E, 0x01, 144, 4, 0x02, 0x58, 0x00, 0x00, 0x80};
    sample = unit(both);
    const Bytes third = unit(later);
    sample.insert(sample.end(), third.begin(), third.end());
    EXPECT_EQ(HDRVideo::hevcLightLevels(sample, 4).maxCLL, 600) << "a later non-zero level replaces an earlier one";

    // A unit of declared length 0 is followed by bytes that belong to no unit, so no level is
    // read.
    EXPECT_EQ(HDRVideo::hevcLightLevels(Bytes{0, 0, 0, 0, 0x4E, 0x01}, 4).maxCLL, std::nullopt);
    // A length size of 0 reads no units at all.
    EXPECT_EQ(HDRVideo::hevcLightLevels(unit(both), 0).maxCLL, std::nullopt);
    Bytes cut = unit(both);
    // Dropping 5 bytes leaves the declared length reaching past the end of the sample.
    cut.resize(cut.size() - 5);
    EXPECT_EQ(HDRVideo::hevcLightLevels(cut, 4).maxCLL, std::nullopt) << "a unit past the sample's end is not read";
}

TEST(HDRVideo, PlayerCurves) {
    // The weight for a peak of 600 on a log scale running from 400 to 1000: ln(600 / 400) /
    // ln(1000 / 400).
    const double t600 = std::log(1.5) / std::log(2.5);
    struct Row {
        const char* name;
        std::optional<double> peak;
        HDRVideo::Curve curve;
    } rows[] = {
        {"none", std::nullopt, {406, 170, 1300}},
        {"not a number", std::nan(""), {406, 170, 1300}},
        {"1000", 1000, {406, 170, 1300}},
        {"4000", 4000, {406, 170, 5200}},
        {"20000", 20000, {406, 170, 13000}},
        {"600", 600, {307, 170 * t600 + 270 * (1 - t600), 1300 * t600 + 588 * (1 - t600)}},
        {"50 counts as 100", 50, {183.25, 45, 98}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const HDRVideo::Curve curve = HDRVideo::playerCurve(row.peak);
        EXPECT_NEAR(curve.sdrWhite, row.curve.sdrWhite, 1e-9);
        EXPECT_NEAR(curve.knee, row.curve.knee, 1e-9);
        EXPECT_NEAR(curve.sourcePeak, row.curve.sourcePeak, 1e-9);
    }
    // Equal curves must hand back equal tables, as the message says.
    EXPECT_EQ(HDRVideo::tables(HDRVideo::playerCurve(std::nullopt)), HDRVideo::tables({406, 170, 1300}))
        << "a curve seen before reuses its tables";
}

// A frame of one 16-bit signal value in every channel.
Media::Frame flatFrame(std::uint16_t signal, Media::Signal kind) {
    // A 2 x 2 frame of three 16-bit channels: 12 bytes per row and 48 bytes in all, passed as the
    // row stride of 12.
    PlatformImage::PixelFormat format;
    format.sample = PlatformImage::Sample::uint16;
    std::vector<std::uint8_t> pixels(4 * 2 * 6);
    auto* samples = reinterpret_cast<std::uint16_t*>(pixels.data());
    // Fills 4 * 3 samples: 2 rows of 2 pixels with 3 channels each.
    for (int i = 0; i < 4 * 3; ++i) samples[i] = signal;
    return {PlatformImage::Picture::make(2, 2, format, 12, std::move(pixels)).value(), 0, kind};
}

TEST(HDRVideo, ToneMapping) {
    // Returns the first byte of row 0 of the mapped frame, or -1 when mapping fails.
    auto byteOf = [](const Media::Frame& frame, std::optional<double> peak = std::nullopt) {
        auto mapped = HDRVideo::toneMapped(frame, peak);
        EXPECT_TRUE(mapped);
        return mapped ? int(mapped->row(0)[0]) : -1;
    };
    EXPECT_EQ(byteOf(flatFrame(0, Media::Signal::pq)), 0) << "black stays black";
    EXPECT_EQ(byteOf(flatFrame(65535, Media::Signal::pq)), 255) << "at the source peak, neutral is white";
    // A neutral 100 cd/m² lies below the knee: linear 100 / 406 before the sRGB curve.
    const double signal100 = 0.5080784;  // PQ of 100 cd/m²
    // 100 / 406 = 0.246, which the sRGB curve maps to about 0.534, so roughly 136 out of 255. The
    // test allows 2 either way.
    const int expected = int(std::lround((1.055 * std::pow(100.0 / 406, 1 / 2.4) - 0.055) * 255));
    EXPECT_NEAR(byteOf(flatFrame(std::uint16_t(std::lround(signal100 * 65535)), Media::Signal::pq)), expected, 2);
    // A mid-high HLG signal must come out well above dark.
    EXPECT_GT(byteOf(flatFrame(40000, Media::Signal::hlg)), 100);
    EXPECT_FALSE(HDRVideo::toneMapped(flatFrame(40000, Media::Signal::standard), std::nullopt))
        << "a standard frame is not tone-mapped";
}

}  // namespace

namespace {

// One piece over pivots 0 to 1 with linear coefficient 1, so each component passes through
// unchanged.
Media::DolbyVisionMetadata::Curve identityCurve() {
    Media::DolbyVisionMetadata::Curve curve;
    curve.pivots = {0, 1};
    Media::DolbyVisionMetadata::Piece piece;
    piece.polynomial[1] = 1;
    curve.pieces = {piece};
    return curve;
}

TEST(HDRVideo, DolbyVisionReshaping) {
    const double pixel[3] = {0.5, 0.25, 0.75};
    // Two polynomial pieces split at 0.4: a constant below, a square above.
    Media::DolbyVisionMetadata::Curve curve;
    curve.pivots = {0, 0.4, 1};
    Media::DolbyVisionMetadata::Piece low, high;
    low.polynomial[0] = 0.1;
    high.order = 2;
    high.polynomial[2] = 1;
    curve.pieces = {low, high};
    // 0.2 lies below the pivot 0.4 and takes the constant 0.1; 0.5 falls in the upper piece and
    // gives 0.5 squared = 0.25.
    EXPECT_DOUBLE_EQ(HDRVideo::reshaped(curve, 0.2, pixel), 0.1);
    EXPECT_DOUBLE_EQ(HDRVideo::reshaped(curve, 0.5, pixel), 0.25);
    // A second-order multivariate piece reads all three components.
    Media::DolbyVisionMetadata::Curve mmr;
    mmr.pivots = {0, 1};
    Media::DolbyVisionMetadata::Piece piece;
    piece.mmr = true;
    piece.order = 2;
    piece.constant = 0.05;
    piece.mmrCoefficients[0][1] = 1;    // s1
    piece.mmrCoefficients[1][6] = 2;    // (s0 s1 s2)^2
    mmr.pieces = {piece};
    const double product = 0.5 * 0.25 * 0.75;
    // The product 0.5 * 0.25 * 0.75 is 0.0703125, so the expected value is 0.05 + 0.25 + 2 *
    // 0.0703125².
    EXPECT_NEAR(HDRVideo::reshaped(mmr, 0.25, pixel), 0.05 + 0.25 + 2 * product * product, 1e-12);
    Media::DolbyVisionMetadata::Piece steep;
    steep.polynomial[1] = 10;
    // 10 * 0.5 = 5, which is held to 1.
    EXPECT_EQ(HDRVideo::reshaped({{0, 1}, {steep}}, 0.5, pixel), 1) << "results are kept within 0 to 1";
}

TEST(HDRVideo, DolbyVisionCompositionMatchesAPQFrameOfTheSameLight) {
    // With identity reshaping and matrices the stored components are PQ-coded BT.2020 light.
    Media::DolbyVisionMetadata metadata;
    for (auto& curve : metadata.curves) curve = identityCurve();
    // Sets indices 0, 4 and 8 to 1, the diagonal of a row-major 3 x 3 matrix, so both matrices act
    // as identities.
    for (int i = 0; i < 3; ++i) metadata.yccToRGB[i * 4] = metadata.rgbToLMS[i * 4] = 1;
    PlatformImage::PixelFormat format;
    format.sample = PlatformImage::Sample::uint16;
    std::vector<std::uint8_t> pixels(2 * 6);
    auto* samples = reinterpret_cast<std::uint16_t*>(pixels.data());
    const std::uint16_t values[6] = {30000, 20000, 10000, 0, 45000, 52000};
    std::copy(std::begin(values), std::end(values), samples);
    // One row of two pixels with three 16-bit channels each, 12 bytes per row.
    const auto picture = PlatformImage::Picture::make(2, 1, format, 12, pixels).value();

    auto composed = HDRVideo::composited(Media::Frame{picture, 0, Media::Signal::dolbyVision, metadata});
    auto direct = HDRVideo::toneMapped(Media::Frame{picture, 0, Media::Signal::pq, std::nullopt}, std::nullopt);
    ASSERT_TRUE(composed && direct);
    // Every output byte of the composed frame must be within 1 of the direct PQ mapping.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(composed->row(0)[i], direct->row(0)[i], 1) << i;

    Media::DolbyVisionMetadata singular = metadata;
    // A zero on the diagonal makes rgbToLMS singular, and composition then returns nothing.
    singular.rgbToLMS[0] = 0;
    EXPECT_FALSE(HDRVideo::composited(Media::Frame{picture, 0, Media::Signal::dolbyVision, singular}));
    EXPECT_FALSE(HDRVideo::composited(Media::Frame{picture, 0, Media::Signal::dolbyVision, std::nullopt}))
        << "a frame without its reshaping unit is never shown as its base layer";
}

}  // namespace
