// One line laid out in a face: its pieces shaped apart, its runs and glyphs placed in 64 bits,
// measured, and drawn where its glyphs land.
#include "Platform/Text/FontFace.hpp"

#include "Platform/Text/FontFaceState.hpp"

#include <cairo-ft.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace PlatformText {

namespace {

// Whether a piece of a line may end at `at`: between two characters, the second no mark, joiner or
// selector that the shaper would have to join to the first.
bool endsCluster(std::string_view text, std::size_t at) {
    if (at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) return at == text.size();
    const gunichar next = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
    if (next == static_cast<gunichar>(-1) || next == static_cast<gunichar>(-2)) return true;
    const char* start = g_utf8_find_prev_char(text.data(), text.data() + at);
    const gunichar last = start ? g_utf8_get_char_validated(start, text.data() + at - start) : 0;
    const auto joins = [](gunichar c) {
        return c == 0x200C || c == 0x200D || c == 0x034F || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) ||
               (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
    };
    return !g_unichar_ismark(next) && !joins(next) && !joins(last);
}

}  // namespace

std::vector<std::size_t> pieceEnds(std::string_view text) {
    constexpr std::size_t pieceBytes = FontFace::Line::pieceBytes;
    std::vector<std::size_t> ends;
    if (text.size() <= pieceBytes) return ends;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = start + pieceBytes;
        if (end >= text.size()) {
            end = text.size();
        } else {
            std::size_t at = end;
            while (at > start + pieceBytes / 2 && text[at - 1] != ' ') --at;
            if (text[at - 1] != ' ' || !endsCluster(text, at)) {
                at = end;
                while (at > start + pieceBytes / 2 && !endsCluster(text, at)) --at;
                // A piece of nothing but marks and joiners ends between any two characters.
                while (at > start + 1 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
            }
            end = at;
        }
        ends.push_back(end);
        start = end;
    }
    return ends;
}

namespace {

// The attributes that cut a line into its pieces, or nothing for a line of one piece: an attribute
// that changes nothing drawn (the fallback to other fonts, on as by default) covers every second
// piece, and each of its ends begins an item.
PangoAttrList* pieceAttributes(std::string_view text) {
    const std::vector<std::size_t> ends = pieceEnds(text);
    if (ends.empty()) return nullptr;
    PangoAttrList* attributes = pango_attr_list_new();
    for (std::size_t i = 1; i < ends.size(); i += 2) {
        PangoAttribute* attribute = pango_attr_fallback_new(TRUE);
        attribute->start_index = static_cast<guint>(ends[i - 1]);
        attribute->end_index = static_cast<guint>(ends[i]);
        pango_attr_list_insert(attributes, attribute);
    }
    return attributes;
}

}  // namespace

struct FontFace::Line::Layout {
    PangoLayout* layout = nullptr;
    double size = 0;  // the face's, in pixels per em
    // Each run in the order it is drawn, where the text library places it along the line and the
    // span of its glyphs' places and ink, all in its units held in 64 bits.
    struct Run {
        PangoLayoutRun* run = nullptr;
        std::int64_t x = 0;
        std::int64_t firstPlace = 0, lastPlace = 0;  // the least and greatest pen place of a glyph, from x
        std::int64_t inkBefore = 0, inkAfter = 0;    // the farthest a glyph's ink lies before and after its pen place
        bool inks = false;
    };
    std::vector<Run> runs;
    std::int64_t baseline = 0;   // from the layout's top
    std::int64_t width = 0;      // the line's advance
    bool placesFit = true;       // whether every place fits the text library's own 32 bits
    PlatformGraphics::Rect ink;  // in pixels from the start of the baseline, y up

    ~Layout() {
        if (layout) g_object_unref(layout);
    }

    // Places every run and glyph of the line as the text library draws them, its places held in 64
    // bits, and the extent of the glyphs' ink there.
    void place() {
        PangoLayoutIter* iter = pango_layout_get_iter(layout);
        PangoRectangle lineLogical;
        pango_layout_iter_get_line_extents(iter, nullptr, &lineLogical);
        baseline = pango_layout_iter_get_baseline(iter);
        pango_layout_iter_free(iter);
        const auto fits = [](std::int64_t place) { return place >= INT32_MIN && place <= INT32_MAX; };
        std::int64_t left = INT64_MAX, right = INT64_MIN, top = INT64_MAX, bottom = INT64_MIN;
        // Runs placed from the line's start. The text library starts a line where the least place of
        // its runs lies, 0 where they only move on, as it finds it in its own 32 bits: it is taken
        // only where they hold every place.
        std::int64_t x = 0;
        PangoLayoutLine* line = pango_layout_get_line_readonly(layout, 0);
        for (GSList* item = line ? line->runs : nullptr; item; item = item->next) {
            auto* run = static_cast<PangoLayoutRun*>(item->data);
            x += run->start_x_offset;
            Run placed{run, x};
            PangoFont* font = run->item->analysis.font;
            std::int64_t pen = 0;
            for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
                const PangoGlyphInfo& glyph = run->glyphs->glyphs[i];
                placesFit = placesFit && fits(x + pen) && fits(pen) && fits(pen + glyph.geometry.x_offset);
                if (glyph.glyph != PANGO_GLYPH_EMPTY) {
                    PangoRectangle extents;
                    pango_font_get_glyph_extents(font, glyph.glyph, &extents, nullptr);
                    if (extents.width > 0 && extents.height > 0) {
                        const std::int64_t before = std::int64_t{glyph.geometry.x_offset} + extents.x;
                        const std::int64_t after = before + extents.width;
                        if (!placed.inks) {
                            placed.firstPlace = placed.lastPlace = pen;
                            placed.inkBefore = before, placed.inkAfter = after;
                            placed.inks = true;
                        }
                        placed.firstPlace = std::min(placed.firstPlace, pen), placed.lastPlace = std::max(placed.lastPlace, pen);
                        placed.inkBefore = std::min(placed.inkBefore, before), placed.inkAfter = std::max(placed.inkAfter, after);
                        const std::int64_t y = baseline - run->y_offset + glyph.geometry.y_offset + extents.y;
                        left = std::min(left, x + pen + before), right = std::max(right, x + pen + after);
                        top = std::min(top, y), bottom = std::max(bottom, y + extents.height);
                    }
                }
                pen += glyph.geometry.width;
            }
            x += pen + run->end_x_offset;
            placesFit = placesFit && fits(x);
            runs.push_back(placed);
        }
        width = x;
        if (placesFit) {
            for (Run& placed : runs) placed.x += lineLogical.x;
            if (left < right) left += lineLogical.x, right += lineLogical.x;
        }
        if (left < right && top < bottom) {
            const double baselinePixels = static_cast<double>(pango_layout_get_baseline(layout));
            ink = {static_cast<double>(left) / PANGO_SCALE, (baselinePixels - static_cast<double>(bottom)) / PANGO_SCALE,
                   static_cast<double>(right - left) / PANGO_SCALE, static_cast<double>(bottom - top) / PANGO_SCALE};
        }
    }

    // The glyphs whose ink may reach from `from` to `to` along the line (in the text library's
    // units), a span of each run: the first glyph's place in `places`.
    std::vector<GlyphSpan> meeting(std::int64_t from, std::int64_t to, std::vector<std::int64_t>& places) const {
        std::vector<GlyphSpan> spans;
        for (const Run& placed : runs) {
            if (!placed.inks || placed.x + placed.lastPlace + placed.inkAfter < from ||
                placed.x + placed.firstPlace + placed.inkBefore > to)
                continue;
            const PangoGlyphString* glyphs = placed.run->glyphs;
            int first = -1, last = -1;
            std::int64_t pen = placed.x, firstPen = 0;
            for (int i = 0; i < glyphs->num_glyphs; pen += glyphs->glyphs[i].geometry.width, ++i) {
                if (pen + placed.inkAfter < from || pen + placed.inkBefore > to) continue;
                if (first < 0) first = i, firstPen = pen;
                last = i;
            }
            if (first < 0) continue;
            spans.push_back({placed.run, first, last + 1, static_cast<double>(firstPen) / PANGO_SCALE, 0});
            places.push_back(firstPen);
        }
        return spans;
    }
};

FontFace::Line::Line(std::unique_ptr<Layout> layout) : layout_(std::move(layout)) {}
FontFace::Line::~Line() = default;
FontFace::Line::Line(Line&& other) noexcept = default;
FontFace::Line& FontFace::Line::operator=(Line&& other) noexcept = default;

FontFace::Line FontFace::layOut(std::string_view text) const {
    auto layout = std::make_unique<Line::Layout>();
    layout->layout = state_->layout(text);
    layout->size = size_;
    // The layout's own copy of the text, where a malformed byte stands as U+FFFD.
    const char* const laid = pango_layout_get_text(layout->layout);
    if (PangoAttrList* pieces = pieceAttributes(laid ? std::string_view(laid) : std::string_view())) {
        pango_layout_set_attributes(layout->layout, pieces);
        pango_attr_list_unref(pieces);
    }
    layout->place();
    return Line(std::move(layout));
}

double FontFace::Line::width() const {
    if (!layout_->placesFit) return static_cast<double>(layout_->width) / PANGO_SCALE;
    PangoRectangle logical;
    pango_layout_get_extents(layout_->layout, nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

PlatformGraphics::Rect FontFace::Line::ink() const { return layout_->ink; }

void FontFace::Line::draw(PlatformGraphics::BitmapContext& context, const PlatformGraphics::Color& color, double x,
                          double baselineY) const {
    if (!std::isfinite(x) || !std::isfinite(baselineY)) return;
    PangoLayout* layout = layout_->layout;
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    context.saveState();
    cairo_t* cairo = context.native();
    // Text is laid out top-down: flip about the baseline, inside whatever turn is in force.
    cairo_translate(cairo, x, baselineY);
    cairo_scale(cairo, 1, -1);
    const bool outlines = layout_->size * deviceScale(cairo) > largestImagedSize;
    cairo_set_source_rgba(cairo, color.red, color.green, color.blue, color.alpha);
    if (layout_->placesFit) {
        if (outlines) {
            double lineBaseline = 0;
            const std::vector<GlyphSpan> spans = everyGlyph(layout, lineBaseline);
            drawOutlines(context, spans, LineStyle{color}, -baseline, lineBaseline);
        } else {
            cairo_move_to(cairo, 0, -baseline);
            pango_cairo_show_layout(cairo, layout);
        }
        context.restoreState();
        return;
    }
    // A line whose places the text library cannot hold: only the glyphs that may land on the
    // context's pixels are drawn, each where the text library would place it, had it the bits. A
    // glyph's image lies on the whole pixel nearest its place, its edges smoothed beside its ink.
    constexpr double beside = 4;
    double left = 0, top = 0, right = 0, bottom = 0;
    cairo_clip_extents(cairo, &left, &top, &right, &bottom);
    constexpr double farthest = 0x1p60;
    const auto units = [&](double pixels) {
        return static_cast<std::int64_t>(std::clamp(pixels * PANGO_SCALE, -farthest, farthest));
    };
    std::vector<std::int64_t> places;
    const std::vector<GlyphSpan> spans =
        layout_->meeting(units(std::floor(left - beside)), units(std::ceil(right + beside)), places);
    if (outlines) {
        drawOutlines(context, spans, LineStyle{color}, -baseline, static_cast<double>(layout_->baseline) / PANGO_SCALE);
        context.restoreState();
        return;
    }
    // Each span drawn as the text library draws a run, from the point it moves to at the layout's
    // top: moved along by a whole number of 1/128 pixels, which the drawing library holds exactly
    // (rounding that point to 1/256 pixel, ties to even, as it rounded the layout's), and the rest
    // of the place given to each glyph.
    PangoGlyphString* glyphs = pango_glyph_string_new();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const GlyphSpan& span = spans[i];
        const std::int64_t along = places[i] - (places[i] & 7);
        const int rest = static_cast<int>(places[i] - along);
        const int down = static_cast<int>(layout_->baseline - span.run->y_offset);
        pango_glyph_string_set_size(glyphs, span.end - span.first);
        for (int k = 0; k < span.end - span.first; ++k) {
            PangoGlyphInfo glyph = span.run->glyphs->glyphs[span.first + k];
            glyph.geometry.x_offset += rest;
            glyph.geometry.y_offset += down;
            glyphs->glyphs[k] = glyph;
            glyphs->log_clusters[k] = 0;
        }
        cairo_save(cairo);
        cairo_translate(cairo, static_cast<double>(along) / PANGO_SCALE, 0);
        cairo_move_to(cairo, 0, -baseline);
        pango_cairo_show_glyph_string(cairo, span.run->item->analysis.font, glyphs);
        cairo_restore(cairo);
    }
    pango_glyph_string_free(glyphs);
    context.restoreState();
}

void FontFace::Line::letGoOfRenderedGlyphs() const {
    // Loading any glyph clears the font engine's slot of the image it rendered last; loaded
    // unscaled, nothing is rendered in its place.
    std::vector<PangoFont*> fonts;
    PangoLayoutIter* iter = pango_layout_get_iter(layout_->layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (!run || !PANGO_IS_CAIRO_FONT(run->item->analysis.font)) continue;
        PangoFont* font = run->item->analysis.font;
        if (std::find(fonts.begin(), fonts.end(), font) != fonts.end()) continue;
        fonts.push_back(font);
        cairo_scaled_font_t* scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
        if (!scaled || cairo_scaled_font_get_type(scaled) != CAIRO_FONT_TYPE_FT) continue;
        if (FT_Face face = cairo_ft_scaled_font_lock_face(scaled)) {
            FT_Load_Glyph(face, 0, FT_LOAD_NO_SCALE);
            cairo_ft_scaled_font_unlock_face(scaled);
        }
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
}

}  // namespace PlatformText
