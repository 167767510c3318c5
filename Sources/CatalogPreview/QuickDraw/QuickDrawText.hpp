// Text values of pictures: the style and glyph-state bytes, and the rotation and layout record that
// text-begin comments carry.
#pragma once
#include "CatalogPreview/QuickDraw/FixedPoint.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

#include <cstdint>
#include <string>

namespace QuickDraw {

// The classic style byte: bold 0x01, italic 0x02, underline 0x04, outline 0x08, shadow 0x10,
// condense 0x20, extend 0x40.
struct QDFontStyle {
    std::uint8_t rawValue = 0;
    static constexpr std::uint8_t bold = 0x01, italic = 0x02, underline = 0x04, outline = 0x08, shadow = 0x10,
                                  condense = 0x20, extend = 0x40;
    friend constexpr bool operator==(QDFontStyle, QDFontStyle) = default;
};

// The glyph-state byte, kept as read: outline preferred 0x01, preserve glyph 0x02, fractional
// widths 0x04, scaling disabled 0x08.
struct QDGlyphState {
    std::uint8_t rawValue = 0;
    friend constexpr bool operator==(QDGlyphState, QDGlyphState) = default;
};

enum class QDTextJustification : std::uint8_t {
    justificationNone = 0,
    justificationLeft = 1,
    justificationCenter = 2,
    justificationRight = 3,
    justificationFull = 4,
    justification5 = 5,
    justification6 = 6,
};

enum class QDTextFlip : std::uint8_t { textFlipNone = 0, textFlipHorizontal = 1, textFlipVertical = 2 };

enum class QDTextLineHeight : std::uint8_t { unknown = 0, single = 1, oneAndHalf = 2, double_ = 3, double2 = 4 };

struct QDTextPictRecord {
    QDTextJustification justification = QDTextJustification::justificationNone;
    QDTextFlip flip = QDTextFlip::textFlipNone;
    FixedPoint angle;  // degrees
    QDTextLineHeight lineHeight = QDTextLineHeight::unknown;
    friend constexpr bool operator==(const QDTextPictRecord&, const QDTextPictRecord&) = default;
};

// Justification, flip, whole-degree angle, line height, a spare byte, then (when four bytes
// remain) a fixed-point angle added to the first.
Result<QDTextPictRecord, QuickDrawError> readTextPictRecord(QuickDrawDataReader& reader);

}  // namespace QuickDraw
