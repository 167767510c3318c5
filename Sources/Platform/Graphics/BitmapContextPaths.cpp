// Paths, fills, strokes, clips and blend modes of a bitmap context. Every number is checked before
// it reaches cairo, and every shape that would need a singular matrix is left out: cairo would
// otherwise fall into its error state and drop all later drawing.
#include "Platform/Graphics/BitmapContext.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

namespace PlatformGraphics {

namespace {

bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

cairo_fill_rule_t cairoRule(FillRule rule) {
    return rule == FillRule::evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING;
}

// A repeating source of the tile, or nothing for an empty or short tile. The caller destroys it.
cairo_pattern_t* tilePattern(const Tile& tile) {
    if (tile.width < 1 || tile.height < 1 || tile.width > 4096 || tile.height > 4096) return nullptr;
    if (tile.pixels.size() < static_cast<std::size_t>(tile.width) * static_cast<std::size_t>(tile.height) * 4) return nullptr;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tile.width, tile.height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return nullptr;
    }
    cairo_surface_flush(image);
    unsigned char* target = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    const std::uint8_t* source = tile.pixels.data();
    for (int y = 0; y < tile.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(target + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y));
        for (int x = 0; x < tile.width; ++x, source += 4)
            row[x] = (std::uint32_t{source[3]} << 24) | (std::uint32_t{source[0]} << 16) | (std::uint32_t{source[1]} << 8) | source[2];
    }
    cairo_surface_mark_dirty(image);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
    cairo_surface_destroy(image);
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
    return pattern;
}

void applyStroke(cairo_t* cairo, double width, LineCap cap) {
    cairo_set_line_width(cairo, std::isfinite(width) && width > 0 ? width : 1);
    cairo_set_line_cap(cairo, cap == LineCap::square ? CAIRO_LINE_CAP_SQUARE
                              : cap == LineCap::round ? CAIRO_LINE_CAP_ROUND
                                                      : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cairo, CAIRO_LINE_JOIN_MITER);
}

// The pen's width in device pixels, at its widest.
double deviceWidth(cairo_t* cairo, double width) {
    double x1 = width, y1 = 0, x2 = 0, y2 = width;
    cairo_user_to_device_distance(cairo, &x1, &y1);
    cairo_user_to_device_distance(cairo, &x2, &y2);
    return std::hypot(x1, y1) + std::hypot(x2, y2);
}

// One edge of what the scan converter is handed, in device space, top end first.
struct Edge {
    double x0, y0, x1, y1;
    double xAt(double y) const { return y1 == y0 ? x0 : x0 + (x1 - x0) * (y - y0) / (y1 - y0); }
};

// The edges a fill or stroke of the current path hands the scan converter, found on the path
// flattened in device space: a fill's segments, every subpath closed; for a stroke, the four sides
// of the pen's rectangle along each segment (its joins and caps left out). Flat edges step through
// no row and are left out.
std::vector<Edge> deviceEdges(cairo_t* cairo, std::optional<double> penWidth) {
    std::vector<Edge> edges;
    const auto add = [&](double xa, double ya, double xb, double yb) {
        if (!std::isfinite(xa) || !std::isfinite(ya) || !std::isfinite(xb) || !std::isfinite(yb) || ya == yb) return;
        if (ya < yb) edges.push_back({xa, ya, xb, yb});
        else edges.push_back({xb, yb, xa, ya});
    };
    const auto segment = [&](double xa, double ya, double xb, double yb) {
        if (!penWidth) return add(xa, ya, xb, yb);
        const double length = std::hypot(xb - xa, yb - ya);
        const double half = *penWidth / 2;
        // Along the segment (a point reaches half the pen all round) and across it.
        const double ax = length > 0 ? (xb - xa) / length * half : half, ay = length > 0 ? (yb - ya) / length * half : 0;
        const double nx = -ay, ny = ax;
        const double corners[4][2] = {{xa - ax + nx, ya - ay + ny}, {xb + ax + nx, yb + ay + ny},
                                      {xb + ax - nx, yb + ay - ny}, {xa - ax - nx, ya - ay - ny}};
        for (int i = 0; i < 4; ++i) add(corners[i][0], corners[i][1], corners[(i + 1) % 4][0], corners[(i + 1) % 4][1]);
    };
    cairo_path_t* flat = cairo_copy_path_flat(cairo);
    double startX = 0, startY = 0, lastX = 0, lastY = 0;
    bool open = false;
    const auto close = [&] {
        if (open && !penWidth) segment(lastX, lastY, startX, startY);
        open = false;
    };
    for (int i = 0; flat->status == CAIRO_STATUS_SUCCESS && i < flat->num_data; i += flat->data[i].header.length) {
        const cairo_path_data_t& piece = flat->data[i];
        if (piece.header.type == CAIRO_PATH_CLOSE_PATH) {
            if (penWidth && open) segment(lastX, lastY, startX, startY);
            close();
            lastX = startX, lastY = startY;
            continue;
        }
        const double x = flat->data[i + 1].point.x, y = flat->data[i + 1].point.y;
        if (piece.header.type == CAIRO_PATH_MOVE_TO) {
            close();
            startX = lastX = x, startY = lastY = y;
            continue;
        }
        segment(lastX, lastY, x, y);
        lastX = x, lastY = y;
        open = true;
    }
    close();
    cairo_path_destroy(flat);
    return edges;
}

// The pairs out of order in `values`, counted while sorting them.
std::uint64_t inversions(std::vector<double>& values, std::vector<double>& scratch) {
    std::uint64_t count = 0;
    scratch.resize(values.size());
    for (std::size_t width = 1; width < values.size(); width *= 2) {
        for (std::size_t from = 0; from < values.size(); from += 2 * width) {
            const std::size_t middle = std::min(from + width, values.size()), end = std::min(from + 2 * width, values.size());
            std::size_t left = from, right = middle, out = from;
            while (left < middle && right < end) {
                if (values[right] < values[left]) {
                    count += middle - left;
                    scratch[out++] = values[right++];
                } else {
                    scratch[out++] = values[left++];
                }
            }
            while (left < middle) scratch[out++] = values[left++];
            while (right < end) scratch[out++] = values[right++];
        }
        values.swap(scratch);
    }
    return count;
}

// The edges of a shape swept band by band from the top: for each band, the work of scanning it.
class BandWork {
public:
    explicit BandWork(std::vector<Edge> edges) : edges_(std::move(edges)) {
        std::sort(edges_.begin(), edges_.end(), [](const Edge& a, const Edge& b) { return a.y0 < b.y0; });
    }
    // The work of the rows from `top` to `bottom`, asked in order down the shape: every edge of
    // the shape looked at once (each band is handed all of them), every edge stepped through each
    // row it crosses, and each crossing of two edges within them (the scan converter keeps its
    // edges in order across each row by moving one past another).
    double of(double top, double bottom) {
        while (next_ < edges_.size() && edges_[next_].y0 < bottom) active_.push_back(&edges_[next_++]);
        std::erase_if(active_, [&](const Edge* edge) { return edge->y1 <= top; });
        pairs_.clear();
        double stepped = static_cast<double>(edges_.size());
        for (const Edge* edge : active_) {
            const double from = std::max(top, edge->y0), to = std::min(bottom, edge->y1);
            if (!(from < to)) continue;
            stepped += to - from + 1;
            pairs_.emplace_back(edge->xAt(from), edge->xAt(to));
        }
        std::sort(pairs_.begin(), pairs_.end());
        ends_.clear();
        for (const auto& pair : pairs_) ends_.push_back(pair.second);
        return stepped + BitmapContext::crossingWork * static_cast<double>(inversions(ends_, scratch_));
    }

private:
    std::vector<Edge> edges_;
    std::size_t next_ = 0;
    std::vector<const Edge*> active_;
    std::vector<std::pair<double, double>> pairs_;
    std::vector<double> ends_, scratch_;
};

}  // namespace

void BitmapContext::drawPath(const std::function<void()>& draw, std::optional<double> strokeWidth) {
    if (!stop_) return draw();
    cairo_matrix_t user;
    cairo_get_matrix(cairo_, &user);
    std::optional<double> penWidth;
    if (strokeWidth) penWidth = deviceWidth(cairo_, std::isfinite(*strokeWidth) && *strokeWidth > 0 ? *strokeWidth : 1);
    // The path is kept in device space: read and replayed there, it comes back exactly as it was.
    cairo_identity_matrix(cairo_);
    std::vector<Edge> edges = deviceEdges(cairo_, penWidth);
    double clipLeft = 0, clipTop = 0, clipRight = 0, clipBottom = 0;
    cairo_clip_extents(cairo_, &clipLeft, &clipTop, &clipRight, &clipBottom);
    cairo_set_matrix(cairo_, &user);

    double edgeRows = 0, top = INFINITY, bottom = -INFINITY;
    for (const Edge& edge : edges) {
        edgeRows += edge.y1 - edge.y0 + 1;
        top = std::min(top, edge.y0);
        bottom = std::max(bottom, edge.y1);
    }
    // A sharp join's point reaches up to five pen widths (cairo's miter limit of 10 times half the
    // width) from its corner.
    if (penWidth) top -= 2.5 * *penWidth + 2, bottom += 2.5 * *penWidth + 2;
    // An operator that is not bounded by the shape (destination-atop clears what the shape leaves
    // uncovered) reaches every row of the clip.
    if (cairo_get_operator(cairo_) == CAIRO_OPERATOR_DEST_ATOP) top = -INFINITY, bottom = INFINITY;
    top = std::max({top, clipTop, 0.0});
    bottom = std::min({bottom, clipBottom, static_cast<double>(height_)});
    // A few edges cross one another a few times at most: such a shape is drawn in one call.
    const double mostCrossings = static_cast<double>(edges.size()) * static_cast<double>(edges.size()) / 2;
    if (!(top < bottom) || edgeRows + crossingWork * mostCrossings <= oneCallWork) return draw();
    const auto first = static_cast<std::int64_t>(std::floor(top));
    const auto last = static_cast<std::int64_t>(std::ceil(bottom));
    // Bands of about bandWork edge rows each, if the edges were spread evenly over the rows.
    const double bands = std::max(1.0, std::ceil(edgeRows / bandWork));
    const std::int64_t rows = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(last - first) / bands));

    cairo_identity_matrix(cairo_);
    cairo_path_t* whole = cairo_copy_path(cairo_);
    cairo_set_matrix(cairo_, &user);
    cairo_new_path(cairo_);
    if (whole->status != CAIRO_STATUS_SUCCESS) return cairo_path_destroy(whole);
    BandWork work(std::move(edges));
    for (std::int64_t row = first; row < last; row += rows) {
        const std::int64_t end = std::min(row + rows, last);
        if (stop_(work.of(static_cast<double>(row), static_cast<double>(end)) / workPerSecond)) {
            interrupted_ = true;
            break;
        }
        // Each band is clipped to whole device rows: the pixels in it are those the whole shape
        // gives there.
        cairo_save(cairo_);
        cairo_identity_matrix(cairo_);
        cairo_rectangle(cairo_, 0, static_cast<double>(row), width_, static_cast<double>(end - row));
        cairo_clip(cairo_);
        cairo_append_path(cairo_, whole);
        cairo_set_matrix(cairo_, &user);
        draw();
        cairo_restore(cairo_);
    }
    cairo_path_destroy(whole);
    cairo_new_path(cairo_);
}

bool BitmapContext::stopBefore(double seconds) {
    if (!stop_ || !stop_(seconds)) return false;
    interrupted_ = true;
    return true;
}

void BitmapContext::beginPath() { cairo_new_path(cairo_); }

void BitmapContext::moveTo(double x, double y) {
    if (finite({x, y})) cairo_move_to(cairo_, x, y);
}

void BitmapContext::lineTo(double x, double y) {
    if (!finite({x, y})) return;
    if (cairo_has_current_point(cairo_)) cairo_line_to(cairo_, x, y);
    else cairo_move_to(cairo_, x, y);
}

void BitmapContext::closePath() { cairo_close_path(cairo_); }

void BitmapContext::addRect(const Rect& rect) {
    if (finite({rect.x, rect.y, rect.width, rect.height})) cairo_rectangle(cairo_, rect.x, rect.y, rect.width, rect.height);
}

void BitmapContext::addEllipse(const Rect& rect) {
    if (!finite({rect.x, rect.y, rect.width, rect.height}) || rect.width == 0 || rect.height == 0) return;
    cairo_matrix_t saved;
    cairo_get_matrix(cairo_, &saved);
    cairo_new_sub_path(cairo_);
    cairo_translate(cairo_, rect.x + rect.width / 2, rect.y + rect.height / 2);
    cairo_scale(cairo_, rect.width / 2, rect.height / 2);
    cairo_arc(cairo_, 0, 0, 1, 0, 2 * M_PI);
    cairo_close_path(cairo_);
    cairo_set_matrix(cairo_, &saved);
}

void BitmapContext::addRoundedRect(const Rect& rect, double cornerWidth, double cornerHeight) {
    if (!finite({rect.x, rect.y, rect.width, rect.height, cornerWidth, cornerHeight})) return;
    const double rx = std::clamp(cornerWidth, 0.0, std::fabs(rect.width) / 2);
    const double ry = std::clamp(cornerHeight, 0.0, std::fabs(rect.height) / 2);
    if (rx <= 0 || ry <= 0) return addRect(rect);
    const double left = std::min(rect.x, rect.x + rect.width), right = std::max(rect.x, rect.x + rect.width);
    const double top = std::min(rect.y, rect.y + rect.height), bottom = std::max(rect.y, rect.y + rect.height);
    cairo_matrix_t saved;
    cairo_get_matrix(cairo_, &saved);
    cairo_new_sub_path(cairo_);
    auto corner = [&](double cx, double cy, double from) {
        cairo_save(cairo_);
        cairo_translate(cairo_, cx, cy);
        cairo_scale(cairo_, rx, ry);
        cairo_arc(cairo_, 0, 0, 1, from, from + M_PI / 2);
        cairo_restore(cairo_);
    };
    corner(right - rx, top + ry, -M_PI / 2);
    corner(right - rx, bottom - ry, 0);
    corner(left + rx, bottom - ry, M_PI / 2);
    corner(left + rx, top + ry, M_PI);
    cairo_close_path(cairo_);
    cairo_set_matrix(cairo_, &saved);
}

void BitmapContext::addArc(double x, double y, double radius, double startAngle, double endAngle, bool clockwise) {
    if (!finite({x, y, radius, startAngle, endAngle}) || radius <= 0) return;
    // cairo's positive direction turns from +x toward +y.
    if (clockwise) cairo_arc_negative(cairo_, x, y, radius, startAngle, endAngle);
    else cairo_arc(cairo_, x, y, radius, startAngle, endAngle);
}

bool BitmapContext::hasPath() const {
    cairo_path_t* path = cairo_copy_path(cairo_);
    const bool any = path && path->status == CAIRO_STATUS_SUCCESS && path->num_data > 0;
    cairo_path_destroy(path);
    return any;
}

void BitmapContext::fillPath(const Color& color, FillRule rule) {
    cairo_set_source_rgba(cairo_, color.red, color.green, color.blue, color.alpha);
    cairo_set_fill_rule(cairo_, cairoRule(rule));
    drawPath([this] { cairo_fill(cairo_); }, std::nullopt);
}

void BitmapContext::fillPath(const Tile& tile, FillRule rule) {
    cairo_pattern_t* pattern = tilePattern(tile);
    if (!pattern) return cairo_new_path(cairo_);
    cairo_set_source(cairo_, pattern);
    cairo_set_fill_rule(cairo_, cairoRule(rule));
    drawPath([this] { cairo_fill(cairo_); }, std::nullopt);
    cairo_pattern_destroy(pattern);
}

void BitmapContext::strokePath(const Color& color, double width, LineCap cap) {
    cairo_set_source_rgba(cairo_, color.red, color.green, color.blue, color.alpha);
    applyStroke(cairo_, width, cap);
    drawPath([this] { cairo_stroke(cairo_); }, width);
}

void BitmapContext::strokePath(const Tile& tile, double width, LineCap cap) {
    cairo_pattern_t* pattern = tilePattern(tile);
    if (!pattern) return cairo_new_path(cairo_);
    cairo_set_source(cairo_, pattern);
    applyStroke(cairo_, width, cap);
    drawPath([this] { cairo_stroke(cairo_); }, width);
    cairo_pattern_destroy(pattern);
}

void BitmapContext::clipToPath(FillRule rule) {
    cairo_set_fill_rule(cairo_, cairoRule(rule));
    cairo_clip(cairo_);
}

void BitmapContext::resetClip() { cairo_reset_clip(cairo_); }

void BitmapContext::setBlendMode(BlendMode mode) {
    switch (mode) {
    case BlendMode::normal: cairo_set_operator(cairo_, CAIRO_OPERATOR_OVER); break;
    case BlendMode::darken: cairo_set_operator(cairo_, CAIRO_OPERATOR_DARKEN); break;
    case BlendMode::difference: cairo_set_operator(cairo_, CAIRO_OPERATOR_DIFFERENCE); break;
    case BlendMode::destinationAtop: cairo_set_operator(cairo_, CAIRO_OPERATOR_DEST_ATOP); break;
    }
}

}  // namespace PlatformGraphics
