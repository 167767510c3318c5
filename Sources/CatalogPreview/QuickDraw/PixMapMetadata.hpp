// What a renderer needs to know of decoded pixel data, whatever made it (the picture's bitmaps,
// pixmaps and patterns, or a legacy codec): its size, bytes per row, bits per component and per
// pixel, and the colour table its pixels index when it has one. The pixel bytes travel beside it.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawColor.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawPoint.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace QuickDraw {

struct PixMapMetadata {
    QDDelta dimensions;  // dh the width, dv the height, whole pixels in 16.16
    std::int64_t rowBytes = 0;
    std::int64_t cmpSize = 0;
    std::int64_t pixelSize = 0;
    std::shared_ptr<const QDColorTable> clut;  // present: every pixel is an index into it
    std::string label;                          // what made the data, put before the common text
    std::string suffix;                         // what the maker adds after it (block size, strips)

    std::string description() const { return label + describe() + suffix; }
    // The common text: the dimensions, " rowBytes: ", rowBytes, " pixelSize: ", pixelSize.
    std::string describe() const;
};

// The common text of any pixel map.
inline std::string describePixMap(const PixMapMetadata& pixMap) { return pixMap.describe(); }

// Pixel data converted without a codec object: its text is the common text alone.
inline PixMapMetadata convertedImageMeta(std::int64_t rowBytes, std::int64_t cmpSize, std::int64_t pixelSize,
                                         QDDelta dimensions, std::shared_ptr<const QDColorTable> clut) {
    return {dimensions, rowBytes, cmpSize, pixelSize, std::move(clut), {}, {}};
}

}  // namespace QuickDraw
