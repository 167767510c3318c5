// Parsing pictures in the tests: the picture, the error that stopped its opcodes, and the kinds of
// its opcodes by name.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawParser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// One outcome per call: headerError when making the reader or parsing fails, leaving picture
// default; otherwise picture, with stop set only when the parser recorded an error that ended the
// opcodes early.
struct Parsed {
    QuickDraw::QDPicture picture;
    std::optional<std::string> stop;  // the text of the error that ended the opcodes
    std::optional<std::string> headerError;
};

// The bytes are moved into the reader and position goes to its factory unchanged; stopError is
// read only after a successful parse.
inline Parsed parsePicture(std::vector<std::uint8_t> bytes, std::int64_t position = 0) {
    Parsed parsed;
    auto reader = QuickDraw::QuickDrawDataReader::make(std::move(bytes), position);
    if (!reader) {
        parsed.headerError = reader.error().description();
        return parsed;
    }
    QuickDraw::QDParser parser(std::move(reader).value());
    auto picture = parser.parse();
    if (!picture) {
        parsed.headerError = picture.error().description();
        return parsed;
    }
    parsed.picture = std::move(picture).value();
    if (parser.stopError()) parsed.stop = parser.stopError()->description();
    return parsed;
}

inline std::string kindOf(const QuickDraw::OpCode& opcode) {
    static const char* const names[] = {
        "NoOp", "EndOp", "VersionOp", "Version2HeaderOp", "DefHiliteOp", "ReservedOp", "RectOp", "RoundRectOp",
        "OvalOp", "ArcOp", "PolygonOp", "RegionOp", "LineOp", "OriginOp", "ColorOp", "PatternOp", "PixPatternOp",
        "PenSizeOp", "PenModeOp", "OvalSizeOp", "PnLocHFracOp", "FontOp", "FontSizeOp", "FontStyleOp", "TextModeOp",
        "SpaceExtraOp", "TextRatioOp", "GlyphStateOp", "LongTextOp", "DHDVTextOp", "BitRectOpcode", "DirectBitOpcode",
        "DirectBitOpcodeWithMask", "CommentOp", "QuickTimeOpcode"};
    // names must list the OpCode alternatives in variant order, since index() picks the name;
    // adding an alternative without a name stops the build.
    static_assert(std::size(names) == std::variant_size_v<QuickDraw::OpCode>);
    return names[opcode.index()];
}

// One name per opcode, in the picture's opcode order.
inline std::vector<std::string> kindsOf(const QuickDraw::QDPicture& picture) {
    std::vector<std::string> kinds;
    for (const auto& opcode : picture.opcodes) kinds.push_back(kindOf(opcode));
    return kinds;
}

// Same order as kindsOf, so the two lists line up index by index.
inline std::vector<std::string> descriptionsOf(const QuickDraw::QDPicture& picture) {
    std::vector<std::string> texts;
    for (const auto& opcode : picture.opcodes) texts.push_back(QuickDraw::description(opcode));
    return texts;
}
