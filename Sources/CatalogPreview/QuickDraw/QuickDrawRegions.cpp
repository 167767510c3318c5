#include "CatalogPreview/QuickDraw/QuickDrawRegions.hpp"

#include <algorithm>
#include <map>

namespace QuickDraw {

namespace {

constexpr std::int16_t endMarker = 0x7FFF;

using Range = std::pair<std::int64_t, std::int64_t>;  // half-open, in columns from the box's left

struct LineRanges {
    std::int64_t vertical;
    std::vector<Range> ranges;
};

QuickDrawError corruptLine(std::int64_t vertical) {
    return QuickDrawError::withNumber(QuickDrawErrorKind::corruptRegionLine, vertical);
}

// One scan line as its ranges: the work is proportional to the words read, however wide the box.
Result<std::optional<LineRanges>, QuickDrawError> decodeLine(const QDRect& box, std::span<const std::uint16_t> data,
                                                             std::size_t& index) {
    std::int64_t width = std::max<std::int64_t>(box.width().rounded(), 0);
    std::int64_t left = box.left().rounded();
    auto word = [&](std::size_t at) { return static_cast<std::int16_t>(data[at]); };
    if (index >= data.size() || word(index) == endMarker) return std::optional<LineRanges>{};
    LineRanges line{word(index), {}};
    ++index;
    while (index < data.size()) {
        std::int64_t first = word(index);
        if (first == endMarker) {
            ++index;
            break;
        }
        if (index + 1 >= data.size()) return fail(corruptLine(line.vertical));
        std::int64_t second = word(index + 1);
        Range range;
        if (second == endMarker) {
            if (first < 0) return fail(corruptLine(line.vertical));
            range = {0, first};
        } else {
            if (second < first) return fail(corruptLine(line.vertical));
            range = {first, second};
        }
        index += 2;
        if (range.first < left || range.second - left > width) return fail(corruptLine(line.vertical));
        if (range.second > range.first) line.ranges.push_back({range.first - left, range.second - left});
    }
    return std::optional<LineRanges>{std::move(line)};
}

void mark(std::vector<std::uint8_t>& row, const std::vector<Range>& ranges) {
    for (const Range& range : ranges) {
        std::fill(row.begin() + range.first, row.begin() + range.second, std::uint8_t{0xFF});
    }
}

// Overlapping ranges merged, so marking a row costs at most its width.
std::vector<Range> merged(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> out;
    for (const Range& range : ranges) {
        if (!out.empty() && range.first <= out.back().second) {
            out.back().second = std::max(out.back().second, range.second);
        } else {
            out.push_back(range);
        }
    }
    return out;
}

}  // namespace

std::size_t regionMaskBytes(const QDRect& box) {
    auto width = static_cast<std::size_t>(std::max<std::int64_t>(box.width().rounded(), 0));
    auto rows = static_cast<std::size_t>(std::max<std::int64_t>(box.height().rounded() + 1, 0));
    return width * rows;
}

Result<std::optional<RegionLine>, QuickDrawError> DecodeRegionLine(const QDRect& boundingBox,
                                                                   std::span<const std::uint16_t> data,
                                                                   std::size_t& index) {
    auto line = QD_TRY(decodeLine(boundingBox, data, index));
    if (!line) return std::optional<RegionLine>{};
    std::vector<std::uint8_t> row(static_cast<std::size_t>(std::max<std::int64_t>(boundingBox.width().rounded(), 0)));
    mark(row, line->ranges);
    return std::optional<RegionLine>{RegionLine{line->vertical, std::move(row)}};
}

std::set<std::pair<std::size_t, std::size_t>> BitLineToRanges(std::span<const std::uint8_t> line) {
    std::set<std::pair<std::size_t, std::size_t>> ranges;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == 0) ++at;
        std::size_t start = at;
        while (at < line.size() && line[at] != 0) ++at;
        if (at > start) ranges.insert({start, at});
    }
    return ranges;
}

Result<DecodedRegion, QuickDrawError> DecodeRegionData(const QDRect& boundingBox, std::span<const std::uint16_t> data) {
    std::int64_t width = boundingBox.width().rounded();
    std::int64_t height = boundingBox.height().rounded();
    if (boundingBox.width() < FixedPoint::one() || boundingBox.height() <= FixedPoint::whole(-1)) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::corruptRegion, boundingBox.description()));
    }
    if (regionMaskBytes(boundingBox) > maxRegionMaskBytes) {
        return fail(QuickDrawError::ioError("Region mask of " + std::to_string(width) + " × " +
                                            std::to_string(height + 1) + " pixels is over the limit of " +
                                            std::to_string(maxRegionMaskBytes) + " bytes"));
    }
    // Without lines nothing is inside: no rectangles, and no rows worth building one by one.
    if (data.empty()) return DecodedRegion{};
    std::int64_t top = boundingBox.top().rounded();

    // Each line replaces the inversion marks of its row; a later line of the same row wins.
    std::vector<std::vector<Range>> rowRanges(static_cast<std::size_t>(height + 1));
    std::size_t index = 0;
    while (index < data.size()) {
        auto line = QD_TRY(decodeLine(boundingBox, data, index));
        if (!line) break;
        std::int64_t row = line->vertical - top;
        if (row < 0 || row > height) return fail(corruptLine(line->vertical));
        rowRanges[static_cast<std::size_t>(row)] = std::move(line->ranges);
    }

    DecodedRegion region;
    region.bitlines.assign(rowRanges.size(), std::vector<std::uint8_t>(static_cast<std::size_t>(width)));
    for (std::size_t row = 0; row < rowRanges.size(); ++row) mark(region.bitlines[row], merged(std::move(rowRanges[row])));
    // The marks invert everything below them: accumulate them downward into the mask.
    for (std::size_t row = 1; row < region.bitlines.size(); ++row) {
        for (std::size_t column = 0; column < region.bitlines[row].size(); ++column) {
            region.bitlines[row][column] ^= region.bitlines[row - 1][column];
        }
    }

    // Rectangles grow downward while a run keeps exactly the same columns; one step past the last
    // row closes whatever is still open.
    struct OpenRect {
        std::size_t end;
        std::size_t startRow;
    };
    std::map<std::size_t, OpenRect> open;
    auto closeRect = [&](std::size_t start, const OpenRect& rect, std::size_t row) {
        region.rects.push_back(QDRect{
            {boundingBox.top() + FixedPoint::whole(static_cast<std::int64_t>(rect.startRow)),
             boundingBox.left() + FixedPoint::whole(static_cast<std::int64_t>(start))},
            {boundingBox.top() + FixedPoint::whole(static_cast<std::int64_t>(row)),
             boundingBox.left() + FixedPoint::whole(static_cast<std::int64_t>(rect.end))}});
    };
    for (std::size_t row = 0; row <= region.bitlines.size(); ++row) {
        auto runs = row < region.bitlines.size() ? BitLineToRanges(region.bitlines[row])
                                                 : std::set<std::pair<std::size_t, std::size_t>>{};
        std::map<std::size_t, OpenRect> next;
        for (const auto& [start, rect] : open) {
            if (runs.count({start, rect.end})) {
                next[start] = rect;
            } else {
                closeRect(start, rect, row);
            }
        }
        for (const auto& [start, end] : runs) {
            if (!next.count(start)) next[start] = {end, row};
        }
        open = std::move(next);
    }
    return region;
}

Result<QDRegion, QuickDrawError> QDRegion::read(QuickDrawDataReader& reader) {
    auto size = QD_TRY(reader.readUInt16());
    QDRegion region;
    region.boundingBox = QD_TRY(QDRect::read(reader));
    std::int64_t length = size < 10 ? size : size - 10;
    if (length == 0) {
        region.bitlines.push_back({});
        return region;
    }
    auto words = QD_TRY(reader.readUInt16(length));
    QD_TRY(reader.reserveDecoded(regionMaskBytes(region.boundingBox), "Region mask"));
    auto decoded = QD_TRY(DecodeRegionData(region.boundingBox, words));
    region.rects = std::move(decoded.rects);
    region.bitlines = std::move(decoded.bitlines);
    return region;
}

std::string QDRegion::description() const {
    std::string text = "Region " + boundingBox.description();
    if (!rects.empty()) text.append(" ").append(std::to_string(rects.size())).append(" rects");
    return text;
}

}  // namespace QuickDraw
