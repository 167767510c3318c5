/*
 * Turns the bytes of a picture into a QDPicture. parse reads the size word and the frame, then
 * calls parseOne until the end opcode, an error, the opcode cap or the reader's clock stops it.
 * Each opcode number goes through decode, which walks the ascending opcodeTable to build an empty
 * OpCode; loadOpcode then fills it from the same reader. Version opcodes and version-2 header
 * opcodes are applied to the picture at once, so a version read earlier is what the next
 * readOpcode call receives. The error that ended the list is kept in stopError_, and the picture
 * read so far is still returned.
 */
#include "CatalogPreview/QuickDraw/QuickDrawParser.hpp"

#include "Platform/Log/Log.hpp"

#include <chrono>
#include <cstdio>

namespace QuickDraw {

namespace {

// Opcodes with no model of their own become ReservedOp values holding their number, a
// ReservedOpType kind and a byte count. The three helpers differ only in the kind they set, and
// selfSized always passes 0.
OpCode fixedLength(std::uint16_t code, std::int64_t bytes) {
    return ReservedOp{code, {ReservedOpType::Kind::fixedLength, bytes}};
}
OpCode readLength(std::uint16_t code, std::int64_t bytes) {
    return ReservedOp{code, {ReservedOpType::Kind::readLength, bytes}};
}
OpCode selfSized(std::uint16_t code) {
    return ReservedOp{code, {ReservedOpType::Kind::selfSizedLength, 0}};
}
// Shapes come in groups of five: frame, paint, erase, invert, fill.
QDVerb verbOf(std::uint16_t code, std::uint16_t first) {
    // Subtracting the group's first code gives the verb's index: 0x33 in the group starting at
    // 0x30 gives 3, the fourth verb. Every table row passes codes from a five-code group, so the
    // result is always 0 to 4.
    return static_cast<QDVerb>(code - first);
}

// One inclusive range of opcode numbers and its factory. decode stops at the first row whose range
// holds the number, so a later row overlapping an earlier one would never be reached.
struct OpcodeRow {
    std::uint16_t first;
    std::uint16_t last;
    // The factory receives the actual number so a range row can derive its result from it: in
    // 0x0300 to 0x0BFF the count is 2 * (c / 256), so 0x0305 gives 2 * 3 = 6.
    OpCode (*make)(std::uint16_t code);
};

// Every opcode number, in ascending ranges. A new opcode is a new row.
constexpr OpcodeRow opcodeTable[] = {
    {0x0000, 0x0000, [](std::uint16_t) -> OpCode { return NoOp{}; }},
    {0x0001, 0x0001, [](std::uint16_t) -> OpCode { return RegionOp{QDVerb::clip}; }},
    {0x0002, 0x0002, [](std::uint16_t c) { return fixedLength(c, 8); }},  // background pattern
    {0x0003, 0x0003, [](std::uint16_t) -> OpCode { return FontOp{false}; }},
    {0x0004, 0x0004, [](std::uint16_t) -> OpCode { return FontStyleOp{}; }},
    {0x0005, 0x0005, [](std::uint16_t) -> OpCode { return TextModeOp{}; }},
    {0x0006, 0x0006, [](std::uint16_t) -> OpCode { return SpaceExtraOp{false}; }},
    {0x0007, 0x0007, [](std::uint16_t) -> OpCode { return PenSizeOp{}; }},
    {0x0008, 0x0008, [](std::uint16_t) -> OpCode { return PenModeOp{}; }},
    {0x0009, 0x0009, [](std::uint16_t) -> OpCode { return PatternOp{QDVerb::frame}; }},
    {0x000A, 0x000A, [](std::uint16_t) -> OpCode { return PatternOp{QDVerb::fill}; }},
    {0x000B, 0x000B, [](std::uint16_t) -> OpCode { return OvalSizeOp{}; }},
    {0x000C, 0x000C, [](std::uint16_t) -> OpCode { return OriginOp{}; }},
    {0x000D, 0x000D, [](std::uint16_t) -> OpCode { return FontSizeOp{}; }},
    {0x000E, 0x000E, [](std::uint16_t) -> OpCode { return ColorOp{false, QDColorSelection::foreground}; }},
    {0x000F, 0x000F, [](std::uint16_t) -> OpCode { return ColorOp{false, QDColorSelection::background}; }},
    {0x0010, 0x0010, [](std::uint16_t) -> OpCode { return TextRatioOp{}; }},
    {0x0011, 0x0011, [](std::uint16_t) -> OpCode { return VersionOp{}; }},
    {0x0012, 0x0012, [](std::uint16_t) -> OpCode { return PixPatternOp{QDVerb::erase}; }},
    {0x0013, 0x0013, [](std::uint16_t) -> OpCode { return PixPatternOp{QDVerb::frame}; }},
    {0x0014, 0x0014, [](std::uint16_t) -> OpCode { return PixPatternOp{QDVerb::fill}; }},
    {0x0015, 0x0015, [](std::uint16_t) -> OpCode { return PnLocHFracOp{}; }},
    {0x0016, 0x0016, [](std::uint16_t) -> OpCode { return SpaceExtraOp{true}; }},
    {0x0017, 0x0019, [](std::uint16_t c) { return fixedLength(c, 0); }},
    {0x001A, 0x001A, [](std::uint16_t) -> OpCode { return ColorOp{true, QDColorSelection::foreground}; }},
    {0x001B, 0x001B, [](std::uint16_t) -> OpCode { return ColorOp{true, QDColorSelection::background}; }},
    {0x001C, 0x001C, [](std::uint16_t c) { return fixedLength(c, 0); }},  // highlight mode
    {0x001D, 0x001D, [](std::uint16_t) -> OpCode { return ColorOp{true, QDColorSelection::highlight}; }},
    {0x001E, 0x001E, [](std::uint16_t) -> OpCode { return DefHiliteOp{}; }},
    {0x001F, 0x001F, [](std::uint16_t) -> OpCode { return ColorOp{true, QDColorSelection::operations}; }},
    {0x0020, 0x0020, [](std::uint16_t) -> OpCode { return LineOp{false, false}; }},
    {0x0021, 0x0021, [](std::uint16_t) -> OpCode { return LineOp{false, true}; }},
    {0x0022, 0x0022, [](std::uint16_t) -> OpCode { return LineOp{true, false}; }},
    {0x0023, 0x0023, [](std::uint16_t) -> OpCode { return LineOp{true, true}; }},
    {0x0024, 0x0027, [](std::uint16_t c) { return readLength(c, 2); }},
    {0x0028, 0x0028, [](std::uint16_t) -> OpCode { return LongTextOp{}; }},
    {0x0029, 0x0029, [](std::uint16_t) -> OpCode { return DHDVTextOp{true, false}; }},
    {0x002A, 0x002A, [](std::uint16_t) -> OpCode { return DHDVTextOp{false, true}; }},
    {0x002B, 0x002B, [](std::uint16_t) -> OpCode { return DHDVTextOp{true, true}; }},
    {0x002C, 0x002C, [](std::uint16_t) -> OpCode { return FontOp{true}; }},
    {0x002D, 0x002D, [](std::uint16_t c) { return fixedLength(c, 10); }},  // line justification
    {0x002E, 0x002E, [](std::uint16_t) -> OpCode { return GlyphStateOp{}; }},
    {0x002F, 0x002F, [](std::uint16_t c) { return readLength(c, 2); }},
    {0x0030, 0x0034, [](std::uint16_t c) -> OpCode { return RectOp{false, verbOf(c, 0x30)}; }},
    {0x0035, 0x0037, [](std::uint16_t c) { return fixedLength(c, 8); }},
    {0x0038, 0x003C, [](std::uint16_t c) -> OpCode { return RectOp{true, verbOf(c, 0x38)}; }},
    {0x003D, 0x003F, [](std::uint16_t c) { return fixedLength(c, 0); }},
    {0x0040, 0x0044, [](std::uint16_t c) -> OpCode { return RoundRectOp{false, verbOf(c, 0x40)}; }},
    {0x0045, 0x0047, [](std::uint16_t c) { return fixedLength(c, 8); }},
    {0x0048, 0x004C, [](std::uint16_t c) -> OpCode { return RoundRectOp{true, verbOf(c, 0x48)}; }},
    {0x004D, 0x004F, [](std::uint16_t c) { return fixedLength(c, 0); }},
    {0x0050, 0x0054, [](std::uint16_t c) -> OpCode { return OvalOp{false, verbOf(c, 0x50)}; }},
    {0x0055, 0x0057, [](std::uint16_t c) { return fixedLength(c, 8); }},
    {0x0058, 0x005C, [](std::uint16_t c) -> OpCode { return OvalOp{true, verbOf(c, 0x58)}; }},
    {0x005D, 0x005F, [](std::uint16_t c) { return fixedLength(c, 0); }},
    {0x0060, 0x0064, [](std::uint16_t c) -> OpCode { return ArcOp{false, verbOf(c, 0x60)}; }},
    {0x0065, 0x0067, [](std::uint16_t c) { return fixedLength(c, 12); }},
    {0x0068, 0x006C, [](std::uint16_t c) -> OpCode { return ArcOp{true, verbOf(c, 0x68)}; }},
    {0x006D, 0x006F, [](std::uint16_t c) { return fixedLength(c, 4); }},
    {0x0070, 0x0074, [](std::uint16_t c) -> OpCode { return PolygonOp{verbOf(c, 0x70)}; }},
    {0x0075, 0x0077, [](std::uint16_t c) { return selfSized(c); }},
    {0x0078, 0x007F, [](std::uint16_t c) { return fixedLength(c, 0); }},  // same-polygon drawing
    {0x0080, 0x0084, [](std::uint16_t c) -> OpCode { return RegionOp{verbOf(c, 0x80)}; }},
    {0x0085, 0x0087, [](std::uint16_t c) { return selfSized(c); }},
    {0x0088, 0x008F, [](std::uint16_t c) { return fixedLength(c, 0); }},  // same-region drawing
    {0x0090, 0x0090, [](std::uint16_t) -> OpCode { return BitRectOpcode{false, false}; }},
    {0x0091, 0x0091, [](std::uint16_t) -> OpCode { return BitRectOpcode{false, true}; }},
    {0x0092, 0x0097, [](std::uint16_t c) { return readLength(c, 2); }},
    {0x0098, 0x0098, [](std::uint16_t) -> OpCode { return BitRectOpcode{true, false}; }},
    {0x0099, 0x0099, [](std::uint16_t) -> OpCode { return BitRectOpcode{true, true}; }},
    {0x009A, 0x009A, [](std::uint16_t) -> OpCode { return DirectBitOpcode{}; }},
    {0x009B, 0x009B, [](std::uint16_t) -> OpCode { return DirectBitOpcodeWithMask{}; }},
    {0x009C, 0x009F, [](std::uint16_t c) { return readLength(c, 2); }},
    {0x00A0, 0x00A0, [](std::uint16_t) -> OpCode { return CommentOp{false}; }},
    {0x00A1, 0x00A1, [](std::uint16_t) -> OpCode { return CommentOp{true}; }},
    {0x00A2, 0x00AF, [](std::uint16_t c) { return readLength(c, 2); }},
    {0x00B0, 0x00CF, [](std::uint16_t c) { return fixedLength(c, 0); }},
    {0x00D0, 0x00FE, [](std::uint16_t c) { return readLength(c, 4); }},
    {0x00FF, 0x00FF, [](std::uint16_t) -> OpCode { return EndOp{}; }},
    {0x0100, 0x02FE, [](std::uint16_t c) { return fixedLength(c, 2 * (c / 256)); }},
    {0x02FF, 0x02FF, [](std::uint16_t) -> OpCode { return VersionOp{}; }},
    {0x0300, 0x0BFF, [](std::uint16_t c) { return fixedLength(c, 2 * (c / 256)); }},
    {0x0C00, 0x0C00, [](std::uint16_t) -> OpCode { return Version2HeaderOp{}; }},
    {0x0C01, 0x7FFF, [](std::uint16_t c) { return fixedLength(c, 2 * (c / 256)); }},
    {0x8000, 0x80FF, [](std::uint16_t c) { return fixedLength(c, 0); }},
    {0x8100, 0x81FF, [](std::uint16_t c) { return readLength(c, 4); }},
    {0x8200, 0x8200, [](std::uint16_t) -> OpCode { return QuickTimeOpcode{}; }},
    {0x8201, 0xFFFF, [](std::uint16_t c) { return readLength(c, 4); }},
};

void logParser(Log::Level level, const std::string& message) {
    Log::write(Log::Category::parser, level, message);
}

// The opcodes that describe the picture itself change it as they are read.
void applyToPicture(const OpCode& opcode, QDPicture& picture) {
    // Only these two kinds change the picture; every other opcode leaves it as it is.
    if (auto* version = std::get_if<VersionOp>(&opcode)) {
        picture.version = version->version;
    } else if (auto* header = std::get_if<Version2HeaderOp>(&opcode)) {
        // A resolution counts as given when either axis is non-zero. An all-zero one leaves the
        // default resolution from QDPicture in place.
        bool hasResolution = header->resolution.hRes != FixedPoint::zero() || header->resolution.vRes != FixedPoint::zero();
        // Both conditions must hold. With fixedFrame set, or with no resolution, the frame and
        // srcRect keep the values from the start of parse.
        if (!header->fixedFrame && hasResolution) {
            picture.resolution = header->resolution;
            picture.srcRect = header->srcRect;
            picture.frame = header->srcRect;
        }
    }
}

}  // namespace

// The rows cover every 16-bit number from 0x0000 to 0xFFFF with no gap, so the walk always finds a
// row.
OpCode QDParser::decode(std::uint16_t opcode) {
    for (const OpcodeRow& row : opcodeTable) {
        if (opcode >= row.first && opcode <= row.last) return row.make(opcode);
    }
    // Where assert does nothing, this falls back to a reserved opcode with a count of 0.
    assert(false && "the opcode table covers every number");
    return fixedLength(opcode, 0);
}

// Returns the clip rectangle of the first opcode that isClipOpcode accepts, whatever follows it.
// An empty list, or one with no accepted opcode, gives nullopt.
std::optional<QDRect> QDPicture::firstClip() const {
    for (const OpCode& opcode : opcodes) {
        if (isClipOpcode(opcode)) return clipRect(opcode);
    }
    return std::nullopt;
}

// One header line (size, version, filename if any, frame, source rectangle, resolution), then each
// opcode numbered from 0 on its own line. The list sits between two rules of 27 equals signs, and
// the last rule has no trailing newline.
std::string QDPicture::description() const {
    std::string text = "Picture size: " + std::to_string(size) + " bytes, version: " + std::to_string(version) + " ";
    if (filename) text += "filename: " + *filename + " ";
    text += "frame: " + frame.description() + " src: " + srcRect.description() + " @ " +
            resolution.hRes.description() + "×" + resolution.vRes.description() + "\n";
    const std::string rule(27, '=');
    text += rule + "\n";
    for (std::size_t i = 0; i < opcodes.size(); ++i) text += std::to_string(i) + ": " + QuickDraw::description(opcodes[i]) + "\n";
    return text + rule;
}

// If reading the number or loading the operands fails, the error returns before anything is
// appended, so the picture is unchanged, though the reader may have moved.
Result<bool, PictureError> QDParser::parseOne(QDPicture& picture) {
    auto number = QD_TRY(dataReader_.readOpcode(picture.version));
    OpCode opcode = decode(number);
    // Reserved opcodes are not an error: they are logged at debug level, then loaded and kept like
    // any other.
    if (std::holds_alternative<ReservedOp>(opcode)) {
        char text[64];
        std::snprintf(text, sizeof text, "Reserved opcode %04X encountered at %04zX", number,
                      dataReader_.currentIndex() - 2);
        logParser(Log::Level::debug, text);
    }
    // Loading must come first: a version or header opcode has nothing to apply until its operands
    // are read. Applying it before the next readOpcode lets a new version take effect for the very
    // next number.
    QD_TRY(loadOpcode(opcode, dataReader_));
    applyToPicture(opcode, picture);
    bool isEnd = std::holds_alternative<EndOp>(opcode);
    picture.opcodes.push_back(std::move(opcode));
    // The end opcode is appended before false is returned, so it is the last entry of a complete
    // list.
    return !isEnd;
}

// A header that cannot be read returns an error through QD_TRY. Failures in the opcode loop go to
// stopError_ instead.
Result<QDPicture, QuickDrawError> QDParser::parse() {
    auto started = std::chrono::steady_clock::now();
    // Cleared first so stopError() never reports the error of an earlier parse on this parser.
    stopError_.reset();
    QDPicture picture;
    picture.size = QD_TRY(dataReader_.readUInt16());
    picture.frame = QD_TRY(QDRect::read(dataReader_));
    picture.srcRect = picture.frame;
    picture.filename = dataReader_.filename();
    // Room for as many opcodes as the bytes left could hold at 16 bytes each (up to a quarter of the
    // most a picture keeps), taken from the address space only: the list of a picture of tens of
    // thousands of opcodes is not moved as it grows, and its pages are touched only as opcodes fill them.
    const auto left = static_cast<std::size_t>(std::max<std::int64_t>(dataReader_.remaining(), 0));
    // For example, with 1,000,000 bytes left this reserves min(65,536, 62,500) = 62,500 slots. A
    // negative remaining count is clamped to 0 before the cast, so it cannot wrap to a huge size.
    picture.opcodes.reserve(std::min(maxPictureOpcodes / 4, left / 16));

    // Each pass checks the clock, then the cap, then reads one opcode. Only the end opcode ends
    // the loop with stopError_ left empty.
    while (true) {
        // The picture's clock counts reading as well as drawing: a picture still being read when it
        // runs out ends there, as a file cut short would.
        if (dataReader_.outOfTime()) {
            stopError_ = QuickDrawError::ioError("The picture's time ran out after " + std::to_string(picture.opcodes.size()) +
                                                 " opcodes");
            logParser(Log::Level::error, "Failed parsing QuickDraw file: " + stopError_->description());
            break;
        }
        // The cap is checked before reading, so a picture never holds more than maxPictureOpcodes
        // opcodes, the end opcode included.
        if (picture.opcodes.size() >= maxPictureOpcodes) {
            stopError_ = QuickDrawError::ioError("More than " + std::to_string(maxPictureOpcodes) + " opcodes");
            logParser(Log::Level::error, "Failed parsing QuickDraw file: " + stopError_->description());
            break;
        }
        // A failed parseOne has appended nothing, so the list holds only opcodes that loaded in
        // full.
        auto more = parseOne(picture);
        if (!more) {
            stopError_ = more.error();
            logParser(Log::Level::error, "Failed parsing QuickDraw file: " + stopError_->description());
            break;
        }
        if (!*more) break;
    }

    // The timing covers the header and the opcodes. A missing filename is logged as empty.
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    char text[64];
    std::snprintf(text, sizeof text, "%f", elapsed.count());
    logParser(Log::Level::debug, "Picture " + picture.filename.value_or("") + " parsed in : " + text + " seconds");

    // A frame with zero width or zero height is replaced by the first clip rectangle if there is
    // one; otherwise the empty frame stays.
    if (picture.frame.width() == FixedPoint::zero() || picture.frame.height() == FixedPoint::zero()) {
        if (auto clip = picture.firstClip()) picture.frame = *clip;
    }
    return picture;
}

}  // namespace QuickDraw
