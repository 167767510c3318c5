// Colours of pictures: 48-bit RGB colours, the eight colours of QuickDraw 1 pictures, CMYK colours
// from comments, blends of two colours, and colour tables read from pictures or taken from the
// system's standard tables.
#pragma once
#include "CatalogPreview/QuickDraw/Bits.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace QuickDraw {

struct RGBColor {
    std::uint64_t rawValue = 0;  // red at bits 32 to 47, green at 16 to 31, blue at 0 to 15

    static constexpr RGBColor make(std::uint16_t red, std::uint16_t green, std::uint16_t blue) {
        return {(std::uint64_t{red} << 32) | (std::uint64_t{green} << 16) | blue};
    }
    constexpr std::uint16_t red() const { return static_cast<std::uint16_t>(rawValue >> 32); }
    constexpr std::uint16_t green() const { return static_cast<std::uint16_t>(rawValue >> 16); }
    constexpr std::uint16_t blue() const { return static_cast<std::uint16_t>(rawValue); }
    std::string description() const;  // "RGB: 0xRRRR|GGGG|BBBB"
    friend constexpr bool operator==(RGBColor, RGBColor) = default;
};

enum class QD1Color : std::uint32_t {
    black = 33,
    white = 30,
    red = 205,
    blue = 409,
    green = 341,
    cyan = 273,
    magenta = 137,
    yellow = 69,
};

// None for a number that names no QuickDraw 1 colour.
std::optional<QD1Color> qd1ColorFromRaw(std::uint32_t rawValue);
RGBColor rgbOf(QD1Color color);
std::string description(QD1Color color);  // the case name

struct CMKYColor {
    std::uint64_t rawValue = 0;  // the eight bytes as read: cyan, magenta, yellow, black words
    friend constexpr bool operator==(CMKYColor, CMKYColor) = default;
};

struct QDColor {
    enum class Kind { rgb, qd1, cmyk, blend };
    Kind kind = Kind::rgb;
    RGBColor rgb;
    QD1Color qd1 = QD1Color::black;
    CMKYColor cmyk;
    std::optional<std::string> name;  // of a CMYK colour
    std::shared_ptr<const QDColor> colorA, colorB;  // of a blend
    double weight = 0;

    static QDColor fromRGB(RGBColor color) { return {Kind::rgb, color}; }
    static QDColor fromQD1(QD1Color color) { return {Kind::qd1, {}, color}; }
    static QDColor fromCMYK(CMKYColor color, std::optional<std::string> name) {
        return {Kind::cmyk, {}, QD1Color::black, color, std::move(name)};
    }
    static QDColor blend(QDColor a, QDColor b, double weight);
    std::string description() const;
};

class QDColorTable {
public:
    QDColorTable(std::vector<RGBColor> clut, std::int64_t id, std::uint16_t clutFlags)
        : clut(std::move(clut)), id(id), clutFlags(clutFlags) {}

    std::vector<RGBColor> clut;  // entry i is the colour of pixel value i
    std::int64_t id = 0;
    std::uint16_t clutFlags = 0;

    std::string description() const;  // "CLUT id flags: 0x… N entries"

    // The standard tables, made once and shared read-only.
    static std::shared_ptr<const QDColorTable> palette1();
    static std::shared_ptr<const QDColorTable> palette2();
    static std::shared_ptr<const QDColorTable> palette3();
    static std::shared_ptr<const QDColorTable> palette4();
    static std::shared_ptr<const QDColorTable> palette8();
    static std::shared_ptr<const QDColorTable> gray8();
    // The standard table of a colour-table resource number (1, 2, 4, 8, 40, 127), else none.
    static std::shared_ptr<const QDColorTable> forClutId(std::int64_t clutId);
};

// A table from words in the colour-table resource layout: seed (two words, the second the id),
// flags, last index, then value, red, green, blue for each entry.
std::shared_ptr<const QDColorTable> clutFromRaw(std::span<const std::uint16_t> raw);
// One entry per whole red, green, blue triple, each byte widened to 16 bits (b × 257); id and flags 0.
std::shared_ptr<const QDColorTable> clutFromRgb(std::span<const std::uint8_t> rgb);
// The 256 grays, black first.
std::shared_ptr<const QDColorTable> makeGrayRamp();

// A colour table in a picture: seed, flags, last index, then index, red, green, blue per entry.
// An entry index that is neither its position nor 0x8000 is logged; entries keep reading order.
Result<std::shared_ptr<const QDColorTable>, QuickDrawError> readClut(QuickDrawDataReader& reader);
Result<CMKYColor, QuickDrawError> readCMKY(QuickDrawDataReader& reader);
// A big-endian 16-bit pixel with its alpha bit forced on.
Result<ARGB555, QuickDrawError> ReadRGB555(QuickDrawDataReader& reader);

}  // namespace QuickDraw
