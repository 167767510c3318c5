/*
 * Reads picture comment opcodes into a kind and a typed payload, and prints them as text.
 * CommentOp::load reads the raw kind and maps it through commentNames; for a long comment it also
 * reads a size. readPayload then chooses a layout by kind, and anything it cannot place is kept as
 * raw bytes. Proprietary comments from the "drw2" and "dPro" creators go to parseCanvasPayload and
 * parseClarisPayload, which parse a copy of the data in a reader of their own; the Claris path
 * reaches readClarisGradient. The commentNames table serves both directions, raw number to kind
 * and kind to printed name.
 */
#include "CatalogPreview/QuickDraw/QuickDrawComment.hpp"

#include "Support/ByteReader.hpp"

#include <cmath>
#include <iterator>

namespace QuickDraw {

namespace {

// One row of the table that pairs each comment kind with its printed name.
struct CommentName {
    CommentType type;
    const char* name;
};

// Both lookups scan this table in order and take the first match. A kind added to the enum but
// missing here reads back as unknown and prints as "unknown".
constexpr CommentName commentNames[] = {
    {CommentType::groupBegin, "groupBegin"}, {CommentType::groupEnd, "groupEnd"},
    {CommentType::proprietary, "proprietary"}, {CommentType::macDrawBegin, "macDrawBegin"},
    {CommentType::macDrawEnd, "macDrawEnd"}, {CommentType::groupedBegin, "groupedBegin"},
    {CommentType::groupedEnd, "groupedEnd"}, {CommentType::bitmapBegin, "bitmapBegin"},
    {CommentType::bitmapEnd, "bitmapEnd"}, {CommentType::textBegin, "textBegin"}, {CommentType::textEnd, "textEnd"},
    {CommentType::stringBegin, "stringBegin"}, {CommentType::stringEnd, "stringEnd"},
    {CommentType::textCenter, "textCenter"}, {CommentType::lineLayoutOff, "lineLayoutOff"},
    {CommentType::lineLayoutOn, "lineLayoutOn"}, {CommentType::lineLayoutClient, "lineLayoutClient"},
    {CommentType::polyBegin, "polyBegin"}, {CommentType::polyEnd, "polyEnd"}, {CommentType::polyCurve, "polyCurve"},
    {CommentType::polyIgnore, "polyIgnore"}, {CommentType::polySmooth, "polySmooth"},
    {CommentType::polyClose, "polyClose"}, {CommentType::arrow1, "arrow1"}, {CommentType::arrow2, "arrow2"},
    {CommentType::arrow3, "arrow3"}, {CommentType::arrowEnd, "arrowEnd"},
    {CommentType::dashedLineBegin, "dashedLineBegin"}, {CommentType::dashedLineEnd, "dashedLineEnd"},
    {CommentType::setLineWidth, "setLineWidth"}, {CommentType::postscriptStart, "postscriptStart"},
    {CommentType::postscriptEnd, "postscriptEnd"}, {CommentType::postscriptHandle, "postscriptHandle"},
    {CommentType::postscriptFile, "postscriptFile"}, {CommentType::textIsPostscript, "textIsPostscript"},
    {CommentType::resourcePostscript, "resourcePostscript"},
    {CommentType::postscriptBeginNoSave, "postscriptBeginNoSave"}, {CommentType::setGrayLevel, "setGrayLevel"},
    {CommentType::rotateBegin, "rotateBegin"}, {CommentType::rotateEnd, "rotateEnd"},
    {CommentType::rotateCenter, "rotateCenter"}, {CommentType::formsPrinting, "formsPrinting"},
    {CommentType::endFormsPrinting, "endFormsPrinting"}, {CommentType::picAutoNap, "picAutoNap"},
    {CommentType::picAutoWake, "picAutoWake"}, {CommentType::picManNap, "picManNap"},
    {CommentType::picManWake, "picManWake"}, {CommentType::iccColorProfile, "iccColorProfile"},
    {CommentType::creator, "creator"}, {CommentType::scale, "scale"},
    {CommentType::bitmapThinBegin, "bitmapThinBegin"}, {CommentType::bitmapThinEnd, "bitmapThinEnd"},
    {CommentType::picLasso, "picLasso"}, {CommentType::unknown, "unknown"},
};

// Prints only the length, for example "12 bytes", so descriptions never include the bytes
// themselves.
std::string bytesText(const std::vector<std::uint8_t>& data) {
    return std::to_string(data.size()) + " bytes";
}

// Any byte of 0x80 or above rejects the whole text; other bytes, control bytes included, are
// copied one for one, and empty data gives an empty string.
Result<std::string, QuickDrawError> asciiText(const std::vector<std::uint8_t>& data) {
    for (std::uint8_t byte : data) {
        if (byte >= 0x80) return fail(QuickDrawError::ioError("Failed decoding PostScript"));
    }
    return std::string(data.begin(), data.end());
}

// Reads the first four characters as a big-endian word, so code("drw2") compares equal to a
// creator read by readType. The argument must hold at least four bytes.
MacTypeCode code(const char* text) {
    return MacTypeCode{loadUInt32(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(text), 4),
                                  ByteOrder::big)};
}

// The payload of a comment by its kind, reading `size` bytes of data.
Result<CommentPayload, PictureError> readPayload(QuickDrawDataReader& reader, CommentType kind, std::uint16_t rawKind,
                                                 std::int64_t size) {
    using Payload = CommentPayload;
    // Each case either returns a payload or breaks when the size does not fit its layout. The
    // shared tail below then keeps the whole size as raw bytes.
    switch (kind) {
    case CommentType::proprietary:
        // The data must be longer than the four-byte creator. A size of exactly 4 falls through,
        // and those four bytes end up as raw data under the "APPL" creator.
        if (size > 4) {
            auto creator = QD_TRY(reader.readType());
            auto data = QD_TRY(reader.readData(size - 4));
            // A failure inside either creator parser propagates from here; load then passes over
            // the comment, because a proprietary comment carries a size.
            if (creator == code("drw2")) return QD_TRY(parseCanvasPayload(creator, std::move(data)));
            if (creator == code("dPro")) return QD_TRY(parseClarisPayload(creator, std::move(data)));
            return Payload{Payload::Data{creator, std::move(data)}};
        }
        break;
    case CommentType::textBegin:
        if (size > 0) {
            auto sub = QD_TRY(reader.subReader(size));
            return Payload{TextPictPayload{QD_TRY(readTextPictRecord(sub))}};
        }
        break;
    case CommentType::textCenter:
        if (size > 0) {
            auto sub = QD_TRY(reader.subReader(size));
            // The data stores vertical before horizontal, but the delta is built horizontal first;
            // the swap is deliberate, so keep it when editing.
            auto vertical = QD_TRY(sub.readFixed());
            auto horizontal = QD_TRY(sub.readFixed());
            return Payload{TextCenterPayload{{horizontal, vertical}}};
        }
        break;
    case CommentType::polySmooth:
        // Only a one-byte payload is read as a verb. The smooth flag is OR-ed in whether or not
        // the byte already had it, so 0x00 comes out with smooth set.
        if (size == 1) {
            auto verb = QD_TRY(reader.readUInt8());
            return Payload{Payload::PolySmooth{{static_cast<std::uint8_t>(verb | PolygonOptions::smooth)}}};
        }
        break;
    case CommentType::setLineWidth:
        if (size > 0) {
            auto sub = QD_TRY(reader.subReader(size));
            auto numerator = QD_TRY(sub.readInt16());
            auto denominator = QD_TRY(sub.readInt16());
            // A zero denominator is refused. Otherwise the width is the ratio, so 3 and 2 give 1.5
            // and -1 and 2 give -0.5, converted to fixed point.
            if (denominator == 0) {
                return fail(QuickDrawError::withText(QuickDrawErrorKind::corruptPayload, "Line width over zero"));
            }
            return Payload{LineWidthPayload{FixedPoint::fromDouble(double(numerator) / double(denominator))}};
        }
        break;
    case CommentType::postscriptStart:
    case CommentType::postscriptHandle:
    case CommentType::postscriptFile:
    case CommentType::postscriptBeginNoSave: {
        // The whole size is read even when it is 0, which yields an empty PostScript payload
        // rather than no payload.
        auto data = QD_TRY(reader.readData(size));
        return Payload{Payload::PostScript{QD_TRY(asciiText(data))}};
    }
    case CommentType::iccColorProfile:
        // Size 0 gives no payload and sizes 1 to 3 fall to the raw tail. Size 4 keeps only the
        // selector with no data, and size 5 or more keeps size − 4 bytes after it.
        if (size == 0) return Payload{};
        if (size >= 4) {
            auto selector = QD_TRY(reader.readUInt32());
            if (selector > 2) return fail(QuickDrawError::withText(QuickDrawErrorKind::corruptPayload, "ICC selector"));
            std::optional<std::vector<std::uint8_t>> data;
            if (size >= 5) data = QD_TRY(reader.readData(size - 4));
            return Payload{Payload::IccColorProfile{static_cast<IccProfileSelector>(selector), std::move(data)}};
        }
        break;
    case CommentType::creator: {
        // Reads a four-byte creator, passes over two bytes, then reads a rectangle, all from a
        // sub-reader of size bytes.
        auto sub = QD_TRY(reader.subReader(size));
        auto creator = QD_TRY(sub.readType());
        sub.skip(2);
        auto frame = QD_TRY(QDRect::read(sub));
        return Payload{Payload::Creator{creator, frame}};
    }
    default: break;
    }
    // A short comment always arrives with size 0, so unless its kind returned above it ends here
    // with no payload.
    if (size == 0) return Payload{};
    auto data = QD_TRY(reader.readData(size));
    // Kinds missing from the table keep their raw number, while named kinds without a parsed
    // layout are filed under the "APPL" creator.
    if (kind == CommentType::unknown) return Payload{Payload::Unknown{rawKind, std::move(data)}};
    return Payload{Payload::Data{code("APPL"), std::move(data)}};
}

}  // namespace

// Scans commentNames, so 164 gives polySmooth, while 3, which no row lists, gives unknown.
CommentType commentTypeFromRaw(std::uint16_t rawValue) {
    for (const auto& entry : commentNames) {
        if (static_cast<std::uint16_t>(entry.type) == rawValue) return entry.type;
    }
    return CommentType::unknown;
}

// polySmooth prints as "polySmooth"; a value that no row lists prints as "unknown".
std::string description(CommentType type) {
    for (const auto& entry : commentNames) {
        if (entry.type == type) return entry.name;
    }
    return "unknown";
}

// std::visit needs an overload for every variant alternative, so adding an alternative without a
// matching operator() here stops the build.
std::string CommentPayload::description() const {
    using CaseText::quoted;
    using CaseText::render;
    struct Describe {
        std::string operator()(const NoPayload&) const { return "noPayload"; }
        std::string operator()(const Data& p) const {
            return render("dataPayload", {{"creator", p.creator.description()}, {"data", bytesText(p.data)}});
        }
        // Prints a fixed placeholder in place of the PostScript source.
        std::string operator()(const PostScript&) const { return "postScriptPayLoad(postscript: <PostScript>)"; }
        std::string operator()(const TextPictPayload& p) const {
            return render("fontStatePayload", {{"fontOperation", "TextPictPayload(angle: " +
                                                                     p.textPictRecord.angle.description() + ")"}});
        }
        std::string operator()(const TextCenterPayload& p) const {
            return render("fontStatePayload", {{"fontOperation", "TextCenterPayload(center: " +
                                                                     p.center.description() + ")"}});
        }
        std::string operator()(const LineWidthPayload& p) const {
            return render("penStatePayload",
                          {{"penOperation", "LineWidthPayload(width: " + p.width.description() + ")"}});
        }
        std::string operator()(const PolySmooth& p) const {
            return render("polySmoothPayload", {{"verb", p.verb.description()}});
        }
        std::string operator()(const CanvasUnknown& p) const {
            return render("canvasPayload",
                          {{"canvas", render("canvasUnknown", {{"code", std::to_string(p.code)},
                                                               {"data", bytesText(p.data)}})}});
        }
        std::string operator()(const CanvasEnd&) const { return "canvasPayload(canvas: canvasEnd)"; }
        std::string operator()(const Creator& p) const {
            return render("creatorPayload", {{"creator", p.creator.description()}, {"frame", p.frame.description()}});
        }
        std::string operator()(const Color& p) const {
            return render("colorPayload", {{"creator", p.creator.description()},
                                           {"color", p.color.description()},
                                           {"selector", p.selector ? std::to_string(*p.selector) : "nil"}});
        }
        std::string operator()(const Unknown& p) const {
            return render("unknownPayload", {{"rawType", std::to_string(p.rawType)}, {"data", bytesText(p.data)}});
        }
        std::string operator()(const IccColorProfile& p) const {
            return render("iccColorProfilePayload",
                          {{"selector", std::to_string(static_cast<std::uint32_t>(p.selector))},
                           {"data", p.data ? bytesText(*p.data) : "nil"}});
        }
        std::string operator()(const Gradient& p) const {
            // A linear gradient at 45 degrees with two colours gives "linear(angleDegrees: 45) 2
            // colors".
            std::string type = p.gradient.type == GradientDescription::Type::radial
                                   ? "radial"
                                   : "linear(angleDegrees: " + std::to_string(p.gradient.angleDegrees) + ")";
            return render("gradientPayload", {{"creator", p.creator.description()},
                                              {"gradient", type + " " + std::to_string(p.gradient.colors.size()) +
                                                               " colors"}});
        }
        std::string operator()(const GradientEnd& p) const {
            return render("gradientEndPayload", {{"creator", p.creator.description()}});
        }
        std::string operator()(const ClarisUnknown& p) const {
            return render("clarisPayload",
                          {{"claris", render("clarisUnknown", {{"code", std::to_string(p.code)},
                                                               {"data", bytesText(p.data)}})}});
        }
    };
    return std::visit(Describe{}, value);
}

Result<Unit, PictureError> CommentOp::load(QuickDrawDataReader& reader) {
    // Reading order: the kind word first, then, only for a long comment, a 16-bit size; a short
    // comment uses size 0.
    auto rawKind = QD_TRY(reader.readUInt16());
    kind = commentTypeFromRaw(rawKind);
    std::int64_t size = longComment ? QD_TRY(reader.readUInt16()) : 0;
    // The data start is recorded before any payload read, so a failed read can still be carried to
    // the comment's end.
    std::size_t dataStart = reader.currentIndex();
    auto read = readPayload(reader, kind, rawKind, size);
    if (read) {
        payload = std::move(read).value();
        return Unit{};
    }
    // A long comment that cannot be understood is passed over whole, when its data is there.
    if (longComment && dataStart + static_cast<std::size_t>(size) <= reader.data().size()) {
        // Moves by the difference from where the failed read stopped: data starting at 100 with
        // size 20 and a failure at 106 skips 14, leaving the reader at 120.
        reader.skip(static_cast<std::int64_t>(dataStart + static_cast<std::size_t>(size)) -
                    static_cast<std::int64_t>(reader.currentIndex()));
        payload = CommentPayload{};
        return Unit{};
    }
    // Reached for a short comment, or for a long one whose stated size runs past the reader's
    // data.
    return fail(read.error());
}

std::string CommentOp::description() const {
    return "CommentOp " + QuickDraw::description(kind) + ": [" + payload.description() + "]";
}

Result<CommentPayload, QuickDrawError> parseCanvasPayload(MacTypeCode creator, std::vector<std::uint8_t> data) {
    // Parses within its own reader over the moved data, so the outer reader's position does not
    // depend on how far this reads.
    auto reader = QD_TRY(QuickDrawDataReader::make(std::move(data)));
    auto canvasCode = QD_TRY(reader.readUInt16());
    // After the code word come 10 bytes that are passed over, an eight-byte CMYK value and a
    // Pascal-string name. The code word is also stored as the colour's selector.
    if (canvasCode == 0xF7D3) {
        reader.skip(10);
        auto cmyk = QD_TRY(readCMKY(reader));
        auto name = QD_TRY(reader.readPascalString());
        return CommentPayload{CommentPayload::Color{creator, QDColor::fromCMYK(cmyk, std::move(name)), canvasCode}};
    }
    if (canvasCode == 0x0044) return CommentPayload{CommentPayload::CanvasEnd{}};
    // Any other code keeps the bytes that follow the code word.
    return CommentPayload{CommentPayload::CanvasUnknown{canvasCode, reader.readFullData()}};
}

Result<CommentPayload, QuickDrawError> parseClarisPayload(MacTypeCode creator, std::vector<std::uint8_t> data) {
    auto reader = QD_TRY(QuickDrawDataReader::make(std::move(data)));
    // The code is read signed: 22 starts a gradient, 21 ends one, and anything else keeps the rest
    // of the data.
    auto clarisCode = QD_TRY(reader.readInt16());
    if (clarisCode == 22) return CommentPayload{CommentPayload::Gradient{creator, QD_TRY(readClarisGradient(reader))}};
    if (clarisCode == 21) return CommentPayload{CommentPayload::GradientEnd{creator}};
    return CommentPayload{CommentPayload::ClarisUnknown{clarisCode, reader.readFullData()}};
}

// The layout is a type word, 6 bytes passed over, four 8-byte colour slots (red, green and blue
// words, then 2 bytes passed over), a mask byte and an angle byte: 42 bytes in all.
Result<GradientDescription, QuickDrawError> readClarisGradient(QuickDrawDataReader& reader) {
    auto type = QD_TRY(reader.readUInt16());
    reader.skip(6);
    QDColor slots[4];
    for (auto& slot : slots) {
        auto red = QD_TRY(reader.readUInt16());
        auto green = QD_TRY(reader.readUInt16());
        auto blue = QD_TRY(reader.readUInt16());
        reader.skip(2);
        slot = QDColor::fromRGB(RGBColor::make(red, green, blue));
    }
    auto mask = QD_TRY(reader.readUInt8());
    auto angle = QD_TRY(reader.readUInt8());
    GradientDescription gradient;
    for (int i = 0; i < 4; ++i) {
        // Bits 0x80, 0x40, 0x20 and 0x10 select slots 0 to 3, and the low four bits are ignored. A
        // mask of 0xA0 keeps slots 0 and 2, in slot order.
        if (mask & (0x80 >> i)) gradient.colors.push_back(slots[i]);
    }
    // The type is checked only after all 42 bytes are read. Type 0 is linear, with the angle taken
    // as an unsigned byte from 0 to 255; type 2 is radial; any other type fails.
    switch (type) {
    case 0:
        gradient.type = GradientDescription::Type::linear;
        gradient.angleDegrees = angle;
        return gradient;
    case 2: gradient.type = GradientDescription::Type::radial; return gradient;
    default: return fail(QuickDrawError::ioError("Unknwon gradient type " + std::to_string(type)));
    }
}

}  // namespace QuickDraw
