// Text drawing: the classic font names to installed families, faces by style and size, and the
// text opcodes' runs at the pen.
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRenderSupport.hpp"
#include "Platform/Text/FontFace.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace QuickDraw {

// The match is exact and case-sensitive; a name missing from the table is returned as it is and
// looked up under that name.
std::string installedFamily(const std::string& classicName) {
    // The table is built once, on first use. Several classic names map to one family, so they
    // share entries in the face cache.
    static const std::map<std::string, std::string> families = {
        {"Times", "Liberation Serif"},      {"Helvetica", "Liberation Sans"},  {"Courier", "Liberation Mono"},
        {"Courrier", "Liberation Mono"},    {"New York", "DejaVu Serif"},      {"Geneva", "DejaVu Sans"},
        {"Chicago", "DejaVu Sans"},         {"Charcoal", "DejaVu Sans"},       {"Monaco", "DejaVu Sans Mono"},
        {"Venice", "DejaVu Serif"},         {"Athens", "DejaVu Serif"},        {"San Francisco", "DejaVu Sans"},
        {"Toronto", "DejaVu Serif"},        {"Cairo", "DejaVu Sans"},          {"Los Angeles", "DejaVu Sans"},
        {"Mobile", "DejaVu Sans"},          {"Symbol", "DejaVu Sans"},         {"London", "DejaVu Serif"},
        {"Palatino", "DejaVu Serif"},       {"Avant Garde", "DejaVu Sans"},    {"Lucida Grande", "DejaVu Sans"}};
    auto found = families.find(classicName);
    return found == families.end() ? classicName : found->second;
}


// Faces are cached by family, bold, italic and exact size, so 12 and 12.5 are separate entries. A
// styled request that finds no face falls back to the plain face of that family. Whatever results,
// even null, is stored under the styled key, so a failed lookup is not repeated.
const PlatformText::FontFace* QuickdrawCGRenderer::font(const std::string& family, bool bold, bool italic, double size) {
    auto key = std::make_tuple(family, bold, italic, size);
    auto found = fonts_.find(key);
    if (found != fonts_.end()) return found->second.get();
    auto face = PlatformText::FontFace::named(family, bold, italic, size);
    if (!face && (bold || italic)) face = PlatformText::FontFace::named(family, false, false, size);
    const PlatformText::FontFace* result = face.get();
    // The cache holds at most 64 entries. The request that would make a 65th empties the cache and
    // starts over with this one entry.
    if (fonts_.size() < 64) fonts_.emplace(key, std::move(face));
    else fonts_.clear(), fonts_.emplace(key, std::move(face));
    return result;
}

RenderResult QuickdrawCGRenderer::stdText(const std::string& text) {
    BitmapContext& context = *QD_TRY(requireContext());
    // When the port's bits lack the text bit, nothing is drawn and the call still succeeds.
    if (!portBits.contains(QDPortBits::text)) return Unit{};
    const QDFontState& state = fontState;
    const std::string family = installedFamily(state.getFontName().value_or("Helvetica"));
    double size = state.fontSize.value();
    // The test !(size > 0) also catches NaN, so zero, negative and NaN sizes all become 12 before
    // the cap.
    if (!(size > 0)) size = 12;
    size = std::min(size, maxGlyphSize);
    const std::uint8_t style = state.fontStyle.rawValue;
    const PlatformText::FontFace* face =
        font(family, style & QDFontStyle::bold, style & QDFontStyle::italic, size);
    // Null means that neither the styled face nor the plain fallback was found.
    if (!face) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::renderingError, "No font for " + family));
    }
    const Color foreground = cgColor(penState.fgColor);
    const Color background = cgColor(penState.bgColor);

    const double xRatio = state.xRatio.value(), yRatio = state.yRatio.value();
    // Zero or non-finite ratios would make the text matrix singular, so they fail before any state
    // changes. Finite ratios are clamped with their sign kept, so a negative ratio still mirrors.
    if (xRatio == 0 || yRatio == 0 || !std::isfinite(xRatio) || !std::isfinite(yRatio)) {
        return fail(singular("text ratio " + state.xRatio.description() + "×" + state.yRatio.description()));
    }
    const double scaleX = std::clamp(xRatio, -maxTextRatio, maxTextRatio);
    const double scaleY = std::clamp(yRatio, -maxTextRatio, maxTextRatio);

    // The blend mode and every matrix concatenated below are restored when this scope ends,
    // including on QD_TRY failures.
    SavedState saved(context);
    const QuickDrawTransferMode transfer = state.fontMode.transferMode();
    PlatformText::FontFace::LineStyle line;
    line.underline = style & QDFontStyle::underline;
    // Difference blending with a white fill turns each covered pixel to its complement; the
    // underline shares the fill, so it inverts too.
    if (transfer == QuickDrawTransferMode::xorMode) {
        // Exclusive-or text inverts what its glyphs cover.
        context.setBlendMode(PlatformGraphics::BlendMode::difference);
        line.fill = {1, 1, 1, 1};
    } else {
        QD_TRY(applyMode(transfer));
        if (style & QDFontStyle::outline) {
            line.fill = background;
            line.outline = foreground;
        } else {
            line.fill = foreground;
        }
    }
    if (state.extraSpace.fixedValue != 0) line.letterSpacing = state.extraSpace.value();

    const double originX = state.location.horizontal.value(), originY = state.location.vertical.value();
    // The rotation turns about the pen plus the centre offset. An angle in [270, 271) turns by
    // exactly −π/2. Any other angle is rounded and offset: 45 gives (45 + 90) % 360 = 135, a turn
    // of −135° in radians. The % keeps the sign, so −90 gives 0 and no turn.
    if (state.textPictRecord && state.textPictRecord->angle.fixedValue != 0) {
        const double angle = state.textPictRecord->angle.value();
        const std::int64_t degrees = state.textPictRecord->angle.rounded();
        const double turn = (angle >= 270 && angle < 271)
                                ? -std::numbers::pi / 2
                                : static_cast<double>((degrees + 90) % 360) * -2 * std::numbers::pi / 360;
        const double centreX = originX + (state.textCenter ? state.textCenter->dh.value() : 0);
        const double centreY = originY + (state.textCenter ? state.textCenter->dv.value() : 0);
        const double c = std::cos(turn), s = std::sin(turn);
        QD_TRY(concatenate(context, translation(centreX, centreY), "text centre"));
        QD_TRY(concatenate(context, {c, s, -s, c, 0, 0}, "text rotation"));
        QD_TRY(concatenate(context, translation(-centreX, -centreY), "text centre"));
    }
    if (state.textCenter) {
        // Squeeze the text into twice the centre's horizontal offset; never spread it.
        const double target = 2 * state.textCenter->dh.value();
        const double natural = face->lineWidth(text);
        const auto characters = static_cast<double>(std::max<std::size_t>(text.size(), 2) - 1);
        // This overrides any extra space set above. For example, natural width 50 and dh 20 give a
        // target of 40, so five characters share the excess of 10 over four gaps, −2.5 each. A
        // single character divides by 1, not 0.
        line.letterSpacing = target >= natural ? 0 : -(natural - target) / characters;
    }
    // The centre is used by this one run only; a later text opcode must supply it again.
    fontState.textCenter.reset();
    // Glyphs are drawn upright: the layer draws with y growing upward.
    QD_TRY(concatenate(context, {scaleX, 0, 0, -scaleY, originX, originY}, "text ratio"));
    // The line is begun only while the time it is expected to take is left: each glyph's outline
    // scanned through the device rows it covers on the canvas, a few edges in each (large glyphs
    // are filled as outlines, and the clock is asked again between them).
    const Matrix device = context.transform();
    // For example, a 12-point face under a matrix scaling by 2 spans 24 device rows, capped below
    // at the canvas height. Glyphs are counted as UTF-8 lead bytes (bytes not of the form
    // 10xxxxxx), so a two-byte character counts once.
    const double deviceSize = face->size() * std::max(std::hypot(device.a, device.b), std::hypot(device.c, device.d));
    const auto glyphs = static_cast<double>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
    const double rows = std::min(deviceSize, static_cast<double>(context.height()));
    // When the estimate exceeds the time left, the run is skipped without error and painted_ is
    // left as it was.
    if (clock_.wouldPass(glyphs * rows * glyphEdgesPerRow / BitmapContext::workPerSecond)) return Unit{};
    painted_ = true;
    // The run is drawn at the origin because the text matrix has already moved the origin to the
    // pen.
    face->drawStyledLine(context, text, line, 0, 0);
    return Unit{};
}

}  // namespace QuickDraw
