// Regions of the picture model: a bounding box, the region as a union of rectangles and as a mask
// of one byte per pixel, decoded from QuickDraw's packed scan-line data.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace QuickDraw {

// A region's mask takes one byte per pixel of its bounding box (one row more than its height);
// a larger mask is refused, since a few bytes of region data can name any box.
constexpr std::size_t maxRegionMaskBytes = 64u << 20;

struct QDRegion {
    QDRect boundingBox;
    std::vector<QDRect> rects;                     // empty: the region is its bounding box
    std::vector<std::vector<std::uint8_t>> bitlines;  // rows from the box's top, 0x00 outside, 0xFF inside

    static QDRegion empty() { return {}; }
    // A size word, the bounding box, then size - 10 bytes of scan lines (none: a rectangle). The
    // mask counts against the reader's allocation budget.
    static Result<QDRegion, QuickDrawError> read(QuickDrawDataReader& reader);
    std::string description() const;  // "Region ▭ …" and " N rects" when there are rectangles
};

// The bytes of the mask of a region with this bounding box: one row more than its height.
std::size_t regionMaskBytes(const QDRect& boundingBox);

struct DecodedRegion {
    std::vector<QDRect> rects;
    std::vector<std::vector<std::uint8_t>> bitlines;
};

// Region scan-line words within a bounding box to the region's rectangles and mask (no words: no
// rectangles and no mask rows). Fails with
// corruptRegion for a box narrower than one pixel or of negative height, corruptRegionLine for a
// line outside the box, and quickDrawIoError for a mask larger than maxRegionMaskBytes.
Result<DecodedRegion, QuickDrawError> DecodeRegionData(const QDRect& boundingBox, std::span<const std::uint16_t> data);

struct RegionLine {
    std::int64_t vertical;
    std::vector<std::uint8_t> row;  // one byte per column of the box, 0xFF inside the line's ranges
};

// One scan line at `index` (advanced past it); none at the region's end marker, where the index
// stays. Fails with corruptRegionLine for a malformed pair or a range outside the box.
Result<std::optional<RegionLine>, QuickDrawError> DecodeRegionLine(const QDRect& boundingBox,
                                                                   std::span<const std::uint16_t> data,
                                                                   std::size_t& index);

// The half-open column ranges of a row's runs of non-zero bytes.
std::set<std::pair<std::size_t, std::size_t>> BitLineToRanges(std::span<const std::uint8_t> line);

}  // namespace QuickDraw
