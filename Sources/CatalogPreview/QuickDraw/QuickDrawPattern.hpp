// The 8 × 8 patterns of pictures: plain 1-bit patterns, solid colour patterns and pixel patterns
// with their own pixmap.
#pragma once
#include "CatalogPreview/QuickDraw/PixMapMetadata.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawBitMap.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawColor.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace QuickDraw {

struct QDPattern {
    std::uint64_t rawValue = ~std::uint64_t{0};  // rows from the most significant byte, leftmost bit highest

    // The bytes in order, each shifted in at the low end.
    static QDPattern fromBytes(std::span<const std::uint8_t> bytes);
    // The solid, empty, 50 %, 12.5 %, 75 % and sparse shades.
    bool isShade() const;
    // As pixel data: 8 × 8, one byte a row, one bit a pixel, no colour table.
    PixMapMetadata pixMap() const;
    std::string description() const;  // "Pat: [b0, …, b7]: true"
    friend constexpr bool operator==(QDPattern, QDPattern) = default;
};

struct QDPixPattern {
    enum class Kind { bw, color, pattern };
    Kind kind = Kind::bw;
    QDPattern pattern;                           // the 1-bit form, present in every kind
    QDColor color;                               // color: the pattern's solid colour
    std::shared_ptr<const QDBitMapInfo> bitmap;  // pattern: the pixel pattern's pixmap

    static QDPixPattern bw(QDPattern pattern) { return {Kind::bw, pattern}; }
    std::string description() const;
};

}  // namespace QuickDraw
