// What reading and drawing one picture may cost: one clock of processor time for both, which the
// parser asks between opcodes and the region decoder between scan lines, and the renderer between
// opcodes; and a QuickTime image is sized by its own header, not by the description that carries it.
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"
#include "TestSupport/PNGBytes.hpp"
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Red, green and blue of a pixel of a drawn bitmap.
std::array<int, 3> pixel(const PlatformGraphics::Bitmap& bitmap, int x, int y) {
    const std::uint8_t* p = &bitmap.pixels[(static_cast<std::size_t>(y) * bitmap.width + x) * 4];
    return {p[0], p[1], p[2]};
}

const std::array<int, 3> white{255, 255, 255}, black{0, 0, 0};

TEST(QuickDrawBudget, DrawingStopsAtTheDeadline) {
    // Three black squares along the diagonal of a 30 × 30 picture.
    const Bytes bytes = PictBuilder::version2(0, 0, 30, 30)
                            .op(0x0031).rect(0, 0, 10, 10)
                            .op(0x0031).rect(10, 10, 20, 20)
                            .op(0x0031).rect(20, 20, 30, 30)
                            .end()
                            .picture();
    struct Row {
        const char* name;
        std::optional<ProcessorTime::Deadline> deadline;
        bool drawn;
    };
    const Row rows[] = {
        {"no deadline", std::nullopt, true},
        {"a deadline to come", ProcessorTime::Deadline::after(std::chrono::hours(1)), true},
        {"a deadline passed", ProcessorTime::Deadline::after(ProcessorTime::Duration{0}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parsed parsed = parsePicture(bytes);
        auto context = QuickdrawCGRenderer::makeContext(parsed.picture, 1);
        ASSERT_TRUE(context);
        QuickdrawCGRenderer renderer(context.get());
        renderer.setDeadline(row.deadline);
        EXPECT_TRUE(renderer.execute(parsed.picture, 1).ok());
        EXPECT_EQ(renderer.ranOutOfTime(), !row.drawn);
        EXPECT_TRUE(renderer.failures().empty());
        const auto bitmap = context->bitmap();
        for (int at : {5, 15, 25}) EXPECT_EQ(pixel(bitmap, at, at), row.drawn ? black : white) << at;
    }
}

// The words of a region of a 32000 × 32000 box whose `lines` scan lines each invert one random
// span: a few bytes a line, and about a second of decoding for 8000 lines, most of it past the
// region's limit of rectangles.
std::vector<int> randomSpanLines(int lines) {
    std::mt19937 random(1);
    std::uniform_int_distribution<int> column(0, 32000);
    std::vector<int> words;
    for (int line = 0; line < lines; ++line) {
        const int a = column(random), b = column(random);
        words.insert(words.end(), {line * 4, std::min(a, b), std::max(a, b), 0x7FFF});
    }
    words.push_back(0x7FFF);
    return words;
}

TEST(QuickDrawBudget, ReadingStopsOnThePicturesClock) {
    const Bytes squares = PictBuilder::version2(0, 0, 30, 30)
                              .op(0x0031).rect(0, 0, 10, 10)
                              .op(0x0031).rect(10, 10, 20, 20)
                              .end()
                              .picture();
    const Bytes costlyRegion = PictBuilder::version2(0, 0, 30, 30)
                                   .op(0x0031).rect(0, 0, 10, 10)
                                   .op(0x0081).region(0, 0, 32000, 32000, randomSpanLines(8000))
                                   .op(0x0031).rect(10, 10, 20, 20)
                                   .end()
                                   .picture();
    using std::chrono::milliseconds;
    struct Row {
        const char* name;
        const Bytes& picture;
        std::optional<milliseconds> time;
        std::vector<std::string> kinds;
        const char* stop;  // the start of the error that ended the opcodes, if one did
    };
    const std::vector<std::string> header{"NoOp", "VersionOp", "Version2HeaderOp"};
    const Row rows[] = {
        {"no clock", squares, std::nullopt, {"NoOp", "VersionOp", "Version2HeaderOp", "RectOp", "RectOp", "EndOp"}, nullptr},
        {"time to spare", squares, milliseconds(60000), {"NoOp", "VersionOp", "Version2HeaderOp", "RectOp", "RectOp", "EndOp"}, nullptr},
        {"no time at all", squares, milliseconds(0), {}, "quickDrawIoError(message: \"The picture's time ran out after 0 opcodes"},
        // The clock runs out inside the region's scan lines: the region and everything after it
        // are left unread, as in a file that ends there.
        {"time out inside a region", costlyRegion, milliseconds(20), {"NoOp", "VersionOp", "Version2HeaderOp", "RectOp"},
         "quickDrawIoError(message: \"Region ▭ ⌜<→0,↓0>,<→32000,↓32000>⌟ was still decoding when the picture's time ran out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto reader = QuickDrawDataReader::make(row.picture).value();
        if (row.time) reader.setDeadline(ProcessorTime::Deadline::after(*row.time));
        QDParser parser(std::move(reader));
        const auto started = ProcessorTime::thisThread();
        auto picture = parser.parse();
        const auto spent = ProcessorTime::thisThread() - started;
        ASSERT_TRUE(picture.ok());
        EXPECT_EQ(kindsOf(*picture), row.kinds);
        EXPECT_EQ(parser.ranOutOfTime(), row.stop != nullptr);
        if (!row.stop) {
            EXPECT_FALSE(parser.stopError().has_value());
            continue;
        }
        ASSERT_TRUE(parser.stopError().has_value());
        EXPECT_EQ(parser.stopError()->description().rfind(row.stop, 0), 0u) << parser.stopError()->description();
        // Stopped within a few of the clock's reads past its time, not at the region's end.
        if (row.time) EXPECT_LT(spent, *row.time + milliseconds(200));
    }

    // Decoded alone, the region is refused by its limit of rectangles, and with a clock run out
    // it stops at once.
    const std::vector<int> words = randomSpanLines(8000);
    std::vector<std::uint16_t> data(words.begin(), words.end());
    const QDRect box = QDRect::whole(0, 0, 32000, 32000);
    auto refused = DecodeRegionData(box, data, 4096 * sizeof(QDRect));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description(),
              "quickDrawIoError(message: \"Region ▭ ⌜<→0,↓0>,<→32000,↓32000>⌟ has more than 4096 rectangles, over the limit of "
              "131072 bytes\")");
    PictureClock spent(ProcessorTime::Deadline::after(ProcessorTime::Duration{0}));
    auto stopped = DecodeRegionData(box, data, maxRegionBytes, &spent);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(spent.ranOut());
    EXPECT_EQ(stopped.error().description(),
              "quickDrawIoError(message: \"Region ▭ ⌜<→0,↓0>,<→32000,↓32000>⌟ was still decoding when the picture's time ran out\")");
}

TEST(QuickDrawBudget, QuickTimeImagesAreSizedByTheirOwnHeader) {
    struct Row {
        const char* name;
        Bytes png;
        int describedWidth, describedHeight;
        const char* failure;  // the start of the opcode's failure, or nothing when it draws
    };
    const Row rows[] = {
        {"as described", PNGBytes::gradient(40, 20), 40, 20, nullptr},
        // Read only as large as it shows: a tenth of its stored size.
        {"larger than described", PNGBytes::gradient(400, 200), 40, 20, nullptr},
        // 9000 × 9000 would be decoded pixel by pixel: refused from its header alone, whatever
        // its description claims.
        {"far larger than described", PNGBytes::headerOnly(9000, 9000), 40, 20,
         "imageCreationFailed(message: \"The image's own header claims 9000 × 9000: too large to decode whole"},
        {"as large as described", PNGBytes::headerOnly(9000, 9000), 9000, 9000,
         "imageCreationFailed(message: \"The image's own header claims 9000 × 9000: too large to decode whole"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto context = PlatformGraphics::BitmapContext::create(40, 20);
        ASSERT_TRUE(context);
        context->fill({0, 0, 40, 20}, {1, 1, 1, 1});
        QuickdrawCGRenderer renderer(context.get());
        QuickTimeOpcode opcode;
        using Matrix = std::array<FixedPoint, 3>;
        opcode.quicktimePayload->transform = {Matrix{FixedPoint::one(), FixedPoint{}, FixedPoint{}},
                                              Matrix{FixedPoint{}, FixedPoint::one(), FixedPoint{}},
                                              Matrix{FixedPoint{}, FixedPoint{}, FixedPoint::one()}};
        opcode.quicktimePayload->srcMask = QDRegion{QDRect::whole(0, 0, 20, 40), {}, {}};
        QuickTimeIdsc& idsc = *opcode.quicktimePayload->idsc;
        idsc.codecType = MacTypeCode::fromString("png ").value();
        idsc.dimensions = {FixedPoint::whole(row.describedWidth), FixedPoint::whole(row.describedHeight)};
        idsc.data = row.png;
        auto drawn = renderer.execute(OpCode{opcode});
        const auto bitmap = context->bitmap();
        if (row.failure) {
            ASSERT_FALSE(drawn.ok());
            EXPECT_EQ(drawn.error().description().rfind(row.failure, 0), 0u) << drawn.error().description();
            EXPECT_EQ(pixel(bitmap, 20, 10), white);
            continue;
        }
        ASSERT_TRUE(drawn.ok()) << drawn.error().description();
        // The gradient runs from dark on the left to light on the right, whatever size it was read at.
        const auto left = pixel(bitmap, 1, 10), right = pixel(bitmap, 38, 10);
        EXPECT_LT(left[0] + left[1] + left[2] + 120, right[0] + right[1] + right[2]);
    }
}

// A region holds its rectangles, not a mask of its box: boxes of any size cost what their scan
// lines describe, and the picture's budget is charged for the rectangles alone.
TEST(QuickDrawBudget, RegionsCostTheirRectanglesNotTheirBox) {
    struct Row {
        const char* name;
        Bytes picture;
        std::size_t rects;
    };
    const Row rows[] = {
        // Once refused as a 9000 × 9001 mask over the region limit, and as a 30000 × 30001 one over
        // the picture's budget.
        {"a 9000 × 9000 box without lines", PictBuilder::version2().op(0x0081).region(0, 0, 9000, 9000, {0x7FFF}).end().picture(), 0},
        {"a 30000 × 30000 box without lines", PictBuilder::version2().op(0x0081).region(0, 0, 30000, 30000, {0x7FFF}).end().picture(), 0},
        {"a 30000 × 30000 square", PictBuilder::version2().op(0x0081).region(0, 0, 30000, 30000, {0, 0, 30000, 0x7FFF, 30000, 0, 30000, 0x7FFF, 0x7FFF})
                                       .end().picture(), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Parsed parsed = parsePicture(row.picture);
        EXPECT_EQ(parsed.stop, std::nullopt);
        ASSERT_EQ(kindsOf(parsed.picture).back(), "EndOp");
        const auto& region = *std::get<RegionOp>(parsed.picture.opcodes[parsed.picture.opcodes.size() - 2]).region;
        EXPECT_EQ(region.rects.size(), row.rects);
        EXPECT_EQ(region.refusal, nullptr);
    }

    // The budget is charged for the rectangles: with 40 of a rectangle's bytes left, a region of
    // one rectangle fits and one of two is refused, naming it, and read past.
    const std::vector<int> oneRect{0, 0, 4, 0x7FFF, 4, 0, 4, 0x7FFF, 0x7FFF};
    const std::vector<int> twoRects{0, 0, 2, 0x7FFF, 2, 0, 4, 0x7FFF, 4, 0, 2, 0x7FFF, 0x7FFF};
    Bytes bytes;
    auto put = [&bytes](int word) { bytes.insert(bytes.end(), {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)}); };
    for (const auto& lines : {oneRect, twoRects, std::vector<int>{}}) {
        put(static_cast<int>(10 + 2 * lines.size()));
        for (int word : {0, 0, 4, 4}) put(word);
        for (int word : lines) put(word);
    }
    auto reader = QuickDrawDataReader::make(bytes).value();
    ASSERT_TRUE(reader.reserveDecoded(maxPictureDecodedBytes - 40, "Pixel data").ok());
    auto one = QDRegion::read(reader).value();
    EXPECT_EQ(one.rects.size(), 1u);
    EXPECT_EQ(reader.decodedBytesLeft(), 40 - sizeof(QDRect));
    auto two = QDRegion::read(reader).value();
    ASSERT_NE(two.refusal, nullptr);
    EXPECT_EQ(two.refusal->description(),
              "quickDrawIoError(message: \"Region ▭ ⌜<→0,↓0>,<→4,↓4>⌟ has more rectangles than the picture's limit of 536870912 "
              "decoded bytes leaves room for\")");
    EXPECT_EQ(two.description(), "Region ▭ ⌜<→0,↓0>,<→4,↓4>⌟ too large to hold");
    EXPECT_EQ(QDRegion::read(reader).value().boundingBox, QDRect::whole(0, 0, 4, 4));
}

// A region of more rectangles than one region may hold is refused by itself: drawing it fails with
// its own message, and what the picture draws before and after it stays.
TEST(QuickDrawBudget, ARegionTooLargeToHoldFailsAloneWhenDrawn) {
    // 8000 one-column runs on row 0, then every row inverts the whole width: 8000 rectangles a row.
    std::vector<int> words{0};
    for (int column = 0; column < 16000; column += 2) words.insert(words.end(), {column, column + 1});
    words.push_back(0x7FFF);
    for (int row = 1; row < 3990; ++row) words.insert(words.end(), {row, 0, 16000, 0x7FFF});
    words.push_back(0x7FFF);
    const Bytes bytes = PictBuilder::version2(0, 0, 20, 20)
                            .op(0x001A).u16(0xFFFF).u16(0).u16(0).op(0x0031).rect(0, 0, 10, 20)
                            .op(0x0081).region(0, 0, 4000, 16000, words)
                            .op(0x001A).u16(0).u16(0).u16(0xFFFF).op(0x0031).rect(10, 0, 20, 20)
                            .end()
                            .picture();
    Parsed parsed = parsePicture(bytes);
    EXPECT_EQ(parsed.stop, std::nullopt);
    EXPECT_EQ(kindsOf(parsed.picture), (std::vector<std::string>{"NoOp", "VersionOp", "Version2HeaderOp", "ColorOp", "RectOp", "RegionOp",
                                                                 "ColorOp", "RectOp", "EndOp"}));
    auto context = QuickdrawCGRenderer::makeContext(parsed.picture, 1);
    ASSERT_TRUE(context);
    QuickdrawCGRenderer renderer(context.get());
    EXPECT_TRUE(renderer.execute(parsed.picture, 1).ok());
    EXPECT_EQ(renderer.failures(),
              (std::vector<std::string>{"quickDrawIoError(message: \"Region ▭ ⌜<→0,↓0>,<→16000,↓4000>⌟ has more than 2097152 "
                                        "rectangles, over the limit of 67108864 bytes\")"}));
    const auto bitmap = context->bitmap();
    EXPECT_EQ(pixel(bitmap, 10, 5), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(bitmap, 10, 15), (std::array<int, 3>{0, 0, 255}));
}

}  // namespace
