// Points, rectangles, polygons and regions: their texts, readers and the region decoder.
#include "CatalogPreview/QuickDraw/QuickDrawPolygon.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRegions.hpp"

#include <gtest/gtest.h>

using namespace QuickDraw;

namespace {

using Bytes = std::vector<std::uint8_t>;

QuickDrawDataReader readerOf(std::initializer_list<int> words) {
    Bytes bytes;
    for (int w : words) {
        bytes.push_back(static_cast<std::uint8_t>((w >> 8) & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return QuickDrawDataReader::make(std::move(bytes)).value();
}

// Whether the union of the rectangles covers exactly the mask's set pixels.
void expectRectsCoverMask(const QDRegion& region) {
    std::int64_t top = region.boundingBox.top().rounded(), left = region.boundingBox.left().rounded();
    auto covered = region.bitlines;
    for (auto& row : covered) std::fill(row.begin(), row.end(), 0);
    for (const QDRect& rect : region.rects) {
        for (auto y = rect.top().rounded(); y < rect.bottom().rounded(); ++y) {
            for (auto x = rect.left().rounded(); x < rect.right().rounded(); ++x) {
                covered[static_cast<std::size_t>(y - top)][static_cast<std::size_t>(x - left)] = 0xFF;
            }
        }
    }
    EXPECT_EQ(covered, region.bitlines);
}

TEST(QuickDrawGeometry, WritesTheTextForms) {
    EXPECT_EQ(QDRect::whole(0, 0, 10, 20).description(), "▭ ⌜<→0,↓0>,<→20,↓10>⌟");
    EXPECT_EQ((QDDelta{FixedPoint::whole(3), FixedPoint::fromDouble(0.5)}).description(), "<∂→3,∂↓½>");
    QDRegion region{QDRect::whole(1, 2, 3, 4), {QDRect::whole(1, 2, 3, 4)}, {}};
    EXPECT_EQ(region.description(), "Region ▭ ⌜<→2,↓1>,<→4,↓3>⌟ 1 rects");
    EXPECT_EQ(QDRegion::empty().description(), "Region ▭ ⌜<→0,↓0>,<→0,↓0>⌟");
    EXPECT_EQ((PolygonOptions{0x0D}).description(), "PolySmoothVerb  frame close smooth");
}

TEST(QuickDrawGeometry, ReadsPolygons) {
    auto ten = readerOf({10, 0, 0, 5, 5});
    EXPECT_TRUE(QDPolygon::read(ten)->points.empty());
    auto thirteen = readerOf({13, 0, 0, 5, 5, 0});
    EXPECT_TRUE(QDPolygon::read(thirteen)->points.empty());
    auto two = readerOf({18, 0, 0, 5, 5, 1, 2, -3, 4});
    auto polygon = QDPolygon::read(two).value();
    ASSERT_EQ(polygon.points.size(), 2u);
    EXPECT_EQ(polygon.points[1], (QDPoint{FixedPoint::whole(-3), FixedPoint::whole(4)}));
    EXPECT_EQ(polygon.description(), "⬡ 2 points");
    auto short9 = readerOf({9, 0, 0, 5, 5});
    EXPECT_EQ(QDPolygon::read(short9).error().description(), "quickDrawIoError(message: \"Polygon 9 is under 10\")");
}

TEST(QuickDrawGeometry, JoinsLineSegmentsWithoutDuplicateVertices) {
    auto p = [](int v, int h) { return QDPoint{FixedPoint::whole(v), FixedPoint::whole(h)}; };
    QDPolygon polygon;
    polygon.addLine({p(0, 0), p(0, 10)});
    polygon.addLine({p(0, 10), p(5, 10)});
    EXPECT_EQ(polygon.points, (std::vector<QDPoint>{p(0, 0), p(0, 10), p(5, 10)}));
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
        EXPECT_EQ(region.bitlines.size(), row.rows);
        if (row.rows > 1) expectRectsCoverMask(region);
        if (row.rects == 1) {
            EXPECT_EQ(region.rects[0], region.boundingBox);
        }
    }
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
    auto line = DecodeRegionLine(QDRect::whole(0, 0, 4, 5), words, index).value();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->vertical, 2);
    EXPECT_EQ(line->row, (std::vector<std::uint8_t>{0, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(index, 4u);
    EXPECT_FALSE(DecodeRegionLine(QDRect::whole(0, 0, 4, 5), words, index).value().has_value());
    EXPECT_EQ(index, 4u);
    std::vector<std::uint8_t> bits{0, 1, 1, 0, 0, 9};
    EXPECT_EQ(BitLineToRanges(bits), (std::set<std::pair<std::size_t, std::size_t>>{{1, 3}, {5, 6}}));
}

}  // namespace
