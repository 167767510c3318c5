// The drawing state that picture opcodes change and the renderer reads: the pen (position, size,
// transfer mode, colours and patterns), the text state, and the switchboard of the drawing
// operations that are carried out at a given moment.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawColor.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawPattern.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawPoint.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawText.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawTypes.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace QuickDraw {

struct QDPenState {
    QDPoint location;
    QDPoint penSize{FixedPoint::one(), FixedPoint::one()};
    QuickDrawMode mode;
    QDColor fgColor = QDColor::fromRGB(RGBColor{0});
    QDColor bgColor = QDColor::fromRGB(RGBColor{0xFFFFFFFFFFFF});
    QDColor opColor = QDColor::fromRGB(RGBColor{0});
    QDColor highlightColor = QDColor::fromRGB(RGBColor{0x0000FFFF});
    QDPixPattern drawPattern;
    QDPixPattern fillPattern;
    QDDelta ovalSize;

    // The one colour that stands for the frame or fill pattern: the foreground for a solid
    // pattern, the background for an empty one, else their blend by the share of set bits.
    Result<QDColor, QuickDrawError> drawColor() const { return colorOf(drawPattern); }
    Result<QDColor, QuickDrawError> fillColor() const { return colorOf(fillPattern); }
    // Background for 0, foreground for 1: the table of 1-bit images.
    Result<std::shared_ptr<const QDColorTable>, QuickDrawError> colorTable() const;

private:
    Result<QDColor, QuickDrawError> colorOf(const QDPixPattern& pattern) const;
};

// The classic style byte's traits, as far as fonts offer them.
struct QDFontState {
    std::map<std::int64_t, std::string> fontMapping = standardFontMapping();
    std::int64_t fontId = 0;
    std::optional<std::string> fontName;
    FixedPoint fontSize = FixedPoint::whole(12);
    QuickDrawMode fontMode;
    QDPoint location;  // the baseline origin of the next text
    QDFontStyle fontStyle;
    QDGlyphState glyphState;
    FixedPoint xRatio = FixedPoint::one();
    FixedPoint yRatio = FixedPoint::one();
    std::optional<QDDelta> textCenter;
    std::optional<QDTextPictRecord> textPictRecord;
    FixedPoint extraSpace;

    // The font given by name, else the map's name for the number, else none.
    std::optional<std::string> getFontName() const;
    // The classic font numbers and their names.
    static const std::map<std::int64_t, std::string>& standardFontMapping();
};

// Which standard drawing operations are carried out.
struct QDPortBits {
    std::uint16_t rawValue = initial;
    static constexpr std::uint16_t text = 0x0001, line = 0x0002, rect = 0x0008, roundRect = 0x0010, oval = 0x0020,
                                   arc = 0x0040, poly = 0x0080, region = 0x0100, bits = 0x0200, quickTime = 0x2000,
                                   gradient = 0x4000;
    // Every bit from text to quickTime but 0x0004.
    static constexpr std::uint16_t initial = 0x3FFB;
    constexpr bool contains(std::uint16_t bit) const { return (rawValue & bit) != 0; }
};

}  // namespace QuickDraw
