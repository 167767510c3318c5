// Regions of the picture model: a bounding box and the region as a union of rectangles, decoded
// from QuickDraw's packed scan-line data. What a region holds follows its data, not its box: the
// byte mask of the box is built only when asked for.
#pragma once
#include "CatalogPreview/QuickDraw/PictureClock.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace QuickDraw {

// The rectangles of one region may take at most this many bytes; a few kilobytes of scan lines
// that keep inverting wide rows can name millions of them.
constexpr std::size_t maxRegionBytes = 64u << 20;

// The rows and columns of a region's mask: height + 1 rows of the box's width for a region of scan
// lines, one empty row for a rectangle, none for a region without lines.
struct RegionMaskSize {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    bool operator==(const RegionMaskSize&) const = default;
};

struct QDRegion {
    QDRect boundingBox;
    std::vector<QDRect> rects;  // empty: the region is its bounding box
    RegionMaskSize maskSize;
    // Set when the region's rectangles were too many to hold: the region was read past, and drawing
    // it (or an image through it) fails with this. Shared, so that every opcode holding a region
    // stays as small as it was.
    std::shared_ptr<const QuickDrawError> refusal;

    static QDRegion empty() { return {}; }
    // A size word, the bounding box, then size - 10 bytes of scan lines (none: a rectangle). The
    // rectangles count against the reader's allocation budget; a region whose rectangles would
    // pass it, or maxRegionBytes, is read past and kept with its refusal. The scan lines are decoded
    // on the picture's clock: a region still decoding when it runs out fails, ending the picture.
    static Result<QDRegion, QuickDrawError> read(QuickDrawDataReader& reader);
    std::string description() const;  // "Region ▭ …" and " N rects" when there are rectangles
    // The region as a mask, rows from the box's top, 0x00 outside and 0xFF inside, painted from its
    // rectangles. It costs a byte per pixel of the box: for inspection, never for drawing.
    std::vector<std::vector<std::uint8_t>> bitlines() const;
};

struct DecodedRegion {
    std::vector<QDRect> rects;
    RegionMaskSize maskSize;
};

// Region scan-line words within a bounding box to the region's rectangles (no words: no
// rectangles and no mask rows). Fails with corruptRegion for a box narrower than one pixel or of
// negative height, corruptRegionLine for a line outside the box, and quickDrawIoError, naming the
// region, when its rectangles would take more than `maxBytes`: as soon as the rectangles made and
// those still open pass it, never holding more than it. The work follows the words and the
// rectangles made, however large the box. With a clock, it is asked between scan lines and rows,
// and decoding fails with quickDrawIoError once it has run out.
Result<DecodedRegion, QuickDrawError> DecodeRegionData(const QDRect& boundingBox, std::span<const std::uint16_t> data,
                                                       std::size_t maxBytes = maxRegionBytes, PictureClock* clock = nullptr);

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
