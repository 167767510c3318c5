// Points, rectangles, polygons and regions: their texts, readers and the region decoder.
#include "CatalogPreview/QuickDraw/QuickDrawPolygon.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRegions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs each int as a big-endian 16-bit word, high byte first, so 18 becomes 0x00 0x12 and -3 is
// masked to 0xFF 0xFD.
QuickDrawDataReader readerOf(std::initializer_list<int> words) {
    Bytes bytes;
    for (int w : words) {
        bytes.push_back(static_cast<std::uint8_t>((w >> 8) & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return QuickDrawDataReader::make(std::move(bytes)).value();
}

// The mask the scan lines describe, built pixel by pixel: each line's marks replace its row's, then
// every row is inverted by the accumulated row above it.
std::vector<std::vector<std::uint8_t>> maskOfLines(const QDRect& box, std::span<const std::uint16_t> words) {
    // Rows are relative to the box's top, and there is one more row than the height because a scan
    // line may sit on the bottom edge (the random test picks verticals from top to top + height
    // inclusive).
    const auto top = box.top().rounded();
    std::vector<std::vector<std::uint8_t>> mask(static_cast<std::size_t>(box.height().rounded() + 1),
                                                std::vector<std::uint8_t>(static_cast<std::size_t>(box.width().rounded())));
    // DecodeRegionLine advances index past each line and yields an empty optional at the closing
    // marker, which ends the loop; at() bounds-checks the vertical against the mask.
    std::size_t index = 0;
    while (auto line = DecodeRegionLine(box, words, index).value()) mask.at(static_cast<std::size_t>(line->vertical - top)) = line->row;
    // After this pass row r is the XOR of the decoded rows 0 to r. For a square with lines at 0
    // and 4 over columns 0-4, rows 0-3 stay set and row 4 clears again.
    for (std::size_t row = 1; row < mask.size(); ++row) {
        for (std::size_t column = 0; column < mask[row].size(); ++column) mask[row][column] ^= mask[row - 1][column];
    }
    return mask;
}

// The rectangles of a mask, row by row: a run keeps its rectangle open while the next row has the
// same run, and the rectangles close in the order of their rows, then of their columns.
std::vector<QDRect> rectsOfMask(const QDRect& box, const std::vector<std::vector<std::uint8_t>>& mask) {
    std::vector<QDRect> rects;
    // Keyed by run start, so runs close in ascending column order within a row.
    std::map<std::size_t, std::pair<std::size_t, std::size_t>> open;  // start: end, first row
    auto at = [&](std::size_t row, std::size_t column) {
        return QDPoint{box.top() + FixedPoint::whole(static_cast<std::int64_t>(row)), box.left() + FixedPoint::whole(static_cast<std::int64_t>(column))};
    };
    // The extra pass at row == mask.size() has no runs, so every rectangle still open is closed at
    // the bottom.
    for (std::size_t row = 0; row <= mask.size(); ++row) {
        auto runs = row < mask.size() ? BitLineToRanges(mask[row]) : std::set<std::pair<std::size_t, std::size_t>>{};
        std::map<std::size_t, std::pair<std::size_t, std::size_t>> next;
        // A rectangle continues only if the new row has a run with both the same start and the
        // same end. Otherwise it closes from (first row, start) to (this row, end), so a run that
        // merely widens closes the old rectangle and opens a new one.
        for (const auto& [start, rect] : open) {
            if (runs.count({start, rect.first})) next[start] = rect;
            else rects.push_back(QDRect{at(rect.second, start), at(row, rect.first)});
        }
        for (const auto& [start, end] : runs) {
            // Runs already continued keep their first row; the others open a rectangle starting
            // here.
            if (!next.count(start)) next[start] = {end, row};
        }
        open = std::move(next);
    }
    return rects;
}

// Whether the union of the rectangles covers exactly the mask's set pixels.
void expectRectsCoverMask(const QDRegion& region, const std::vector<std::vector<std::uint8_t>>& bitlines) {
    // Pixels are indexed from the bounding box's top-left, and rectangle bottoms and rights are
    // exclusive.
    std::int64_t top = region.boundingBox.top().rounded(), left = region.boundingBox.left().rounded();
    auto covered = bitlines;
    for (auto& row : covered) std::fill(row.begin(), row.end(), 0);
    for (const QDRect& rect : region.rects) {
        for (auto y = rect.top().rounded(); y < rect.bottom().rounded(); ++y) {
            for (auto x = rect.left().rounded(); x < rect.right().rounded(); ++x) {
                // Marks use 0xFF, the value the decoded rows hold for set pixels, so the
                // comparison also checks that value.
                covered[static_cast<std::size_t>(y - top)][static_cast<std::size_t>(x - left)] = 0xFF;
            }
        }
    }
    EXPECT_EQ(covered, bitlines);
}

TEST(QuickDrawGeometry, WritesTheTextForms) {
    // whole() takes top, left, bottom, right, and the text writes each point horizontal first.
    EXPECT_EQ(QDRect::whole(0, 0, 10, 20).description(), "▭ ⌜<→0,↓0>,<→20,↓10>⌟");
    EXPECT_EQ((QDDelta{FixedPoint::whole(3), FixedPoint::fromDouble(0.5)}).description(), "<∂→3,∂↓½>");
    QDRegion region{QDRect::whole(1, 2, 3, 4), {QDRect::whole(1, 2, 3, 4)}, {}};
    EXPECT_EQ(region.description(), "Region ▭ ⌜<→2,↓1>,<→4,↓3>⌟ 1 rects");
    // A region without rectangles leaves the count out of its text.
    EXPECT_EQ(QDRegion::empty().description(), "Region ▭ ⌜<→0,↓0>,<→0,↓0>⌟");
    EXPECT_EQ((PolygonOptions{0x0D}).description(), "PolySmoothVerb  frame close smooth");
}

TEST(QuickDrawGeometry, ReadsPolygons) {
    // The first word is the polygon's byte size, counting itself and the 8-byte box: 10 leaves no
    // points.
    auto ten = readerOf({10, 0, 0, 5, 5});
    EXPECT_TRUE(QDPolygon::read(ten)->points.empty());
    // Size 13 leaves 3 bytes, less than one 4-byte point, so the partial point is dropped and no
    // points are read.
    auto thirteen = readerOf({13, 0, 0, 5, 5, 0});
    EXPECT_TRUE(QDPolygon::read(thirteen)->points.empty());
    // Size 18 leaves 8 bytes, two points, each read vertical then horizontal.
    auto two = readerOf({18, 0, 0, 5, 5, 1, 2, -3, 4});
    auto polygon = QDPolygon::read(two).value();
    ASSERT_EQ(polygon.points.size(), 2u);
    EXPECT_EQ(polygon.points[1], (QDPoint{FixedPoint::whole(-3), FixedPoint::whole(4)}));
    EXPECT_EQ(polygon.description(), "⬡ 2 points");
    // A size under the 10 bytes of size word and box is refused.
    auto short9 = readerOf({9, 0, 0, 5, 5});
    EXPECT_EQ(QDPolygon::read(short9).error().description(), "quickDrawIoError(message: \"Polygon 9 is under 10\")");
}

TEST(QuickDrawGeometry, JoinsLineSegmentsWithoutDuplicateVertices) {
    auto p = [](int v, int h) { return QDPoint{FixedPoint::whole(v), FixedPoint::whole(h)}; };
    QDPolygon polygon;
    // The second segment starts where the first ended, so the shared vertex appears once: 2 + 2 -
    // 1 = 3 points.
    polygon.addLine({p(0, 0), p(0, 10)});
    polygon.addLine({p(0, 10), p(5, 10)});
    EXPECT_EQ(polygon.points, (std::vector<QDPoint>{p(0, 0), p(0, 10), p(5, 10)}));
    // A one-point line that does not start at the last vertex is appended in full, giving 4.
    polygon.addLine({p(9, 9)});
    EXPECT_EQ(polygon.points.size(), 4u);
}

TEST(QuickDrawGeometry, DecodesRegions) {
    struct Row {
        const char* name;
        std::vector<int> words;  // size, box, scan lines
        std::size_t rects;
        std::size_t rows;
    };
    const Row rows[] = {
        {"a rectangle has no scan lines", {10, 0, 0, 4, 4}, 0, 1},
        {"only the end marker", {12, 0, 0, 4, 6, 0x7FFF}, 0, 5},
        {"a square", {28, 0, 0, 4, 4, 0, 0, 4, 0x7FFF, 4, 0, 4, 0x7FFF, 0x7FFF}, 1, 5},
        // Rows 0-1 cover columns 0-4, rows 2-3 only columns 0-2.
        {"an L", {34, 0, 0, 4, 4, 0, 0, 4, 0x7FFF, 2, 2, 4, 0x7FFF, 4, 0, 2, 0x7FFF, 0x7FFF}, 2, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes bytes;
        for (int w : row.words) bytes.insert(bytes.end(), {static_cast<std::uint8_t>((w >> 8) & 0xFF), static_cast<std::uint8_t>(w & 0xFF)});
        auto reader = QuickDrawDataReader::make(bytes).value();
        auto region = QDRegion::read(reader).value();
        EXPECT_EQ(region.rects.size(), row.rects);
        EXPECT_EQ(region.bitlines().size(), row.rows);
        // Only regions with scan lines have words from which maskOfLines can build a mask.
        if (row.rows > 1) {
            // Skips the size word and the four words of the box.
            std::vector<std::uint16_t> lines(row.words.begin() + 5, row.words.end());
            auto mask = maskOfLines(region.boundingBox, lines);
            expectRectsCoverMask(region, mask);
            EXPECT_EQ(region.bitlines(), mask);
        }
        if (row.rects == 1) {
            EXPECT_EQ(region.rects[0], region.boundingBox);
        }
    }
}

// Scan lines of every shape (lines out of order, two lines of one row, overlapping, touching and
// empty ranges, a last row left open) give the rectangles of the mask they describe, in its order.
TEST(QuickDrawGeometry, DecodesRegionsToTheRectanglesOfTheirMask) {
    // A fixed seed keeps every trial repeatable.
    std::mt19937 random(38);
    for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE(trial);
        const int top = static_cast<int>(random() % 20) - 10, left = static_cast<int>(random() % 20) - 10;
        // Width is at least 1, since a zero-width box is refused, but the height may be 0.
        const int width = 1 + static_cast<int>(random() % 40), height = static_cast<int>(random() % 30);
        const QDRect box = QDRect::whole(top, left, top + height, left + width);
        std::vector<std::uint16_t> words;
        const int lines = static_cast<int>(random() % 12);
        for (int line = 0; line < lines; ++line) {
            // Negative coordinates are written as their two's-complement 16-bit words.
            words.push_back(static_cast<std::uint16_t>(top + static_cast<int>(random() % static_cast<unsigned>(height + 1))));
            const int ranges = static_cast<int>(random() % 6);
            for (int range = 0; range < ranges; ++range) {
                int from = left + static_cast<int>(random() % static_cast<unsigned>(width + 1));
                // The end lies between from and the box's right edge, so from == to gives the
                // empty ranges the test wants.
                int to = from + static_cast<int>(random() % static_cast<unsigned>(left + width - from + 1));
                words.insert(words.end(), {static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(to)});
            }
            words.push_back(0x7FFF);
        }
        // The second marker ends the list of scan lines; each earlier one ends a single line.
        words.push_back(0x7FFF);
        auto decoded = DecodeRegionData(box, words).value();
        auto mask = maskOfLines(box, words);
        EXPECT_EQ(decoded.rects, rectsOfMask(box, mask));
        // Rebuilding the rows from the rectangles and the decoder's mask size must give back the
        // same mask.
        EXPECT_EQ((QDRegion{box, decoded.rects, decoded.maskSize, nullptr}).bitlines(), mask);
    }
}

// A few words of scan lines inverting wide rows again and again name millions of rectangles: past
// the limit the decoder stops, naming the region, before it holds more.
TEST(QuickDrawGeometry, RefusesRegionsOfTooManyRectangles) {
    const QDRect box = QDRect::whole(0, 0, 3000, 2000);
    std::vector<std::uint16_t> words{0};
    // Row 0 marks 1000 one-pixel runs at even columns.
    for (std::uint16_t column = 0; column < 2000; column += 2) words.insert(words.end(), {column, static_cast<std::uint16_t>(column + 1)});
    words.push_back(0x7FFF);
    // Each later line inverts the whole width, swapping runs and gaps, so no run ever continues
    // and each row closes 1000 rectangles: about three million in all.
    for (std::uint16_t row = 1; row < 3000; ++row) words.insert(words.end(), {row, 0, 2000, 0x7FFF});
    words.push_back(0x7FFF);
    // The limit is given in bytes; the expected text shows 1000 rectangles of QDRect come to 32000
    // bytes.
    EXPECT_EQ(DecodeRegionData(box, words, 1000 * sizeof(QDRect)).error().description(),
              "quickDrawIoError(message: \"Region ▭ ⌜<→0,↓0>,<→2000,↓3000>⌟ has more than 1000 rectangles, over the limit of "
              "32000 bytes\")");
    // Under the limit every rectangle is there: the thousand runs and the thousand gaps between and
    // after them take turns, one row each for rows 0 to 9, and the last stays open to the bottom.
    EXPECT_EQ(DecodeRegionData(box, std::span(words).first(2002 + 4 * 9)).value().rects.size(), 10000u);
}

TEST(QuickDrawGeometry, RefusesMalformedRegions) {
    struct Row {
        const char* name;
        QDRect box;
        std::vector<std::uint16_t> words;
        const char* text;
    };
    const Row rows[] = {
        {"no width", QDRect::whole(0, 5, 10, 5), {0x7FFF}, "corruptRegion(boundingBox: ▭ ⌜<→5,↓0>,<→5,↓10>⌟)"},
        {"negative height", QDRect::whole(10, 0, 9, 5), {0x7FFF}, "corruptRegion(boundingBox: ▭ ⌜<→0,↓10>,<→5,↓9>⌟)"},
        {"a line above the box", QDRect::whole(10, 0, 20, 5), {5, 0, 2, 0x7FFF}, "corruptRegionLine(line: 5)"},
        {"a line below the box", QDRect::whole(10, 0, 20, 5), {21, 0, 2, 0x7FFF}, "corruptRegionLine(line: 21)"},
        {"a pair without its end", QDRect::whole(0, 0, 4, 5), {1, 2}, "corruptRegionLine(line: 1)"},
        {"a pair backwards", QDRect::whole(0, 0, 4, 5), {1, 3, 2, 0x7FFF}, "corruptRegionLine(line: 1)"},
        {"a range left of the box", QDRect::whole(0, 2, 4, 5), {1, 1, 3, 0x7FFF}, "corruptRegionLine(line: 1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DecodeRegionData(row.box, row.words).error().description(), row.text);
    }
}

TEST(QuickDrawGeometry, DecodesOneScanLineAtATime) {
    std::vector<std::uint16_t> words{2, 1, 3, 0x7FFF, 0x7FFF};
    std::size_t index = 0;
    // Columns 1 and 2 are set and 3 is not: ranges include from and exclude to.
    auto line = DecodeRegionLine(QDRect::whole(0, 0, 4, 5), words, index).value();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->vertical, 2);
    EXPECT_EQ(line->row, (std::vector<std::uint8_t>{0, 0xFF, 0xFF, 0, 0}));
    // The index moves past the line's own marker, to the next vertical or the closing marker.
    EXPECT_EQ(index, 4u);
    EXPECT_FALSE(DecodeRegionLine(QDRect::whole(0, 0, 4, 5), words, index).value().has_value());
    // At the closing marker the index does not move, so later calls keep returning an empty
    // optional.
    EXPECT_EQ(index, 4u);
    std::vector<std::uint8_t> bits{0, 1, 1, 0, 0, 9};
    // Any nonzero byte counts as set, and a run reaching the end of the row closes there: the 9
    // gives {5, 6}.
    EXPECT_EQ(BitLineToRanges(bits), (std::set<std::pair<std::size_t, std::size_t>>{{1, 3}, {5, 6}}));
}

}  // namespace
