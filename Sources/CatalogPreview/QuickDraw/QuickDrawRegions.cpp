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

QuickDrawError outOfTime(const QDRect& box) {
    return QuickDrawError::ioError("Region " + box.description() + " was still decoding when the picture's time ran out");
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

Result<DecodedRegion, QuickDrawError> DecodeRegionData(const QDRect& boundingBox, std::span<const std::uint16_t> data,
                                                       std::size_t maxBytes, PictureClock* clock) {
    std::int64_t width = boundingBox.width().rounded();
    std::int64_t height = boundingBox.height().rounded();
    if (boundingBox.width() < FixedPoint::one() || boundingBox.height() <= FixedPoint::whole(-1)) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::corruptRegion, boundingBox.description()));
    }
    // Without lines nothing is inside: no rectangles, and no mask rows.
    if (data.empty()) return DecodedRegion{};
    std::int64_t top = boundingBox.top().rounded();

    // Each line's marks replace those of its row (a later line of the same row wins); rows without
    // a line hold none and are not kept.
    std::map<std::int64_t, std::vector<Range>> marksByRow;
    std::size_t index = 0;
    while (index < data.size()) {
        if (clock && clock->passed()) return fail(outOfTime(boundingBox));
        auto line = QD_TRY(decodeLine(boundingBox, data, index));
        if (!line) break;
        std::int64_t row = line->vertical - top;
        if (row < 0 || row > height) return fail(corruptLine(line->vertical));
        marksByRow[row] = std::move(line->ranges);
    }

    // The marks invert everything below them, so a row's runs are those of the row above with its
    // own marks inverted, and only a row with marks changes any run. Rectangles grow downward while
    // a run keeps exactly the same columns: a run that a mark touches or overlaps closes its
    // rectangle at that row (in column order), and the runs made there open new ones. One step
    // past the last row closes whatever is still open.
    DecodedRegion region;
    region.maskSize = {static_cast<std::uint32_t>(height + 1), static_cast<std::uint32_t>(width)};
    const std::size_t maxRects = maxBytes / sizeof(QDRect);
    struct OpenRect {
        std::int64_t end;
        std::int64_t startRow;
    };
    using Runs = std::map<std::int64_t, OpenRect>;  // the current row's runs by their first column
    Runs open;
    const auto overLimit = [&] {
        return QuickDrawError::ioError("Region " + boundingBox.description() + " has more than " + std::to_string(maxRects) +
                                       " rectangles, over the limit of " + std::to_string(maxBytes) + " bytes");
    };
    auto closeRect = [&](std::int64_t start, const OpenRect& rect, std::int64_t row) -> Result<Unit, QuickDrawError> {
        if (region.rects.size() >= maxRects) return fail(overLimit());
        // Grown by doubling, but never past the limit: a region refused there has held no more.
        if (region.rects.size() == region.rects.capacity() && region.rects.capacity() > maxRects / 2)
            region.rects.reserve(maxRects);
        region.rects.push_back(QDRect{{boundingBox.top() + FixedPoint::whole(rect.startRow), boundingBox.left() + FixedPoint::whole(start)},
                                      {boundingBox.top() + FixedPoint::whole(row), boundingBox.left() + FixedPoint::whole(rect.end)}});
        return Unit{};
    };
    std::vector<Runs::iterator> touched;
    std::vector<Runs::node_type> spare;
    std::vector<std::int64_t> edges, flipped;
    for (auto& [row, rowMarks] : marksByRow) {
        if (clock && clock->passed()) return fail(outOfTime(boundingBox));
        std::vector<Range> marks = merged(std::move(rowMarks));
        if (marks.empty()) continue;
        touched.clear();
        for (const Range& mark : marks) {
            auto run = open.upper_bound(mark.first);
            if (run != open.begin() && std::prev(run)->second.end >= mark.first) --run;
            for (; run != open.end() && run->first <= mark.second; ++run) {
                if (touched.empty() || touched.back()->first < run->first) touched.push_back(run);
            }
        }
        // The touched runs' edges and the marks' edges, each strictly increasing: the columns where
        // the inverted row changes are those in exactly one of the two.
        edges.clear();
        for (auto run : touched) edges.insert(edges.end(), {run->first, run->second.end});
        flipped.clear();
        std::size_t e = 0, m = 0;
        while (e < edges.size() || m < 2 * marks.size()) {
            std::int64_t markEdge = m < 2 * marks.size() ? (m % 2 ? marks[m / 2].second : marks[m / 2].first) : 0;
            if (m >= 2 * marks.size() || (e < edges.size() && edges[e] < markEdge)) {
                flipped.push_back(edges[e++]);
            } else if (e >= edges.size() || markEdge < edges[e]) {
                flipped.push_back(markEdge);
                ++m;
            } else {
                ++e;
                ++m;
            }
        }
        // The closed runs' map nodes are reused for the new runs: a row that inverts thousands of
        // runs allocates nothing.
        spare.clear();
        for (auto run : touched) {
            QD_TRY(closeRect(run->first, run->second, row));
            spare.push_back(open.extract(run));
        }
        for (std::size_t i = 0; i + 1 < flipped.size(); i += 2) {
            if (spare.empty()) {
                open.emplace(flipped[i], OpenRect{flipped[i + 1], row});
                continue;
            }
            Runs::node_type node = std::move(spare.back());
            spare.pop_back();
            node.key() = flipped[i];
            node.mapped() = OpenRect{flipped[i + 1], row};
            open.insert(std::move(node));
        }
        // Every run still open closes as a rectangle of its own at the latest one step past the
        // last row: a region whose closed and open rectangles pass the limit is refused now.
        if (region.rects.size() + open.size() > maxRects) return fail(overLimit());
    }
    for (const auto& [start, rect] : open) QD_TRY(closeRect(start, rect, height + 1));
    return region;
}

Result<QDRegion, QuickDrawError> QDRegion::read(QuickDrawDataReader& reader) {
    auto size = QD_TRY(reader.readUInt16());
    QDRegion region;
    region.boundingBox = QD_TRY(QDRect::read(reader));
    std::int64_t length = size < 10 ? size : size - 10;
    if (length == 0) {
        region.maskSize = {1, 0};
        return region;
    }
    auto words = QD_TRY(reader.readUInt16(length));
    // Decoding stops as soon as the rectangles would pass what the picture has left to spend.
    const std::size_t left = reader.decodedBytesLeft();
    auto decoded = DecodeRegionData(region.boundingBox, words, std::min(maxRegionBytes, left), &reader.clock());
    if (!decoded) {
        if (decoded.error().kind != QuickDrawErrorKind::quickDrawIoError || reader.clock().ranOut()) return fail(decoded.error());
        QuickDrawError refusal = decoded.error();
        if (left < maxRegionBytes) {
            refusal = QuickDrawError::ioError("Region " + region.boundingBox.description() +
                                              " has more rectangles than the picture's limit of " +
                                              std::to_string(maxPictureDecodedBytes) + " decoded bytes leaves room for");
        }
        region.refusal = std::make_shared<const QuickDrawError>(std::move(refusal));
        return region;
    }
    QD_TRY(reader.reserveDecoded(decoded->rects.size() * sizeof(QDRect), "Region"));
    region.rects = std::move(decoded->rects);
    region.maskSize = decoded->maskSize;
    return region;
}

std::string QDRegion::description() const {
    std::string text = "Region " + boundingBox.description();
    if (!rects.empty()) text.append(" ").append(std::to_string(rects.size())).append(" rects");
    if (refusal) text.append(" too large to hold");
    return text;
}

std::vector<std::vector<std::uint8_t>> QDRegion::bitlines() const {
    std::vector<std::vector<std::uint8_t>> mask(maskSize.rows, std::vector<std::uint8_t>(maskSize.columns));
    const std::int64_t top = boundingBox.top().rounded(), left = boundingBox.left().rounded();
    for (const QDRect& rect : rects) {
        for (auto y = rect.top().rounded(); y < rect.bottom().rounded(); ++y) {
            auto& row = mask.at(static_cast<std::size_t>(y - top));
            std::fill(row.begin() + (rect.left().rounded() - left), row.begin() + (rect.right().rounded() - left), std::uint8_t{0xFF});
        }
    }
    return mask;
}

}  // namespace QuickDraw
