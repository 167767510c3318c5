/*
 * Derives one flat colour from a pen pattern, builds the two-entry colour table for 1-bit images
 * from the pen's colours, and finds a font name from a stored name or the font number.
 */
#include "CatalogPreview/QuickDraw/QuickDrawPort.hpp"

#include <bit>

namespace QuickDraw {

Result<QDColor, QuickDrawError> QDPenState::colorOf(const QDPixPattern& pattern) const {
    switch (pattern.kind) {
    case QDPixPattern::Kind::bw: {
        // The share of set bits weights the blend: 32 of 64 bits passes 0.5 to QDColor::blend.
        const int bits = std::popcount(pattern.pattern.rawValue);
        if (bits == 64) return fgColor;
        if (bits == 0) return bgColor;
        return QDColor::blend(fgColor, bgColor, bits / 64.0);
    }
    case QDPixPattern::Kind::color: return pattern.color;
    // A pixel pattern has no single colour, so it falls through to the cannotBlend error.
    case QDPixPattern::Kind::pattern: break;
    }
    return fail(QuickDrawError::withText(QuickDrawErrorKind::cannotBlend, "blend Color called with pixpattern"));
}

namespace {

Result<RGBColor, QuickDrawError> asRGB(const QDColor& color) {
    // Only rgb and qd1 colours convert. Any other kind fails, carrying the colour's description.
    if (color.kind == QDColor::Kind::rgb) return color.rgb;
    if (color.kind == QDColor::Kind::qd1) return rgbOf(color.qd1);
    return fail(QuickDrawError::withText(QuickDrawErrorKind::cannotConvertToRGB, color.description()));
}

}  // namespace

Result<std::shared_ptr<const QDColorTable>, QuickDrawError> QDPenState::colorTable() const {
    // If either colour fails to convert, the whole table fails, and the background is tried first.
    RGBColor background = QD_TRY(asRGB(bgColor));
    RGBColor foreground = QD_TRY(asRGB(fgColor));
    return std::make_shared<const QDColorTable>(std::vector<RGBColor>{background, foreground}, 0, 0);
}

std::optional<std::string> QDFontState::getFontName() const {
    if (fontName) return fontName;
    auto found = fontMapping.find(fontId);
    if (found != fontMapping.end()) return found->second;
    return std::nullopt;
}

const std::map<std::int64_t, std::string>& QDFontState::standardFontMapping() {
    // Built once on the first call. Each QDFontState copies it as its default fontMapping.
    static const std::map<std::int64_t, std::string> mapping = {
        {2, "New York"},  {3, "Geneva"},   {4, "Monaco"},      {5, "Venice"},  {6, "Venice"},
        {7, "Athens"},    {8, "San Francisco"}, {9, "Toronto"}, {11, "Cairo"}, {12, "Los Angeles"},
        {20, "Times"},    {21, "Helvetica"}, {22, "Courrier"},  {23, "Symbol"}, {24, "Mobile"}};
    return mapping;
}

}  // namespace QuickDraw
