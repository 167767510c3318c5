// Small value types of the picture model: drawing verbs, transfer modes and the colour selector.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace QuickDraw {

enum class QDVerb : std::uint16_t { frame = 0, paint = 1, erase = 2, invert = 3, fill = 4, clip = 50, ignore = 255 };

std::optional<QDVerb> qdVerbFromRaw(std::uint16_t rawValue);
std::string description(QDVerb verb);  // the case name

enum class QuickDrawTransferMode : std::uint16_t {
    copyMode = 0,
    orMode = 1,
    xorMode = 2,
    bicMode = 3,
    notCopyMode = 4,
    notOrMode = 5,
    notXorMode = 6,
    notBic = 7,
};

std::string description(QuickDrawTransferMode mode);  // "copy", "or", "xor", "bic", or "!" and one of them

// A transfer mode word: the low three bits are the transfer mode, 0x08 marks a pattern mode and
// 0x40 dithering.
struct QuickDrawMode {
    std::uint16_t rawValue = 0;

    constexpr QuickDrawTransferMode transferMode() const { return static_cast<QuickDrawTransferMode>(rawValue & 7); }
    constexpr bool isPattern() const { return (rawValue & 0x08) != 0; }
    constexpr bool isDither() const { return (rawValue & 0x40) != 0; }
    std::string description() const;  // "[copy pattern] (8)"
    friend constexpr bool operator==(QuickDrawMode, QuickDrawMode) = default;
};

// Which pen colour a colour opcode sets.
enum class QDColorSelection : std::uint8_t { foreground = 0, background = 1, operations = 2, highlight = 3 };

std::string description(QDColorSelection selection);

}  // namespace QuickDraw
