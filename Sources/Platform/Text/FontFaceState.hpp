// What the face, the lines laid out in it and the count of their cost share inside the text
// layer: the pango objects behind a face, and the helpers that draw a line's glyphs as outlines
// and cut a long line into the pieces shaped apart.
#pragma once
#include "Platform/Text/FontFace.hpp"

#include <pango/pangocairo.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace PlatformText {

struct FontFace::State {
    PangoFontMap* fontMap = nullptr;  // one reference held
    PangoContext* context = nullptr;
    PangoFontDescription* description = nullptr;
    PangoFont* font = nullptr;          // the face itself, one reference held
    PangoCoverage* coverage = nullptr;  // the characters it has glyphs for, one reference held
    std::array<bool, 128> hasASCII{};   // the same for ASCII, looked up most
    ~State() {
        if (coverage) g_object_unref(coverage);
        if (font) g_object_unref(font);
        if (description) pango_font_description_free(description);
        if (context) g_object_unref(context);
        if (fontMap) g_object_unref(fontMap);
    }

    PangoLayout* layout(std::string_view text) const {
        PangoLayout* layout = pango_layout_new(context);
        pango_layout_set_font_description(layout, description);
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        return layout;
    }
};

// How many device pixels one unit of user space spans at most, under the context's transform.
double deviceScale(cairo_t* cairo);

// Glyphs of one run of a laid-out line drawn one after another: those from `first` up to `end`,
// the first placed `x` pixels along the line, and the run's `width` in pixels.
struct GlyphSpan {
    PangoLayoutRun* run = nullptr;
    int first = 0;
    int end = 0;
    double x = 0;
    double width = 0;
};

// Every glyph of a laid-out line in the order it is drawn, each run at the place the text library
// gives it, with the line's baseline (y down from the layout's top), in pixels.
std::vector<GlyphSpan> everyGlyph(PangoLayout* layout, double& baseline);

// Draws spans of a laid-out line glyph by glyph as outlines filled through the context (the
// layout's top-left corner at (0, top) in the current coordinates, its baseline `baseline` below),
// underlined as the text library underlines: a bar of the font's underline thickness below the
// baseline under each whole run. The context's interruption is asked before each glyph; once it
// stops, the rest of the line is left undrawn.
void drawOutlines(PlatformGraphics::BitmapContext& context, const std::vector<GlyphSpan>& spans,
                  const FontFace::LineStyle& style, double top, double baseline);

// Where the pieces of a line longer than Line::pieceBytes end, in bytes of the layout's own copy of
// its text, each shaped apart; nothing for a shorter line. A piece ends after a space where one
// lies in its second half, else between two clusters: no item of the layout is longer.
std::vector<std::size_t> pieceEnds(std::string_view text);

}  // namespace PlatformText
