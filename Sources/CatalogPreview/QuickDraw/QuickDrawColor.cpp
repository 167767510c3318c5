/*
 * Builds, describes and supplies the colour values and colour tables declared in the header.
 * Tables come from three places: clutFromRaw decodes words in resource layout, clutFromRgb widens
 * byte triples, and readClut parses a table from a picture stream. The standard tables are laid
 * out by rawTable (palette8Raw for the 256-colour one) and decoded through clutFromRaw. Each is
 * cached in a function-local static, so every call returns the same shared table, and forClutId
 * chooses among them by resource number. The description methods print colours and tables as text,
 * using hex4 for 16-bit fields.
 */
#include "CatalogPreview/QuickDraw/QuickDrawColor.hpp"

#include "Platform/Log/Log.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace QuickDraw {

namespace {

// Formats the low 16 bits as four upper-case hex digits, so 0x1ABCD gives "ABCD"; the eight-byte
// buffer holds the four digits and the terminator.
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// Entries as red, green, blue, in the order of the table.
std::vector<std::uint16_t> rawTable(std::uint16_t id, const std::vector<std::array<std::uint16_t, 3>>& entries) {
    // Lays the entries out in the word layout clutFromRaw reads: a zero word, the id, flags
    // 0x8000, the last index, then index, red, green and blue for each entry. Two entries give 4 +
    // 2 × 4 = 12 words with last index 1.
    std::vector<std::uint16_t> raw{0, id, 0x8000, static_cast<std::uint16_t>(entries.size() - 1)};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        raw.insert(raw.end(), {static_cast<std::uint16_t>(i), entries[i][0], entries[i][1], entries[i][2]});
    }
    return raw;
}

// Builds a 256-entry table: a 6 × 6 × 6 cube with red changing slowest, so entry 0 is white, then
// ten-level red, green, blue and gray ramps whose levels lie between the cube's, then black.
std::vector<std::uint16_t> palette8Raw() {
    static constexpr std::uint16_t cube[6] = {0xFFFF, 0xCCCC, 0x9999, 0x6666, 0x3333, 0x0000};
    static constexpr std::uint16_t ramp[10] = {0xEEEE, 0xDDDD, 0xBBBB, 0xAAAA, 0x8888,
                                               0x7777, 0x5555, 0x4444, 0x2222, 0x1111};
    std::vector<std::array<std::uint16_t, 3>> entries;
    for (auto red : cube)
        for (auto green : cube)
            for (auto blue : cube) entries.push_back({red, green, blue});
    // The cube gives 216 entries and 215 are left after removing its black. The four ramps add 40
    // and the final black makes 256, so black lands at index 255 rather than 215.
    entries.pop_back();  // the cube's black comes last, as entry 255
    for (auto level : ramp) entries.push_back({level, 0, 0});
    for (auto level : ramp) entries.push_back({0, level, 0});
    for (auto level : ramp) entries.push_back({0, 0, level});
    for (auto level : ramp) entries.push_back({level, level, level});
    entries.push_back({0, 0, 0});
    return rawTable(8, entries);
}

}  // namespace

// Prints each channel as four hex digits, so red 0xFFFF, green 0 and blue 0x1234 give "RGB:
// 0xFFFF|0000|1234".
std::string RGBColor::description() const {
    return "RGB: 0x" + hex4(red()) + "|" + hex4(green()) + "|" + hex4(blue());
}

// Casts first and lets the switch accept only the eight enumerators, so a number such as 34, which
// names none of them, gives nullopt.
std::optional<QD1Color> qd1ColorFromRaw(std::uint32_t rawValue) {
    switch (static_cast<QD1Color>(rawValue)) {
    case QD1Color::black:
    case QD1Color::white:
    case QD1Color::red:
    case QD1Color::blue:
    case QD1Color::green:
    case QD1Color::cyan:
    case QD1Color::magenta:
    case QD1Color::yellow: return static_cast<QD1Color>(rawValue);
    }
    return std::nullopt;
}

// Each colour maps to channels that are either 0 or 0xFFFF. A value outside the eight cases falls
// through to a zero RGBColor, which is black.
RGBColor rgbOf(QD1Color color) {
    switch (color) {
    case QD1Color::black: return RGBColor::make(0, 0, 0);
    case QD1Color::white: return RGBColor::make(0xFFFF, 0xFFFF, 0xFFFF);
    case QD1Color::red: return RGBColor::make(0xFFFF, 0, 0);
    case QD1Color::blue: return RGBColor::make(0, 0, 0xFFFF);
    case QD1Color::green: return RGBColor::make(0, 0xFFFF, 0);
    case QD1Color::cyan: return RGBColor::make(0, 0xFFFF, 0xFFFF);
    case QD1Color::magenta: return RGBColor::make(0xFFFF, 0, 0xFFFF);
    case QD1Color::yellow: return RGBColor::make(0xFFFF, 0xFFFF, 0);
    }
    return {};
}

// A value outside the eight cases gives an empty string.
std::string description(QD1Color color) {
    switch (color) {
    case QD1Color::black: return "black";
    case QD1Color::white: return "white";
    case QD1Color::red: return "red";
    case QD1Color::blue: return "blue";
    case QD1Color::green: return "green";
    case QD1Color::cyan: return "cyan";
    case QD1Color::magenta: return "magenta";
    case QD1Color::yellow: return "yellow";
    }
    return {};
}

// Both inputs are moved into shared const copies, so blends can nest and share parts; fields other
// than kind, the two parts and weight keep their defaults.
QDColor QDColor::blend(QDColor a, QDColor b, double weight) {
    QDColor color;
    color.kind = Kind::blend;
    color.colorA = std::make_shared<const QDColor>(std::move(a));
    color.colorB = std::make_shared<const QDColor>(std::move(b));
    color.weight = weight;
    return color;
}

// Each kind prints only its own field. A blend recurses into both parts and prints the weight with
// %g, so red blended with blue at 0.5 gives "red / blue 0.5".
std::string QDColor::description() const {
    switch (kind) {
    case Kind::rgb: return rgb.description();
    case Kind::qd1: return QuickDraw::description(qd1);
    case Kind::cmyk:
        // The name prints as nil when absent.
        return "CMKYColor(rawValue: " + std::to_string(cmyk.rawValue) + ") (" + (name ? *name : std::string("nil")) +
               ")";
    case Kind::blend: {
        char text[32];
        std::snprintf(text, sizeof text, "%g", weight);
        return colorA->description() + " / " + colorB->description() + " " + text;
    }
    }
    return {};
}

// For the 256-colour standard table this gives "CLUT 8 flags: 0x8000 256 entries".
std::string QDColorTable::description() const {
    return "CLUT " + std::to_string(id) + " flags: 0x" + hex4(clutFlags) + " " + std::to_string(clut.size()) +
           " entries";
}

// Takes the id from word 1, the flags from word 2 and the last index from word 3. Each entry is
// four words starting at word 4; its first word is not read, so entries keep their position order.
std::shared_ptr<const QDColorTable> clutFromRaw(std::span<const std::uint16_t> raw) {
    std::size_t last = raw[3];
    std::vector<RGBColor> entries;
    // Stops after the last index or at the first entry whose four words are not all present: 12
    // words with last index 5 give only entries 0 and 1.
    for (std::size_t i = 0; i <= last && 4 + 4 * i + 3 < raw.size(); ++i) {
        const std::uint16_t* entry = raw.data() + 4 + 4 * i;
        entries.push_back(RGBColor::make(entry[1], entry[2], entry[3]));
    }
    return std::make_shared<const QDColorTable>(std::move(entries), raw[1], raw[2]);
}

std::shared_ptr<const QDColorTable> clutFromRgb(std::span<const std::uint8_t> rgb) {
    std::vector<RGBColor> entries;
    for (std::size_t at = 0; at + 3 <= rgb.size(); at += 3) {
        // Multiplying by 257 copies the byte into both halves of the word, so 0xFF becomes 0xFFFF
        // and 0x80 becomes 0x8080. One or two trailing bytes that do not make a triple are
        // ignored.
        entries.push_back(RGBColor::make(rgb[at] * 257, rgb[at + 1] * 257, rgb[at + 2] * 257));
    }
    return std::make_shared<const QDColorTable>(std::move(entries), 0, 0);
}

std::shared_ptr<const QDColorTable> makeGrayRamp() {
    std::vector<RGBColor> entries;
    // i × 257 peaks at 255 × 257 = 0xFFFF, so each value fits 16 bits. Id 40 and flags 0x8000
    // match the number forClutId serves this table under.
    for (std::uint16_t i = 0; i < 256; ++i) entries.push_back(RGBColor::make(i * 257, i * 257, i * 257));
    return std::make_shared<const QDColorTable>(std::move(entries), 40, 0x8000);
}

std::shared_ptr<const QDColorTable> QDColorTable::palette1() {
    // A function-local static is initialised once, on the first call, and that initialisation is
    // thread-safe; later calls hand out the same table.
    static const auto table = clutFromRaw(rawTable(1, {{0xFFFF, 0xFFFF, 0xFFFF}, {0, 0, 0}}));
    return table;
}

std::shared_ptr<const QDColorTable> QDColorTable::palette2() {
    static const auto table = clutFromRaw(
        rawTable(2, {{0xFFFF, 0xFFFF, 0xFFFF}, {0xACAC, 0xACAC, 0xACAC}, {0x5555, 0x5555, 0x5555}, {0, 0, 0}}));
    return table;
}

std::shared_ptr<const QDColorTable> QDColorTable::palette3() {
    // Built under id 127, the number forClutId maps to it, so the table's id matches its lookup
    // key.
    static const auto table = clutFromRaw(rawTable(127, {{0x0000, 0x0000, 0x0000},
                                                         {0xFC00, 0xF37D, 0x052F},
                                                         {0xF2D7, 0x0856, 0x84EC},
                                                         {0xDD6B, 0x08C2, 0x06A2},
                                                         {0x0241, 0xAB54, 0xEAFF},
                                                         {0x0000, 0x8000, 0x11B0},
                                                         {0x0000, 0x0000, 0xD400},
                                                         {0xFFFF, 0xFFFF, 0xFFFF}}));
    return table;
}

std::shared_ptr<const QDColorTable> QDColorTable::palette4() {
    static const auto table = clutFromRaw(rawTable(4, {{0xFFFF, 0xFFFF, 0xFFFF},
                                                       {0xFC00, 0xF37D, 0x052F},
                                                       {0xFFFF, 0x648A, 0x028C},
                                                       {0xDD6B, 0x08C2, 0x06A2},
                                                       {0xF2D7, 0x0856, 0x84EC},
                                                       {0x46E3, 0x0000, 0xA53E},
                                                       {0x0000, 0x0000, 0xD400},
                                                       {0x0241, 0xAB54, 0xEAFF},
                                                       {0x1F21, 0xB793, 0x1431},
                                                       {0x0000, 0x64AF, 0x11B0},
                                                       {0x5600, 0x2C9D, 0x0524},
                                                       {0x90D7, 0x7160, 0x3A34},
                                                       {0xC000, 0xC000, 0xC000},
                                                       {0x8000, 0x8000, 0x8000},
                                                       {0x4000, 0x4000, 0x4000},
                                                       {0x0000, 0x0000, 0x0000}}));
    return table;
}

std::shared_ptr<const QDColorTable> QDColorTable::palette8() {
    static const auto table = clutFromRaw(palette8Raw());
    return table;
}

std::shared_ptr<const QDColorTable> QDColorTable::gray8() {
    static const auto table = makeGrayRamp();
    return table;
}

// Any number outside the six listed, 3 for example, gives nullptr, which callers must check.
std::shared_ptr<const QDColorTable> QDColorTable::forClutId(std::int64_t clutId) {
    switch (clutId) {
    case 1: return palette1();
    case 2: return palette2();
    case 4: return palette4();
    case 8: return palette8();
    case 40: return gray8();
    case 127: return palette3();
    default: return nullptr;
    }
}

Result<std::shared_ptr<const QDColorTable>, QuickDrawError> readClut(QuickDrawDataReader& reader) {
    // The seed is read and dropped, and the returned table's id is always 0.
    QD_TRY(reader.readUInt32());  // the seed
    auto flags = QD_TRY(reader.readUInt16());
    std::size_t last = QD_TRY(reader.readUInt16());
    // Every entry takes 8 bytes, so the data bounds what is reserved; a short table fails at its
    // first missing entry.
    std::vector<RGBColor> entries;
    // A negative remaining count is clamped to 0 before dividing. With last 0xFFFF and 80 bytes
    // left, only 10 entries are reserved.
    entries.reserve(std::min<std::size_t>(last + 1, static_cast<std::size_t>(std::max<std::int64_t>(reader.remaining(), 0)) / 8));
    // last is an unsigned 16-bit word, so the loop reads last + 1 entries: last 0 means one entry,
    // and there are at most 65,536.
    for (std::size_t i = 0; i <= last; ++i) {
        auto index = QD_TRY(reader.readUInt16());
        // A mismatch is only logged; the entry is still stored at its reading position, not at the
        // index it gives.
        if (index != i && index != 0x8000) {
            Log::write(Log::Category::parser, Log::Level::debug,
                       "Inconsistent index: " + std::to_string(index) + "≠" + std::to_string(i));
        }
        auto red = QD_TRY(reader.readUInt16());
        auto green = QD_TRY(reader.readUInt16());
        auto blue = QD_TRY(reader.readUInt16());
        entries.push_back(RGBColor::make(red, green, blue));
    }
    return std::make_shared<const QDColorTable>(std::move(entries), 0, flags);
}

Result<CMKYColor, QuickDrawError> readCMKY(QuickDrawDataReader& reader) {
    // The eight bytes stay as one 64-bit value and are not split into channels.
    return CMKYColor{QD_TRY(reader.readUInt64())};
}

Result<ARGB555, QuickDrawError> ReadRGB555(QuickDrawDataReader& reader) {
    // OR-ing 0x8000 sets the top bit whatever was read: 0x7FFF becomes 0xFFFF, and 0x8001 stays
    // 0x8001.
    return ARGB555{static_cast<std::uint16_t>(QD_TRY(reader.readUInt16()) | 0x8000)};
}

}  // namespace QuickDraw
