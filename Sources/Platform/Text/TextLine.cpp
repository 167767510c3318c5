/*
 * Builds a one-line Pango layout in the generic sans-serif family with unhinted metrics, owned
 * through the private Layout holder, then measures it, gives it an ellipsizing width and draws it
 * through cairo. The create method is the only way to get a TextLine, and when it returns one, the
 * layout is set, so the other methods use it without checks.
 */
#include "Platform/Text/TextLine.hpp"

#include <pango/pangocairo.h>

#include <cmath>

namespace PlatformText {

namespace {

// fontconfig resolves the generic family to the installed sans-serif face (DejaVu Sans on a
// plain Debian machine), our stand-in for the system's user-interface font.
constexpr const char* systemFamily = "sans-serif";

}  // namespace

// Holds one reference to the layout and drops it when the TextLine is destroyed.
struct TextLine::Layout {
    PangoLayout* layout = nullptr;
    ~Layout() {
        if (layout) g_object_unref(layout);
    }
};

std::unique_ptr<TextLine> TextLine::create(const std::string& text, const Font& font, const PlatformGraphics::Color& color) {
    // Refuses NaN, infinite, zero or negative sizes before any Pango object is made.
    if (!std::isfinite(font.size) || font.size <= 0) return nullptr;
    PangoFontMap* fontMap = pango_cairo_font_map_get_default();
    if (!fontMap) return nullptr;
    PangoContext* context = pango_font_map_create_context(fontMap);
    if (!context) return nullptr;
    // Unhinted metrics: widths do not depend on where or how large the line is drawn.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);

    std::unique_ptr<TextLine> line(new TextLine());
    line->layout_ = std::make_unique<Layout>();
    line->layout_->layout = pango_layout_new(context);
    // The layout keeps its own reference to the context, so dropping ours here leaves it alive.
    g_object_unref(context);
    line->color_ = color;

    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, systemFamily);
    pango_font_description_set_weight(description, font.weight == Weight::emphasized ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is in device units, not points: 13 px times PANGO_SCALE (1024) is 13312.
    pango_font_description_set_absolute_size(description, font.size * PANGO_SCALE);
    pango_layout_set_font_description(line->layout_->layout, description);
    pango_font_description_free(description);
    // Newlines are shown as glyphs instead of starting new lines.
    pango_layout_set_single_paragraph_mode(line->layout_->layout, TRUE);
    pango_layout_set_text(line->layout_->layout, text.c_str(), static_cast<int>(text.size()));
    return line;
}

TextLine::~TextLine() = default;

double TextLine::typographicWidth() const {
    PangoRectangle logical;
    pango_layout_get_extents(layout_->layout, nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

void TextLine::truncate(double width) {
    // A NaN or negative width is treated as 0.
    if (!std::isfinite(width) || width < 0) width = 0;
    pango_layout_set_width(layout_->layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_ellipsize(layout_->layout, PANGO_ELLIPSIZE_END);
}

void TextLine::draw(PlatformGraphics::BitmapContext& context, double x, double baselineY) const {
    double baseline = static_cast<double>(pango_layout_get_baseline(layout_->layout)) / PANGO_SCALE;
    // Text reads top-down: draw in the device's own coordinates, not the flipped ones.
    context.saveState();
    cairo_t* cairo = context.native();
    cairo_identity_matrix(cairo);
    cairo_set_source_rgba(cairo, color_.red, color_.green, color_.blue, color_.alpha);
    // Flips y and moves up by the baseline's depth to reach the layout's top. With height 100,
    // baselineY 20 and baseline 12, y is 68.
    cairo_move_to(cairo, x, context.height() - baselineY - baseline);
    pango_cairo_update_context(cairo, pango_layout_get_context(layout_->layout));
    // Tells the layout its context changed, so it is measured again for this cairo target.
    pango_layout_context_changed(layout_->layout);
    pango_cairo_show_layout(cairo, layout_->layout);
    context.restoreState();
}

}  // namespace PlatformText
