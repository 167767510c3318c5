// QuickTime image data routed by codec: patched or kept for the picture layer, cut, damaged or
// oversized data answered without reading outside it, raw data drawn at its depth.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/Animation.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"
#include "CatalogPreview/QuickDraw/QuickTimeCodecs.hpp"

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
    EXPECT_EQ(raw.idsc->dataStatus.decodedMetaData->pixelSize, 16);
    EXPECT_EQ(*raw.idsc->data, hundred);
    Bytes twenty(20);
    for (int i = 0; i < 20; ++i) twenty[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    auto mjp2 = route("mjp2", 4, 4, 24, twenty);
    EXPECT_EQ(*mjp2.idsc->data, Bytes(twenty.begin() + 8, twenty.end()));
    for (const char* code : {"jpeg", "RAW ", "RPZA"}) {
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
        int clutId = -1;
    };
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
        const bool video = sample.width == 720 || sample.width == 176;
        // What drawing relies on: a decoded image as large as its description says, its rows all
        // there; planes that hold what their size asks. Or else the codec's error.
        using Size = std::pair<std::int64_t, std::int64_t>;
        const Size declared{sample.width, sample.height};
        auto expectDrawable = [&](const Routed& routed) {
            if (routed.error) {
                EXPECT_FALSE(routed.error->empty());
                return;
            }
            ASSERT_TRUE(routed.idsc && routed.idsc->data);
            if (const auto& picture = routed.idsc->dataStatus.yuv420) {
                EXPECT_TRUE(picture->hasWholePlanes());
                if (!video) EXPECT_EQ(Size(picture->width, picture->height), declared);
            } else {
                ASSERT_TRUE(routed.idsc->dataStatus.decodedMetaData);
                const auto& meta = *routed.idsc->dataStatus.decodedMetaData;
                EXPECT_EQ(Size(meta.dimensions.dh.rounded(), meta.dimensions.dv.rounded()), declared);
                EXPECT_GE(routed.idsc->data->size(), static_cast<std::size_t>(meta.rowBytes * sample.height));
            }
        };
        for (std::size_t length = 0; length < sample.data.size(); length += 1 + length / 16) {
            Bytes cut(sample.data.begin(), sample.data.begin() + static_cast<std::ptrdiff_t>(length));
            expectDrawable(route(sample.codec, sample.width, sample.height, sample.depth, cut, sample.clutId));
        }
        for (int round = 0; round < 200; ++round) {
            Bytes damaged = sample.data;
            for (int i = 0; i < 3; ++i) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
            expectDrawable(route(sample.codec, sample.width, sample.height, sample.depth, damaged, sample.clutId));
        }
        auto huge = route(sample.codec, 8000, 8000, sample.depth, sample.data, sample.clutId);
        if (sample.width == 720 || sample.width == 176) {
            // Video frames are as large as their own data says, whatever the picture states.
            ASSERT_EQ(huge.error, std::nullopt);
            EXPECT_LE(huge.idsc->data->size(), std::size_t{3 << 20});
        } else {
            ASSERT_TRUE(huge.error.has_value());
        }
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

// A picture drawn pixel for pixel: red, green and blue of every pixel, rows top first.
Bytes drawnRGB(const Bytes& picture, std::vector<std::string>* failures = nullptr) {
    Parsed parsed = parsePicture(picture);
    EXPECT_EQ(parsed.stop, std::nullopt) << *parsed.stop;
    auto context = QuickdrawCGRenderer::makeContext(parsed.picture, 1);
    if (!context) return {};
    QuickdrawCGRenderer renderer(context.get());
    EXPECT_TRUE(renderer.execute(parsed.picture, 1).ok());
    if (failures) *failures = renderer.failures();
    const auto bitmap = context->bitmap();
    Bytes rgb;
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
        Bytes data(static_cast<std::size_t>(row.rowBytes * row.height));
        for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
        const auto table = QDColorTable::forClutId(row.clutId >= 0 ? row.clutId : row.depth);
        Bytes expected;
        for (int y = 0; y < row.height; ++y) {
            const std::uint8_t* line = data.data() + static_cast<std::ptrdiff_t>(y * row.rowBytes);
            for (int x = 0; x < row.width; ++x) {
                if (row.depth == 24) {
                    expected.insert(expected.end(), line + x * 3, line + x * 3 + 3);
                } else if (row.depth == 16) {
                    const unsigned v = static_cast<unsigned>(line[x * 2] << 8 | line[x * 2 + 1]);
                    for (unsigned field : {v >> 10 & 31, v >> 5 & 31, v & 31})
                        expected.push_back(static_cast<std::uint8_t>(field << 3 | field >> 2));
                } else if (row.depth == 32) {
                    expected.insert(expected.end(), line + x * 4 + 1, line + x * 4 + 4);
                } else {
                    const int bit = x * row.depth;
                    const unsigned index = (line[bit / 8] >> (8 - row.depth - bit % 8)) & ((1u << row.depth) - 1);
                    const RGBColor& entry = table->clut.at(index);
                    for (std::uint16_t c : {entry.red(), entry.green(), entry.blue()}) expected.push_back(static_cast<std::uint8_t>(c >> 8));
                }
            }
        }
        if (row.depth == 32)
            for (std::size_t at = 0; at < data.size(); at += 4) data[at] = 255;  // opaque
        std::vector<std::string> failures;
        const Bytes drawn = drawnRGB(pictureWith("raw ", row.width, row.height, row.depth, data, row.clutId, true), &failures);
        EXPECT_TRUE(failures.empty()) << failures.front();
        EXPECT_EQ(drawn, expected);
    }
    // Data shorter than its rows draws nothing and says so.
    std::vector<std::string> failures;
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
    for (std::size_t at = 0; at + 3 < peer->pixels.size(); at += 4)
        expected.insert(expected.end(), peer->pixels.begin() + static_cast<std::ptrdiff_t>(at + 1),
                        peer->pixels.begin() + static_cast<std::ptrdiff_t>(at + 4));
    std::vector<std::string> failures;
    EXPECT_EQ(drawnRGB(pictureWith("rle ", width, height, 32, data, 8, true), &failures), expected);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
