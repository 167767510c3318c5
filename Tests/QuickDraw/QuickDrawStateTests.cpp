// The pen and text state and the colour conversions the renderer relies on, and the renderer's
// handling of QuickTime images, text ratios and rotation.
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"
#include "TestSupport/PictBuilder.hpp"
#include "TestSupport/QuickDrawPictures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;

QDColor rgb(std::uint16_t r, std::uint16_t g, std::uint16_t b) { return QDColor::fromRGB(RGBColor::make(r, g, b)); }

TEST(QuickDrawState, PenColoursOfPatterns) {
    QDPenState pen;
    EXPECT_EQ(cgColor(pen.drawColor().value()).red, 0);  // the solid pattern gives the foreground
    pen.fillPattern = QDPixPattern::bw(QDPattern{0xAA55AA55AA55AA55});
    const auto half = cgColor(pen.fillColor().value());
    EXPECT_NEAR(half.red, 0.5, 1e-9);
    EXPECT_NEAR(half.blue, 0.5, 1e-9);
    pen.fillPattern = QDPixPattern::bw(QDPattern{0});
    EXPECT_EQ(cgColor(pen.fillColor().value()).green, 1);  // the empty pattern gives the background

    QDPixPattern pixels;
    pixels.kind = QDPixPattern::Kind::pattern;
    pen.drawPattern = pixels;
    ASSERT_FALSE(pen.drawColor().ok());
    EXPECT_EQ(pen.drawColor().error().description(), "cannotBlend(message: \"blend Color called with pixpattern\")");

    auto table = pen.colorTable();
    ASSERT_TRUE(table.ok());
    ASSERT_EQ(table.value()->clut.size(), 2u);
    EXPECT_EQ(table.value()->clut[0], RGBColor::make(0xFFFF, 0xFFFF, 0xFFFF));
    EXPECT_EQ(table.value()->clut[1], RGBColor::make(0, 0, 0));
    pen.bgColor = QDColor::fromCMYK(CMKYColor{0xFFFF}, std::nullopt);
    ASSERT_FALSE(pen.colorTable().ok());
    EXPECT_EQ(pen.colorTable().error().kind, QuickDrawErrorKind::cannotConvertToRGB);
}

TEST(QuickDrawState, FontNames) {
    QDFontState state;
    EXPECT_EQ(state.getFontName(), std::nullopt);  // font 0 has no name: text draws in Helvetica
    state.fontId = 21;
    EXPECT_EQ(state.getFontName(), "Helvetica");
    state.fontId = 22;
    EXPECT_EQ(state.getFontName(), "Courrier");
    state.fontId = 6;
    EXPECT_EQ(state.getFontName(), "Venice");
    state.fontName = "Palatino";
    EXPECT_EQ(state.getFontName(), "Palatino");
}

TEST(QuickDrawState, ColourConversions) {
    const auto pureRed = cgColor(QDColor::fromRGB(RGBColor{0xFFFF00000000}));
    EXPECT_EQ(rgbBytes(pureRed), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(qdColor(pureRed).rgb.rawValue, 0xFFFF00000000u);
    EXPECT_EQ(rgbBytes({0.5, 0.5, 0.5, 1})[0], 127);
    const auto grey = Blend({0, 0, 0, 1}, {1, 1, 1, 1}, 0.5);
    EXPECT_NEAR(grey.red, 0.5, 1e-9);
    EXPECT_NEAR(Blend({1, 1, 1, 1}, {0, 0, 0, 1}, 0.25).green, 0.25, 1e-9);
    EXPECT_EQ(rgbBytes(cgColor(QDColor::fromQD1(QD1Color::cyan))), (std::array<std::uint8_t, 3>{0, 255, 255}));
    EXPECT_EQ(rgbBytes(cgColor(QDColor::blend(rgb(0, 0, 0), rgb(0xFFFF, 0xFFFF, 0xFFFF), 0.75)))[0], 63);
    // CMYK: full black ink is black, no ink is white.
    EXPECT_EQ(rgbBytes(cgColor(QDColor::fromCMYK(CMKYColor{0xFFFF}, std::nullopt))), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(rgbBytes(cgColor(QDColor::fromCMYK(CMKYColor{0}, std::nullopt))), (std::array<std::uint8_t, 3>{255, 255, 255}));

    std::vector<RGBColor> entries(256, RGBColor::make(0x1234, 0x5678, 0x9ABC));
    auto bytes = ToColorSpace(QDColorTable(entries, 0, 0));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value().size(), 768u);
    EXPECT_EQ(bytes.value()[0], 0x12);
    EXPECT_EQ(bytes.value()[2], 0x9A);
    entries.push_back(RGBColor{});
    EXPECT_EQ(ToColorSpace(QDColorTable(entries, 0, 0)).error().kind, QuickDrawErrorKind::clutTooBigError);
    EXPECT_EQ(ToColorSpace(QDColorTable({}, 0, 0)).error().kind, QuickDrawErrorKind::renderingError);
}

struct Drawn {
    std::unique_ptr<PlatformGraphics::BitmapContext> context;
    std::unique_ptr<QuickdrawCGRenderer> renderer;
    QDPicture picture;
};

// The picture as parsed (the opcodes before a stop) and drawn.
Drawn draw(const Bytes& bytes, bool parsesWhole = true) {
    Drawn drawn;
    Parsed parsed = parsePicture(bytes);
    if (parsesWhole) {
        EXPECT_EQ(parsed.stop, std::nullopt);
    }
    drawn.picture = parsed.picture;
    drawn.context = QuickdrawCGRenderer::makeContext(drawn.picture, 1);
    drawn.renderer = std::make_unique<QuickdrawCGRenderer>(drawn.context.get());
    EXPECT_TRUE(drawn.renderer->execute(drawn.picture, 1).ok());
    return drawn;
}

// The ink box of dark pixels: left, top, right, bottom (inclusive).
std::array<int, 4> inkBox(const PlatformGraphics::Bitmap& bitmap) {
    std::array<int, 4> box{bitmap.width, bitmap.height, -1, -1};
    for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
            const std::uint8_t* p = &bitmap.pixels[(static_cast<std::size_t>(y) * bitmap.width + x) * 4];
            if (p[0] + p[1] + p[2] >= 3 * 128) continue;
            box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
        }
    }
    return box;
}

TEST(QuickDrawRenderText, RatioRotationAndCentre) {
    auto text = [](PictBuilder b) {
        b.op(0x0003).u16(21).op(0x000D).u16(24).op(0x0028).point(50, 100).text("HHHH");
        return inkBox(draw(b.end().picture()).context->bitmap());
    };
    const auto plain = text(PictBuilder::version2(0, 0, 100, 300));
    PictBuilder wide = PictBuilder::version2(0, 0, 100, 300);
    wide.op(0x0010).point(1, 2).point(1, 1);
    const auto doubled = text(wide);
    EXPECT_NEAR(doubled[2] - 100, 2 * (plain[2] - 100), 3);
    EXPECT_EQ(doubled[1], plain[1]);

    // An angle of 90 turns the text half round about its origin: it hangs below the baseline and
    // runs to the left.
    PictBuilder turned = PictBuilder::version2(0, 0, 100, 300);
    turned.op(0x00A1).u16(150).u16(6).bytes({0, 0, 0, 90, 0, 0});
    const auto rotated = text(turned);
    EXPECT_GE(rotated[1], 50);
    EXPECT_LE(rotated[2], 100);
    EXPECT_NEAR(rotated[3] - 50, 50 - plain[1], 2);

    // A text centre narrower than the text squeezes it to twice the centre's offset.
    PictBuilder centred = PictBuilder::version2(0, 0, 100, 300);
    centred.op(0x00A1).u16(154).u16(8).fixed(0).fixed(20);
    const auto squeezed = text(centred);
    EXPECT_LT(squeezed[2] - squeezed[0], plain[2] - plain[0]);
    EXPECT_NEAR(squeezed[2] - 100, 40, 4);
}

TEST(QuickDrawRenderText, OutlineStyleFillsWithTheBackground) {
    PictBuilder b = PictBuilder::version2(0, 0, 100, 300);
    b.op(0x0003).u16(21).op(0x000D).u16(72).op(0x0004).u8(0x08).op(0x0028).point(80, 10).text("I");
    auto drawn = draw(b.end().picture());
    const auto bitmap = drawn.context->bitmap();
    const auto box = inkBox(bitmap);
    ASSERT_GT(box[2], box[0] + 4);
    // The stem's middle is white (the background), its edges dark (the foreground).
    const int midX = (box[0] + box[2]) / 2, midY = (box[1] + box[3]) / 2;
    const std::uint8_t* middle = &bitmap.pixels[(static_cast<std::size_t>(midY) * bitmap.width + midX) * 4];
    EXPECT_GT(middle[0], 200);
}

TEST(QuickDrawRenderImages, QuickTimeImages) {
    // A QuickTime opcode without a source mask has no destination.
    auto context = PlatformGraphics::BitmapContext::create(10, 10);
    QuickdrawCGRenderer renderer(context.get());
    QuickTimeOpcode opcode;
    using Row = std::array<FixedPoint, 3>;
    opcode.quicktimePayload->transform = {Row{FixedPoint::one(), FixedPoint{}, FixedPoint{}},
                                          Row{FixedPoint{}, FixedPoint::one(), FixedPoint{}},
                                          Row{FixedPoint{}, FixedPoint{}, FixedPoint::one()}};
    auto missing = renderer.execute(OpCode{opcode});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().description().find("No destination for "), std::string::npos);
    // A degenerate matrix is refused without harming the context.
    opcode.quicktimePayload->transform[0][0] = FixedPoint{};
    opcode.quicktimePayload->transform[1][1] = FixedPoint{};
    auto singular = renderer.execute(OpCode{opcode});
    ASSERT_FALSE(singular.ok());
    EXPECT_NE(singular.error().description().find("singularTransform"), std::string::npos);
    EXPECT_TRUE(context->isValid());
    // Without a context nothing is drawn and the picture fails.
    QuickdrawCGRenderer none(nullptr);
    EXPECT_EQ(none.execute(QDPicture{}, 1).error().description(), "noContext");

    if (std::system("command -v convert > /dev/null") != 0) GTEST_SKIP() << "ImageMagick is installed by scripts/setup";
    const auto directory = std::filesystem::temp_directory_path() / ("quickdraw-qt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto in = directory / "in.ppm", out = directory / "out.pict";
    {
        std::ofstream ppm(in, std::ios::binary);
        ppm << "P6\n64 32\n255\n";
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64; ++x) {
                // Many colours, so that the writer keeps true colour: red on the left, blue on the right.
                const char shade = static_cast<char>((x * 7 + y * 31) & 0x3F);
                ppm.put(x < 32 ? static_cast<char>(0xF0) : shade).put(shade).put(x < 32 ? shade : static_cast<char>(0xF0));
            }
    }
    ASSERT_EQ(std::system(("convert " + in.string() + " -compress JPEG PICT:" + out.string() + " 2>/dev/null").c_str()), 0);
    std::ifstream file(out, std::ios::binary);
    Bytes bytes(std::istreambuf_iterator<char>(file), {});
    std::filesystem::remove_all(directory);
    ASSERT_GT(bytes.size(), 512u);
    // The writer follows the QuickTime image with an uncompressed copy, which the parser may stop
    // at; the QuickTime image comes first and is what is drawn.
    auto drawn = draw(Bytes(bytes.begin() + 512, bytes.end()), false);
    ASSERT_GE(drawn.picture.opcodes.size(), 5u);
    ASSERT_EQ(kindOf(drawn.picture.opcodes[4]), "QuickTimeOpcode");
    EXPECT_TRUE(drawn.renderer->failures().empty()) << drawn.renderer->failures().front();
    const auto bitmap = drawn.context->bitmap();
    const std::uint8_t* left = &bitmap.pixels[(16 * 64 + 10) * 4];
    const std::uint8_t* right = &bitmap.pixels[(16 * 64 + 50) * 4];
    EXPECT_GT(left[0], 200);
    EXPECT_LT(left[2], 90);
    EXPECT_GT(right[2], 200);
    EXPECT_LT(right[0], 90);
    // After a QuickTime image only clips and comments act until a comment switches drawing on.
    EXPECT_EQ(drawn.renderer->portBits.rawValue, QDPortBits::quickTime);
}

}  // namespace
