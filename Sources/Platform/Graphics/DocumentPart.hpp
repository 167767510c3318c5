// Drawing a rectangle of a document's picture alone (SVGDocument, PDFDocument): private to them.
#pragma once
#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Graphics/PDFDocument.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

typedef struct _cairo cairo_t;

namespace PlatformGraphics {

// The rectangle `part` of a picture of width x height pixels that `draw` draws (given the cairo
// context with the picture's own coordinates, top-left origin, and answering whether it drew), over
// white where `opaque` says so, else over transparency. The part is cut from bands of rows of the
// picture's whole width: the drawing library's scan conversion of a row depends on every edge that
// crosses it, so only a window of whole rows draws a pixel as the whole picture does; rows are held
// a band at a time. (A radial gradient is sampled from the band's first row, and may come a level
// apart from the whole picture's.) Nothing when the part is empty, leaves the picture, or a band
// cannot be drawn.
inline std::optional<Bitmap> drawnPart(int width, int height, const PixelRect& part, bool opaque,
                                       const std::function<bool(cairo_t*)>& draw) {
    if (part.width < 1 || part.height < 1 || part.x < 0 || part.y < 0 || part.x > width - part.width ||
        part.y > height - part.height)
        return std::nullopt;
    Bitmap bitmap{part.width, part.height, {}};
    bitmap.pixels.resize(static_cast<std::size_t>(part.width) * static_cast<std::size_t>(part.height) * 4);
    const int bandRows = static_cast<int>(
        std::clamp<std::size_t>(documentBandBytes / (static_cast<std::size_t>(width) * 4), 1, static_cast<std::size_t>(part.height)));
    for (int first = part.y; first < part.y + part.height; first += bandRows) {
        const int rows = std::min(bandRows, part.y + part.height - first);
        auto context = BitmapContext::window(width, height, {0, first, width, rows});
        if (!context) return std::nullopt;
        if (opaque) context->fill({0, 0, static_cast<double>(width), static_cast<double>(height)}, {1, 1, 1, 1});
        context->saveState();
        const bool drawn = draw(context->native());
        context->restoreState();
        if (!drawn || !context->isValid()) return std::nullopt;
        context->readRows([&](int y, const std::uint32_t* row) {
            std::uint8_t* out = bitmap.pixels.data() + (static_cast<std::size_t>(first - part.y + y) * part.width) * 4;
            for (int x = part.x; x < part.x + part.width; ++x, out += 4) {
                const std::uint32_t word = row[x];
                out[0] = static_cast<std::uint8_t>(word >> 16);
                out[1] = static_cast<std::uint8_t>(word >> 8);
                out[2] = static_cast<std::uint8_t>(word);
                out[3] = static_cast<std::uint8_t>(word >> 24);
            }
        });
    }
    return bitmap;
}

}  // namespace PlatformGraphics
