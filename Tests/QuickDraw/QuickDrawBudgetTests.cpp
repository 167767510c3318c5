// What drawing one picture may cost: the renderer stops at its deadline between opcodes, and a
// QuickTime image is sized by its own header, not by the description that carries it.
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"
#include "TestSupport/PNGBytes.hpp"
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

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
        std::optional<Clock::time_point> deadline;
        bool drawn;
    };
    const Row rows[] = {
        {"no deadline", std::nullopt, true},
        {"a deadline to come", Clock::now() + std::chrono::hours(1), true},
        {"a deadline passed", Clock::now() - std::chrono::milliseconds(1), false},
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

}  // namespace
