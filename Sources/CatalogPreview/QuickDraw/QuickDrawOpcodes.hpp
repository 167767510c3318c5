// The opcode records of pictures: each is created empty by the opcode table (with the flags its
// number gives) and completed by load(), which reads its data from the picture reader. Drawing
// them is the renderer's; the parser applies only the opcodes that describe the picture itself.
#pragma once
#include "CatalogPreview/QuickDraw/PictureError.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawBitMap.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawColor.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawComment.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawPattern.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawPolygon.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRegions.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawResolution.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawText.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawTypes.hpp"
#include "CatalogPreview/QuickDraw/QuickTime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace QuickDraw {

using OpcodeLoad = Result<Unit, PictureError>;

struct NoOp {
    OpcodeLoad load(QuickDrawDataReader&) { return Unit{}; }
    std::string description() const { return "NoOp"; }
};

struct EndOp {
    OpcodeLoad load(QuickDrawDataReader&) { return Unit{}; }
    std::string description() const { return "EndOp"; }
};

struct VersionOp {
    std::uint8_t version = 0;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "VersionOp " + std::to_string(version); }
};

// The version 2 header. An extended header (version word -2) carries the resolution and the source
// rectangle; the original one (version word -1) carries the picture's frame as a fixed-point
// rectangle, left, top, right, bottom, at 72 dpi, which changes neither resolution nor frame.
struct Version2HeaderOp {
    std::int16_t headerVersion = 0;
    QDResolution resolution = QDResolution::defaultResolution();
    QDRect srcRect;
    std::optional<QDRect> fixedFrame;  // the -1 header's rectangle
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;
};

struct DefHiliteOp {
    OpcodeLoad load(QuickDrawDataReader&) { return Unit{}; }
    std::string description() const { return "DefHiliteOp"; }
};

// How a reserved opcode's data is passed over.
struct ReservedOpType {
    enum class Kind { fixedLength, readLength, selfSizedLength };
    Kind kind = Kind::fixedLength;
    std::int64_t bytes = 0;  // fixedLength: the bytes; readLength: the width of the length field
    std::string description() const;  // "fixedLength(bytes: 8)", "selfSizedLength"
};

struct ReservedOp {
    std::uint16_t code = 0;
    ReservedOpType reservedType;
    std::int64_t length = 0;  // bytes passed over, set by load
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;
};

// Rectangles, rounded rectangles and ovals: the same shape as the previous one of its kind when
// `same` (no data), else a rectangle.
struct RectOp {
    bool same = false;
    QDVerb verb = QDVerb::frame;
    std::optional<QDRect> rect;
    OpcodeLoad load(QuickDrawDataReader& reader);
    // The rectangle when the verb is clip.
    std::optional<QDRect> clipRect() const { return verb == QDVerb::clip ? rect : std::nullopt; }
    std::string description() const;
};

struct RoundRectOp {
    bool same = false;
    QDVerb verb = QDVerb::frame;
    std::optional<QDRect> rect;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;
};

struct OvalOp {
    bool same = false;
    QDVerb verb = QDVerb::frame;
    std::optional<QDRect> rect;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;
};

struct ArcOp {
    bool same = false;
    QDVerb verb = QDVerb::frame;
    QDRect rect;  // zero for the same-shape group
    std::int16_t startAngle = 0;
    std::int16_t angle = 0;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;
};

struct PolygonOp {
    QDVerb verb = QDVerb::frame;
    std::optional<QDPolygon> poly;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;
};

struct RegionOp {
    QDVerb verb = QDVerb::frame;
    std::optional<QDRegion> region;
    OpcodeLoad load(QuickDrawDataReader& reader);
    // The region's bounding box when the verb is clip.
    std::optional<QDRect> clipRect() const;
    std::string description() const;
};

struct LineDestination {
    enum class Kind { unset, relative, absolute };
    Kind kind = Kind::unset;
    QDDelta delta;  // relative
    QDPoint point;  // absolute
};

struct LineOp {
    bool isShort = false;  // the end is a delta of two signed bytes
    bool from = false;     // the line starts at the pen location
    std::optional<QDPoint> start;
    LineDestination end;
    OpcodeLoad load(QuickDrawDataReader& reader);
    // The start (or `current`) followed by the end point.
    std::vector<QDPoint> getPoints(QDPoint current) const;
    std::string description() const;  // "Line <start> → <end>"
};

struct OriginOp {
    QDDelta delta;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "OriginOp " + delta.description(); }
};

struct ColorOp {
    bool rgb = false;
    QDColorSelection selection = QDColorSelection::foreground;
    QDColor color = QDColor::fromRGB(RGBColor::make(0xFFFF, 0xFFFF, 0xFFFF));
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;  // "ColorOp: selection colour"
};

struct PatternOp {
    QDVerb verb = QDVerb::frame;
    QDPattern pattern;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "PatternOp " + QuickDraw::description(verb) + " " + pattern.description(); }
};

struct PixPatternOp {
    QDVerb verb = QDVerb::frame;
    QDPixPattern patternType;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "PixPatternOp " + QuickDraw::description(verb) + " " + patternType.description(); }
};

struct PenSizeOp {
    QDPoint penSize;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "PenSizeOp " + penSize.description(); }
};

struct PenModeOp {
    QuickDrawMode mode;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "PenModeOp " + mode.description(); }
};

// Corner width (dh) and height (dv) of rounded rectangles.
struct OvalSizeOp {
    QDDelta size;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "OvalSizeOp " + size.description(); }
};

struct PnLocHFracOp {
    FixedPoint penFraction;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "PnLocHFracOp " + penFraction.description(); }
};

struct FontOp {
    bool longOp = false;
    std::optional<std::int64_t> fontId;
    std::optional<std::string> fontName;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;
};

struct FontSizeOp {
    FixedPoint textSize;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "FontSizeOp " + textSize.description(); }
};

struct FontStyleOp {
    QDFontStyle fontStyle;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "FontStyleOp " + std::to_string(fontStyle.rawValue); }
};

struct TextModeOp {
    QuickDrawMode mode;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "TextModeOp " + mode.description(); }
};

// Space extra (a Fixed) or, for the character-extra opcode, a signed 16-bit whole number.
struct SpaceExtraOp {
    bool characterExtra = false;
    FixedPoint extraSpace;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "SpaceExtraOp " + extraSpace.description(); }
};

struct TextRatioOp {
    FixedPoint x = FixedPoint::one();
    FixedPoint y = FixedPoint::one();
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "TextRatioOp " + x.description() + "×" + y.description(); }
};

struct GlyphStateOp {
    QDGlyphState glyphState;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "GlyphStateOp " + std::to_string(glyphState.rawValue); }
};

struct LongTextOp {
    QDPoint position;
    std::string text;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "LongTextOp " + position.description() + " " + CaseText::quoted(text); }
};

struct DHDVTextOp {
    bool readDh = false;
    bool readDv = false;
    QDDelta delta;
    std::string text;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "DHDVTextOp " + delta.description() + " " + CaseText::quoted(text); }
};

struct BitRectOpcode {
    bool isPacked = false;
    bool hasMask = false;
    std::optional<QDRegion> mask;
    std::optional<QDBitMapInfo> bitmapInfo;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;
};

struct DirectBitOpcode {
    QDBitMapInfo bitmapInfo;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const { return "DirectBitOpcode " + bitmapInfo.description(); }
};

struct DirectBitOpcodeWithMask {
    std::optional<QDRegion> mask;
    QDBitMapInfo bitmapInfo;
    OpcodeLoad load(QuickDrawDataReader& reader);
    std::string description() const;
};

using OpCode = std::variant<NoOp, EndOp, VersionOp, Version2HeaderOp, DefHiliteOp, ReservedOp, RectOp, RoundRectOp,
                            OvalOp, ArcOp, PolygonOp, RegionOp, LineOp, OriginOp, ColorOp, PatternOp, PixPatternOp,
                            PenSizeOp, PenModeOp, OvalSizeOp, PnLocHFracOp, FontOp, FontSizeOp, FontStyleOp,
                            TextModeOp, SpaceExtraOp, TextRatioOp, GlyphStateOp, LongTextOp, DHDVTextOp,
                            BitRectOpcode, DirectBitOpcode, DirectBitOpcodeWithMask, CommentOp, QuickTimeOpcode>;

OpcodeLoad loadOpcode(OpCode& opcode, QuickDrawDataReader& reader);
std::string description(const OpCode& opcode);
// The clip rectangle of a rectangle or region opcode; none for every other opcode.
std::optional<QDRect> clipRect(const OpCode& opcode);
// Whether the opcode is a rectangle or region opcode (one that clipRect asks).
bool isClipOpcode(const OpCode& opcode);

}  // namespace QuickDraw
