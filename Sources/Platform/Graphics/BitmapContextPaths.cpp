// Paths, fills, strokes, clips and blend modes of a bitmap context. Every number is checked before
// it reaches cairo, and every shape that would need a singular matrix is left out: cairo would
// otherwise fall into its error state and drop all later drawing.
#include "Platform/Graphics/BitmapContext.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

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

// How far a stroke's outline may reach past its path, in device pixels: half the pen across its
// widest in device space, times cairo's default miter limit of 10 for a sharp join's point.
double strokeReach(cairo_t* cairo, double width) {
    double x1 = width, y1 = 0, x2 = 0, y2 = width;
    cairo_user_to_device_distance(cairo, &x1, &y1);
    cairo_user_to_device_distance(cairo, &x2, &y2);
    return 5 * (std::hypot(x1, y1) + std::hypot(x2, y2)) + 2;
}

// What the scan converter is handed for the current path: the edges of its outline (a stroke's
// are a few per segment: its two sides, the join and the caps) and the device rows from its top to
// its bottom, found on the path flattened in device space.
struct PathExtent {
    std::int64_t edges = 0;
    double top = 0, bottom = 0;
};

PathExtent deviceExtent(cairo_t* cairo) {
    PathExtent extent{0, INFINITY, -INFINITY};
    cairo_path_t* flat = cairo_copy_path_flat(cairo);
    for (int i = 0; flat->status == CAIRO_STATUS_SUCCESS && i < flat->num_data; i += flat->data[i].header.length) {
        ++extent.edges;
        if (flat->data[i].header.type == CAIRO_PATH_CLOSE_PATH) continue;
        const double y = flat->data[i + 1].point.y;
        extent.top = std::min(extent.top, y);
        extent.bottom = std::max(extent.bottom, y);
    }
    cairo_path_destroy(flat);
    return extent;
}

}  // namespace

void BitmapContext::drawPath(const std::function<void()>& draw, std::optional<double> strokeWidth) {
    if (!stop_) return draw();
    cairo_matrix_t user;
    cairo_get_matrix(cairo_, &user);
    // The path is kept in device space: read and replayed there, it comes back exactly as it was.
    cairo_identity_matrix(cairo_);
    PathExtent extent = deviceExtent(cairo_);
    double clipLeft = 0, clipTop = 0, clipRight = 0, clipBottom = 0;
    cairo_clip_extents(cairo_, &clipLeft, &clipTop, &clipRight, &clipBottom);
    cairo_set_matrix(cairo_, &user);
    if (strokeWidth) {
        const double reach = strokeReach(cairo_, std::isfinite(*strokeWidth) && *strokeWidth > 0 ? *strokeWidth : 1);
        extent.edges *= 6;
        extent.top -= reach;
        extent.bottom += reach;
    }
    // An operator that is not bounded by the shape (destination-atop clears what the shape leaves
    // uncovered) reaches every row of the clip.
    if (cairo_get_operator(cairo_) == CAIRO_OPERATOR_DEST_ATOP) extent.top = -INFINITY, extent.bottom = INFINITY;
    const double top = std::max({extent.top, clipTop, 0.0});
    const double bottom = std::min({extent.bottom, clipBottom, static_cast<double>(height_)});
    if (!(top < bottom)) return draw();
    const auto first = static_cast<std::int64_t>(std::floor(top));
    const auto last = static_cast<std::int64_t>(std::ceil(bottom));
    if (extent.edges * (last - first) <= oneCallWork) return draw();

    cairo_identity_matrix(cairo_);
    cairo_path_t* whole = cairo_copy_path(cairo_);
    cairo_set_matrix(cairo_, &user);
    cairo_new_path(cairo_);
    if (whole->status != CAIRO_STATUS_SUCCESS) return cairo_path_destroy(whole);
    const std::int64_t rows = std::max<std::int64_t>(1, bandWork / std::max<std::int64_t>(extent.edges, 1));
    for (std::int64_t row = first; row < last; row += rows) {
        if (stop_()) {
            interrupted_ = true;
            break;
        }
        // Each band is clipped to whole device rows: the pixels in it are those the whole shape
        // gives there.
        cairo_save(cairo_);
        cairo_identity_matrix(cairo_);
        cairo_rectangle(cairo_, 0, static_cast<double>(row), width_, static_cast<double>(std::min(rows, last - row)));
        cairo_clip(cairo_);
        cairo_append_path(cairo_, whole);
        cairo_set_matrix(cairo_, &user);
        draw();
        cairo_restore(cairo_);
    }
    cairo_path_destroy(whole);
    cairo_new_path(cairo_);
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
