// QuickTake 100 streams decode to what their encoder aimed at; sizes and streams are checked.
#include "CodecTesting.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"
#include "CatalogPreview/QuickDraw/QuickTake.hpp"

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

TEST(QuickTakeCodec, DecodesItsEncodersStreams) {
    const int width = 64, height = 48;
    // A smooth sky over a darker ground, with a bright block: flat, sloped and sharp places alike.
    auto scene = [](int r, int c) {
        if (r > 16 && r < 28 && c > 20 && c < 36) return 235;
        return r < 30 ? 140 + r * 2 + (c % 2) * 20 : 60 + (c * 3 + r) % 40;
    };
    const QuickTakeStream stream = quickTakeEncode(scene, width, height);
    EXPECT_EQ(stream.data.size(), 12u + 64u * 48u * 3u / 8u);
    auto mosaic = quickTake100Decode(stream.data, width, height);
    ASSERT_TRUE(mosaic.ok()) << mosaic.error().description();
    std::vector<int> samples;
    double error = 0;
    for (std::size_t i = 0; i < mosaic.value().size(); ++i) {
        samples.push_back(static_cast<int>(std::lround(mosaic.value()[i] * 255.0f)));
        error += std::abs(samples.back() - scene(static_cast<int>(i) / width, static_cast<int>(i) % width));
    }
    EXPECT_EQ(samples, stream.expected);
    EXPECT_LT(error / static_cast<double>(samples.size()), 12.0);  // the encoder is a fair one

    // In a picture: the compressed bytes stay, the status carries the planar picture.
    auto routed = route("qktk", width, height, 24, stream.data);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    ASSERT_EQ(routed.idsc->dataStatus.kind, QuickTimePictureDataStatus::Kind::yuv420);
    EXPECT_EQ(*routed.idsc->data, stream.data);
    const YUV420Image& picture = *routed.idsc->dataStatus.yuv420;
    EXPECT_EQ(picture.description(), "YUV420Image, w: 64, h: 48");
    EXPECT_EQ(picture.yPlane.size(), 64u * 48u);
    EXPECT_EQ(picture.uPlane.size(), 32u * 24u);
    EXPECT_EQ(picture.vPlane.size(), 32u * 24u);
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
    const std::uint8_t* sky = &bitmap.pixels[(5 * static_cast<std::size_t>(bitmap.width) + 5) * 4];
    const std::uint8_t* bright = &bitmap.pixels[(18 * static_cast<std::size_t>(bitmap.width) + 25) * 4];
    EXPECT_GT(bright[0], 230);
    EXPECT_GT(bright[1], 230);
    EXPECT_GT(bright[2], 230);
    EXPECT_LT(sky[1], 220);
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
    EXPECT_FALSE(yuv420Pixels(empty.value()).has_value());

    // The first codes 8 and 8 (steps of +2): the first cell is (128 + 2 × 128 + 128) ÷ 4 + 2, and the
    // next is predicted from the copies of it above the picture.
    Bytes codes(12 + 6, 0);
    codes[12] = 0x88;
    auto mosaic = quickTake100Decode(codes, 4, 4);
    ASSERT_TRUE(mosaic.ok());
    EXPECT_EQ(std::lround(mosaic.value()[0] * 255.0f), 130);
    EXPECT_EQ(std::lround(mosaic.value()[2] * 255.0f), 132);
}

TEST(QuickTakeCodec, KeepsDarkBlocksAndConvertsGreys) {
    // A black corner has pairs of zero samples: the block is black, not a failure.
    const std::vector<float> mosaic = {0, 0, 0.5f, 0.5f, 0, 0, 0.5f, 0.5f};
    const YUV420Image picture = convertCMYGToYuv(mosaic, 4, 2);
    EXPECT_EQ(picture.yPlane, (Bytes{0, 0, 127, 127, 0, 0, 127, 127}));
    EXPECT_EQ(picture.uPlane, (Bytes{128, 128}));
    EXPECT_EQ(picture.vPlane, (Bytes{128, 128}));
    auto dark = quickTakeEncode([](int, int) { return 0; }, 8, 8);
    auto routed = route("qktk", 8, 8, 24, dark.data);
    ASSERT_EQ(routed.error, std::nullopt) << *routed.error;
    // The first samples cannot step all the way down from the grid's 128; the rest of the picture is black.
    const Bytes& luma = routed.idsc->dataStatus.yuv420->yPlane;
    EXPECT_EQ(Bytes(luma.begin() + 32, luma.end()), Bytes(32, 0));
    // Video-range grey 127 is RGB 129; black is 0.
    auto pixels = yuv420Pixels(picture);
    ASSERT_TRUE(pixels.has_value());
    EXPECT_EQ(Bytes(pixels->pixels.begin(), pixels->pixels.begin() + 12), (Bytes{0, 0, 0, 0, 0, 0, 129, 129, 129, 129, 129, 129}));
}

}  // namespace
