/*
 * Reads each picture opcode's data into its record and formats the record as text. loadOpcode and
 * description dispatch over the OpCode variant to the held record's own load and description. The
 * flags on a record (same, from, isShort, longOp, hasMask and others) decide what load reads, so
 * they must be set before loading. A failed read returns early through QD_TRY and leaves the
 * record partly filled. clipRect and isClipOpcode let callers pick out clipping among rectangle
 * and region opcodes.
 */
#include "CatalogPreview/QuickDraw/QuickDrawOpcodes.hpp"

#include <cstdio>

namespace QuickDraw {

namespace {

// Shared text of the rectangle-like opcodes: the name, the verb, "same" when the previous shape is
// reused, then the rectangle if one is held.
std::string shapeText(const char* name, bool same, QDVerb verb, const std::optional<QDRect>& rect) {
    std::string text = std::string(name) + " " + description(verb);
    if (same) text += " same";
    if (rect) text += " " + rect->description();
    return text;
}

// A same-shape opcode has no data, so an empty optional is returned without touching the reader;
// otherwise exactly one rectangle is read.
Result<std::optional<QDRect>, QuickDrawError> readShape(QuickDrawDataReader& reader, bool same) {
    if (same) return std::optional<QDRect>{};
    return std::optional<QDRect>{QD_TRY(QDRect::read(reader))};
}

}  // namespace

OpcodeLoad VersionOp::load(QuickDrawDataReader& reader) {
    // Any version value is kept without a check; only the value 2 triggers the extra byte read.
    version = QD_TRY(reader.readUInt8());
    // The 0xFF that completes the version 2 word.
    if (version == 2) QD_TRY(reader.readUInt8());
    return Unit{};
}

OpcodeLoad Version2HeaderOp::load(QuickDrawDataReader& reader) {
    headerVersion = QD_TRY(reader.readInt16());
    // Two reserved bytes follow the version word in both layouts and are passed over unread.
    reader.skip(2);
    if (headerVersion == -1) {
        // The Fixed fields come as left, top, right, bottom, but QDRect takes (top, left) then
        // (bottom, right), hence the reordering.
        auto left = QD_TRY(reader.readFixed());
        auto top = QD_TRY(reader.readFixed());
        auto right = QD_TRY(reader.readFixed());
        auto bottom = QD_TRY(reader.readFixed());
        fixedFrame = QDRect{{top, left}, {bottom, right}};
    } else {
        auto hRes = QD_TRY(reader.readFixed());
        auto vRes = QD_TRY(reader.readFixed());
        resolution = {hRes, vRes};
        srcRect = QD_TRY(QDRect::read(reader));
    }
    // Four reserved bytes close both layouts; the -1 layout totals 2 + 2 + 16 + 4 = 24 bytes after
    // the opcode.
    reader.skip(4);
    return Unit{};
}

std::string Version2HeaderOp::description() const {
    // The -1 form is recognised by fixedFrame being set rather than by headerVersion.
    if (fixedFrame) return "Version2HeaderOp -1 " + fixedFrame->description();
    return "Version2HeaderOp " + std::to_string(headerVersion) + " " + srcRect.description() + " @ " +
           resolution.description();
}

std::string ReservedOpType::description() const {
    switch (kind) {
    case Kind::fixedLength: return CaseText::render("fixedLength", {{"bytes", std::to_string(bytes)}});
    case Kind::readLength: return CaseText::render("readLength", {{"bytes", std::to_string(bytes)}});
    case Kind::selfSizedLength: return "selfSizedLength";
    }
    return {};
}

OpcodeLoad ReservedOp::load(QuickDrawDataReader& reader) {
    switch (reservedType.kind) {
    case ReservedOpType::Kind::fixedLength: length = reservedType.bytes; break;
    case ReservedOpType::Kind::readLength:
        // Only 1-, 2- and 4-byte unsigned length fields are read; any other width fails before
        // reading, carrying text such as readLength(bytes: 3).
        switch (reservedType.bytes) {
        case 1: length = QD_TRY(reader.readUInt8()); break;
        case 2: length = QD_TRY(reader.readUInt16()); break;
        case 4: length = QD_TRY(reader.readUInt32()); break;
        default:
            return fail(QuickDrawError::withText(QuickDrawErrorKind::invalidReservedSize, reservedType.description()));
        }
        break;
    case ReservedOpType::Kind::selfSizedLength: {
        // The self-sized word counts its own two bytes, so a word of 10 leaves 8 to skip; a word
        // under 2 is rejected rather than underflowing.
        auto size = QD_TRY(reader.readUInt16());
        if (size < 2) {
            return fail(QuickDrawError::withText(QuickDrawErrorKind::invalidReservedSize, reservedType.description()));
        }
        length = size - 2;
        break;
    }
    }
    // Passed over unread: a length past the end fails the next read instead.
    reader.skip(length);
    return Unit{};
}

std::string ReservedOp::description() const {
    char code4[8];
    // At least four upper-case hex digits with zero padding, so code 0xA1 prints as 0x00A1.
    std::snprintf(code4, sizeof code4, "%04X", code);
    return std::string("ReservedOp 0x") + code4 + " " + reservedType.description() + " " + std::to_string(length) +
           " bytes";
}

// After a same-shape opcode, rect stays empty.
OpcodeLoad RectOp::load(QuickDrawDataReader& reader) {
    rect = QD_TRY(readShape(reader, same));
    return Unit{};
}

std::string RectOp::description() const { return shapeText("RectOp", same, verb, rect); }

OpcodeLoad RoundRectOp::load(QuickDrawDataReader& reader) {
    rect = QD_TRY(readShape(reader, same));
    return Unit{};
}

std::string RoundRectOp::description() const { return shapeText("RoundRectOp", same, verb, rect); }

OpcodeLoad OvalOp::load(QuickDrawDataReader& reader) {
    rect = QD_TRY(readShape(reader, same));
    return Unit{};
}

std::string OvalOp::description() const { return shapeText("OvalOp", same, verb, rect); }

OpcodeLoad ArcOp::load(QuickDrawDataReader& reader) {
    // Unlike the other shapes, a same arc still carries its two angles, and rect keeps its default
    // value.
    if (!same) rect = QD_TRY(QDRect::read(reader));
    startAngle = QD_TRY(reader.readInt16());
    angle = QD_TRY(reader.readInt16());
    return Unit{};
}

std::string ArcOp::description() const {
    // The plain QDRect converts to a set optional, so the rectangle is printed even for a same
    // arc.
    return shapeText("ArcOp", same, verb, rect) + " " + std::to_string(startAngle) + "° " + std::to_string(angle) + "°";
}

OpcodeLoad PolygonOp::load(QuickDrawDataReader& reader) {
    poly = QD_TRY(QDPolygon::read(reader));
    return Unit{};
}

std::string PolygonOp::description() const {
    return "PolygonOp " + QuickDraw::description(verb) + (poly ? " " + poly->description() : std::string());
}

OpcodeLoad RegionOp::load(QuickDrawDataReader& reader) {
    region = QD_TRY(QDRegion::read(reader));
    return Unit{};
}

// Only a clip verb with a loaded region yields a rectangle, and the region is reduced to its
// bounding box.
std::optional<QDRect> RegionOp::clipRect() const {
    if (verb == QDVerb::clip && region) return region->boundingBox;
    return std::nullopt;
}

std::string RegionOp::description() const {
    return "RegionOp " + QuickDraw::description(verb) + (region ? " " + region->description() : std::string());
}

OpcodeLoad LineOp::load(QuickDrawDataReader& reader) {
    // With from set, no start is read, so getPoints falls back to the current pen location.
    if (!from) start = QD_TRY(QDPoint::read(reader));
    if (isShort) {
        // The short form's signed offsets, horizontal then vertical, each lie in -128..127.
        auto dh = QD_TRY(reader.readInt8());
        auto dv = QD_TRY(reader.readInt8());
        end = {LineDestination::Kind::relative, {FixedPoint::whole(dh), FixedPoint::whole(dv)}, {}};
    } else {
        end = {LineDestination::Kind::absolute, {}, QD_TRY(QDPoint::read(reader))};
    }
    return Unit{};
}

std::vector<QDPoint> LineOp::getPoints(QDPoint current) const {
    QDPoint first = start.value_or(current);
    switch (end.kind) {
    case LineDestination::Kind::relative:
        // The delta is added to the start, with QDPoint built vertical first: a start of (v 10, h
        // 20) with dh 3, dv -2 ends at (v 8, h 23).
        return {first, {first.vertical + end.delta.dv, first.horizontal + end.delta.dh}};
    case LineDestination::Kind::absolute: return {first, end.point};
    // An end that was never loaded yields only the start point.
    case LineDestination::Kind::unset: return {first};
    }
    return {first};
}

std::string LineOp::description() const {
    std::string text = "Line " + (start ? start->description() : std::string("pen")) + " → ";
    switch (end.kind) {
    case LineDestination::Kind::relative: return text + end.delta.description();
    case LineDestination::Kind::absolute: return text + end.point.description();
    case LineDestination::Kind::unset: return text + "unset";
    }
    return text;
}

OpcodeLoad OriginOp::load(QuickDrawDataReader& reader) {
    // The horizontal offset is read first, matching QDDelta's dh, dv order.
    auto dh = QD_TRY(reader.readInt16());
    auto dv = QD_TRY(reader.readInt16());
    delta = {FixedPoint::whole(dh), FixedPoint::whole(dv)};
    return Unit{};
}

OpcodeLoad ColorOp::load(QuickDrawDataReader& reader) {
    // An RGB colour is three unsigned 16-bit channels; otherwise a 32-bit classic colour code
    // follows.
    if (rgb) {
        auto red = QD_TRY(reader.readUInt16());
        auto green = QD_TRY(reader.readUInt16());
        auto blue = QD_TRY(reader.readUInt16());
        color = QDColor::fromRGB(RGBColor::make(red, green, blue));
        return Unit{};
    }
    auto code = QD_TRY(reader.readUInt32());
    auto qd1 = qd1ColorFromRaw(code);
    // A code with no QD1 colour fails the load, and the raw code becomes the error's colorCode.
    if (!qd1) return fail(QuickDrawError::withNumber(QuickDrawErrorKind::unsupportedQD1Color, code));
    color = QDColor::fromQD1(*qd1);
    return Unit{};
}

std::string ColorOp::description() const {
    return "ColorOp: " + QuickDraw::description(selection) + " " + color.description();
}

OpcodeLoad PatternOp::load(QuickDrawDataReader& reader) {
    pattern = QDPattern::fromBytes(QD_TRY(reader.readSlice(8)).bytes);
    return Unit{};
}

OpcodeLoad PixPatternOp::load(QuickDrawDataReader& reader) {
    // Both forms begin with the type word and an 8-byte pattern. Type 2 then adds one RGB colour;
    // any other type is read as a pixmap pattern, header first, then its data using that header.
    auto type = QD_TRY(reader.readUInt16());
    auto pattern = QDPattern::fromBytes(QD_TRY(reader.readSlice(8)).bytes);
    if (type == 2) {
        auto red = QD_TRY(reader.readUInt16());
        auto green = QD_TRY(reader.readUInt16());
        auto blue = QD_TRY(reader.readUInt16());
        patternType = {QDPixPattern::Kind::color, pattern, QDColor::fromRGB(RGBColor::make(red, green, blue)), nullptr};
        return Unit{};
    }
    auto bitmap = QD_TRY(readQDBitMapInfoStart(reader, true));
    bitmap.data = QD_TRY(readQDBitMapInfoData(reader, bitmap));
    // The bitmap is held through a shared pointer to const, so copies of the record share one
    // unchangeable bitmap.
    patternType = {QDPixPattern::Kind::pattern, pattern, {}, std::make_shared<const QDBitMapInfo>(std::move(bitmap))};
    return Unit{};
}

OpcodeLoad PenSizeOp::load(QuickDrawDataReader& reader) {
    penSize = QD_TRY(QDPoint::read(reader));
    return Unit{};
}

OpcodeLoad PenModeOp::load(QuickDrawDataReader& reader) {
    mode = QuickDrawMode{QD_TRY(reader.readUInt16())};
    return Unit{};
}

OpcodeLoad OvalSizeOp::load(QuickDrawDataReader& reader) {
    auto point = QD_TRY(QDPoint::read(reader));
    // QDDelta takes dh first, so the point's horizontal part becomes the corner width and its
    // vertical part the height.
    size = {point.horizontal, point.vertical};
    return Unit{};
}

OpcodeLoad PnLocHFracOp::load(QuickDrawDataReader& reader) {
    // The 16-bit word is stored as raw fixed-point bits, unlike FontSizeOp, which makes a whole
    // number.
    penFraction = FixedPoint::raw(QD_TRY(reader.readUInt16()));
    return Unit{};
}

OpcodeLoad FontOp::load(QuickDrawDataReader& reader) {
    if (longOp) QD_TRY(reader.readUInt16());  // the data length, implied by the name
    fontId = QD_TRY(reader.readUInt16());
    // Only the long form carries a name; after a successful load, fontId is always set.
    if (longOp) fontName = QD_TRY(reader.readPascalString());
    return Unit{};
}

std::string FontOp::description() const {
    std::string text = "FontOp " + (fontId ? std::to_string(*fontId) : std::string("none"));
    if (fontName) text += " " + CaseText::quoted(*fontName);
    return text;
}

OpcodeLoad FontSizeOp::load(QuickDrawDataReader& reader) {
    textSize = FixedPoint::whole(QD_TRY(reader.readUInt16()));
    return Unit{};
}

OpcodeLoad FontStyleOp::load(QuickDrawDataReader& reader) {
    fontStyle = QDFontStyle{QD_TRY(reader.readUInt8())};
    return Unit{};
}

OpcodeLoad TextModeOp::load(QuickDrawDataReader& reader) {
    mode = QuickDrawMode{QD_TRY(reader.readUInt16())};
    return Unit{};
}

OpcodeLoad SpaceExtraOp::load(QuickDrawDataReader& reader) {
    extraSpace = characterExtra ? FixedPoint::whole(QD_TRY(reader.readInt16())) : QD_TRY(reader.readFixed());
    return Unit{};
}

OpcodeLoad TextRatioOp::load(QuickDrawDataReader& reader) {
    auto numerator = QD_TRY(QDPoint::read(reader));
    auto denominator = QD_TRY(QDPoint::read(reader));
    // Either zero component fails before any division, leaving x and y at their defaults.
    if (denominator.horizontal == FixedPoint::zero() || denominator.vertical == FixedPoint::zero()) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::invalidFract, "Zero denominator"));
    }
    // Each axis is divided on its own: numerator (v 2, h 3) over (v 1, h 4) gives x 0.75 and y 2.
    x = FixedPoint::fromDouble(numerator.horizontal.value() / denominator.horizontal.value());
    y = FixedPoint::fromDouble(numerator.vertical.value() / denominator.vertical.value());
    return Unit{};
}

OpcodeLoad GlyphStateOp::load(QuickDrawDataReader& reader) {
    auto length = QD_TRY(reader.readUInt16());
    // The length counts the four flag bytes, so a value under 4 is corrupt; any bytes past them
    // are skipped.
    if (length < 4) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::corruptPayload,
                                             "GlyphState too short: " + std::to_string(length)));
    }
    std::uint8_t state = 0;
    // Each nonzero byte sets its bit in read order, so bytes 1, 0, 5, 0 give state 0x05.
    for (std::uint8_t bit : {0x01, 0x02, 0x04, 0x08}) {
        if (QD_TRY(reader.readUInt8()) != 0) state |= bit;
    }
    glyphState = QDGlyphState{state};
    reader.skip(length - 4);
    return Unit{};
}

OpcodeLoad LongTextOp::load(QuickDrawDataReader& reader) {
    position = QD_TRY(QDPoint::read(reader));
    text = QD_TRY(reader.readPascalString());
    return Unit{};
}

OpcodeLoad DHDVTextOp::load(QuickDrawDataReader& reader) {
    // An offset that is not read counts as 0; offsets that are read are unsigned bytes, 0..255,
    // with dh before dv.
    std::int64_t dh = readDh ? QD_TRY(reader.readUInt8()) : 0;
    std::int64_t dv = readDv ? QD_TRY(reader.readUInt8()) : 0;
    delta = {FixedPoint::whole(dh), FixedPoint::whole(dv)};
    text = QD_TRY(reader.readPascalString());
    return Unit{};
}

OpcodeLoad BitRectOpcode::load(QuickDrawDataReader& reader) {
    if (!hasMask) {
        bitmapInfo = QD_TRY(readQDBitMapInfo(reader, isPacked));
        return Unit{};
    }
    // With a mask the order is: header, source rectangle, destination rectangle, mode, mask
    // region, then the pixel rows.
    auto info = QD_TRY(readQDBitMapInfoStart(reader, isPacked));
    info.srcRect = QD_TRY(QDRect::read(reader));
    info.dstRect = QD_TRY(QDRect::read(reader));
    info.mode = QuickDrawMode{QD_TRY(reader.readUInt16())};
    mask = QD_TRY(QDRegion::read(reader));
    QD_TRY(readQDBitMapInfoRows(reader, info));
    // bitmapInfo is set only after the rows are read, but mask may already be set when a row read
    // fails.
    bitmapInfo = std::move(info);
    return Unit{};
}

std::string BitRectOpcode::description() const {
    std::string text = "BitRectOpcode";
    if (mask) text += " mask: " + mask->description();
    if (bitmapInfo) text += " " + bitmapInfo->description();
    return text;
}

OpcodeLoad DirectBitOpcode::load(QuickDrawDataReader& reader) {
    bitmapInfo = QD_TRY(readQDPixMapInfoStart(reader));
    // The pixel-data read's result is returned as the load's result.
    return readDirectPixMapData(reader, bitmapInfo);
}

OpcodeLoad DirectBitOpcodeWithMask::load(QuickDrawDataReader& reader) {
    bitmapInfo = QD_TRY(readQDPixMapInfoStart(reader));
    // The mask region lies between the pixmap header and its pixel data.
    mask = QD_TRY(QDRegion::read(reader));
    return readDirectPixMapData(reader, bitmapInfo);
}

std::string DirectBitOpcodeWithMask::description() const {
    return "DirectBitOpcodeWithMask" + (mask ? " mask: " + mask->description() : std::string()) + " " +
           bitmapInfo.description();
}

OpcodeLoad loadOpcode(OpCode& opcode, QuickDrawDataReader& reader) {
    // Every alternative must supply load(QuickDrawDataReader&) returning OpcodeLoad, or std::visit
    // will not compile.
    return std::visit([&reader](auto& op) { return op.load(reader); }, opcode);
}

std::string description(const OpCode& opcode) {
    return std::visit([](const auto& op) { return op.description(); }, opcode);
}

bool isClipOpcode(const OpCode& opcode) {
    // Only the type is checked, not the verb, so a framed RectOp counts too; clipRect then returns
    // none for it.
    return std::holds_alternative<RectOp>(opcode) || std::holds_alternative<RegionOp>(opcode);
}

std::optional<QDRect> clipRect(const OpCode& opcode) {
    // RoundRectOp and OvalOp are not consulted, so clipping with those shapes yields no rectangle.
    if (auto* rect = std::get_if<RectOp>(&opcode)) return rect->clipRect();
    if (auto* region = std::get_if<RegionOp>(&opcode)) return region->clipRect();
    return std::nullopt;
}

}  // namespace QuickDraw
