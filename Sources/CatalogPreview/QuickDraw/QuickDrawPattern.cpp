/*
 * Packs a pattern's eight rows into one 64-bit word and reads them back out for shade checks, a
 * 1-bit pixmap description and text. QDPixPattern keeps that word beside a solid colour or a
 * pixmap.
 */
#include "CatalogPreview/QuickDraw/QuickDrawPattern.hpp"

#include <algorithm>

namespace QuickDraw {

// Each byte shifts the earlier ones up by eight bits, so with eight bytes the first is the top
// row. With fewer bytes the value sits in the low bytes; with more, only the last eight remain.
QDPattern QDPattern::fromBytes(std::span<const std::uint8_t> bytes) {
    QDPattern pattern{0};
    for (std::uint8_t byte : bytes) pattern.rawValue = (pattern.rawValue << 8) | byte;
    return pattern;
}

bool QDPattern::isShade() const {
    static constexpr std::uint64_t shades[] = {0xFFFFFFFFFFFFFFFF, 0x0000000000000000, 0xAA55AA55AA55AA55,
                                               0x8800220088002200, 0xDD77DD77DD77DD77, 0x0000880022880022};
    return std::find(std::begin(shades), std::end(shades), rawValue) != std::end(shades);
}

PixMapMetadata QDPattern::pixMap() const {
    return {{FixedPoint::whole(8), FixedPoint::whole(8)}, 1, 1, 1, nullptr, "Pattern "};
}

// Row r is the byte at bit 56 − 8r, so row 0 is the most significant byte. Each row is printed in
// decimal.
std::string QDPattern::description() const {
    std::string text = "Pat: [";
    for (int row = 0; row < 8; ++row) {
        if (row) text += ", ";
        text += std::to_string((rawValue >> (56 - 8 * row)) & 0xFF);
    }
    return text + "]: " + (isShade() ? "true" : "false");
}

// The pattern kind dereferences bitmap, so bitmap must be set for that kind.
std::string QDPixPattern::description() const {
    switch (kind) {
    case Kind::bw: return "bw(" + pattern.description() + ")";
    case Kind::color: return "color(" + pattern.description() + ", " + color.description() + ")";
    case Kind::pattern: return "pattern(" + pattern.description() + ", " + bitmap->description() + ")";
    }
    return {};
}

}  // namespace QuickDraw
