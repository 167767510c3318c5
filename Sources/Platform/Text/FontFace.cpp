// Faces found by family among the installed fonts or taken from a font file, their metrics and
// glyphs, and lines drawn in them with a style (filled, outlined, underlined, spaced).
#include "Platform/Text/FontFace.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Text/FontFaceState.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace PlatformText {

namespace {

// The font map of installed fonts, made once: font maps cache what they load, and the fonts
// that cairo keeps in its own caches may outlive any map made per call.
PangoFontMap* installedFonts() {
    // Created on the first call and never released. Every face of installed fonts shares this map,
    // and stateFor adds a reference for each face.
    static PangoFontMap* const fontMap = pango_cairo_font_map_new();
    return fontMap;
}

// Font maps of font files, each holding its file alone, kept for the files used last: exports of
// a batch name the same file again and again. A file is known by its identity, so a file replaced
// or changed on disk is read afresh.
struct FileFonts {
    // The file's path and identity, as fileKey builds them.
    std::string key;
    // One reference, held by the cache and released on eviction.
    PangoFontMap* fontMap = nullptr;
};
// At most four file maps stay cached; adding a fifth releases the least recently used one.
constexpr std::size_t fileFontLimit = 4;
std::deque<FileFonts>& fileFonts() {
    static std::deque<FileFonts> maps;
    return maps;
}

// Example: /fonts/A.ttf on device 2049, inode 77, 40000 bytes, modified and changed at 100 s and 0
// ns, gives "/fonts/A.ttf\n2049:77:40000:100.0:100.0". A rewrite in place changes the size or the
// times, and a replacement changes the inode, so the old key no longer matches. A path that
// regularFileStatus rejects gets no key and so no font.
std::optional<std::string> fileKey(const std::filesystem::path& path) {
    const auto status = Files::regularFileStatus(path.string());
    if (!status) return std::nullopt;
    const Files::FileIdentity& file = status->identity;
    return path.string() + '\n' + std::to_string(file.device) + ':' + std::to_string(file.inode) + ':' +
           std::to_string(file.size) + ':' + std::to_string(file.modifiedSeconds) + '.' +
           std::to_string(file.modifiedNanoseconds) + ':' + std::to_string(file.changedSeconds) + '.' +
           std::to_string(file.changedNanoseconds);
}

// A font map over a configuration holding the file alone, so that no installed font can answer
// for it and the file is not added to the fonts every later request sees. Nothing when the file
// holds no font. The map is borrowed from the cache.
PangoFontMap* fontMapOfFile(const std::filesystem::path& path) {
    const auto key = fileKey(path);
    if (!key) return nullptr;
    auto& maps = fileFonts();
    // A hit moves its entry to the front, so the back is always the least recently used.
    for (auto it = maps.begin(); it != maps.end(); ++it) {
        if (it->key != *key) continue;
        // Copied before the erase, because erasing invalidates the iterator.
        FileFonts found = *it;
        maps.erase(it);
        maps.push_front(found);
        return found.fontMap;
    }
    // An empty configuration, so the file added next is the only font it knows.
    FcConfig* config = FcConfigCreate();
    if (!config) return nullptr;
    FcFontSet* fonts = nullptr;
    // Fails when Fontconfig cannot add the file or finds no face in it.
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str())) ||
        !(fonts = FcConfigGetFonts(config, FcSetApplication)) || fonts->nfont < 1) {
        FcConfigDestroy(config);
        return nullptr;
    }
    PangoFontMap* fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    // The configuration can only be set on a Fontconfig-based map, hence the type check.
    if (!fontMap || !PANGO_IS_FC_FONT_MAP(fontMap)) {
        if (fontMap) g_object_unref(fontMap);
        FcConfigDestroy(config);
        return nullptr;
    }
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap), config);
    FcConfigDestroy(config);  // the font map holds its own reference
    // Eviction releases only the cache's reference. A face made from that map holds its own, taken
    // in stateFor.
    if (maps.size() >= fileFontLimit) {
        g_object_unref(maps.back().fontMap);
        maps.pop_back();
    }
    maps.push_front({*key, fontMap});
    return fontMap;
}

// A face for the description in a font map of our own, or nothing. Unhinted metrics keep widths
// independent of where and how large the text is drawn.
std::unique_ptr<FontFace::State> stateFor(PangoFontMap* fontMap, PangoFontDescription* description) {
    // The state references the map and takes the description passed in. The context created from
    // the map is what later loads the font, with hinting turned off.
    auto state = std::make_unique<FontFace::State>();
    state->fontMap = PANGO_FONT_MAP(g_object_ref(fontMap));
    state->description = description;
    state->context = pango_font_map_create_context(fontMap);
    if (!state->context) return nullptr;
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(state->context, options);
    cairo_font_options_destroy(options);
    return state;
}

}  // namespace

// The longer of the matrix's two column lengths. For cairo_scale(2, 3) it is 3, and for a 90
// degree rotation with scale 2 it is 2, so rotated text is judged by its real size.
double deviceScale(cairo_t* cairo) {
    cairo_matrix_t matrix;
    cairo_get_matrix(cairo, &matrix);
    return std::max(std::hypot(matrix.xx, matrix.yx), std::hypot(matrix.xy, matrix.yy));
}

// Returns one span per run, covering all of that run's glyphs, with x and width in user units. It
// also sets baseline to the first line's baseline, measured from the layout's top.
std::vector<GlyphSpan> everyGlyph(PangoLayout* layout, double& baseline) {
    std::vector<GlyphSpan> spans;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    // Pango units are 1/PANGO_SCALE of a unit: 9728 becomes 9.5.
    baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        // Line ends come as null runs. continue in a do-while still reaches the condition, so the
        // walk moves on to the next run.
        if (!run) continue;
        PangoRectangle logical;
        pango_layout_iter_get_run_extents(iter, nullptr, &logical);
        spans.push_back({run, 0, run->glyphs->num_glyphs, static_cast<double>(logical.x) / PANGO_SCALE,
                         static_cast<double>(logical.width) / PANGO_SCALE});
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    return spans;
}

void drawOutlines(PlatformGraphics::BitmapContext& context, const std::vector<GlyphSpan>& spans,
                  const FontFace::LineStyle& style, double top, double baseline) {
    cairo_t* cairo = context.native();
    // Fills with the winding rule. Then, when an outline color is set and drawing was not
    // interrupted, it rebuilds the same path from empty and strokes it one unit wide with butt
    // caps.
    const auto paint = [&](const std::function<void()>& addPath) {
        cairo_new_path(cairo);
        addPath();
        context.fillPath(style.fill, PlatformGraphics::FillRule::winding);
        if (!style.outline || context.interrupted()) return;
        cairo_new_path(cairo);
        addPath();
        context.strokePath(*style.outline, 1, PlatformGraphics::LineCap::butt);
    };
    // A one-glyph string reused for every glyph, so each glyph is filled, and checked for
    // interruption, on its own.
    PangoGlyphString* single = pango_glyph_string_new();
    pango_glyph_string_set_size(single, 1);
    bool stopped = false;
    const double y = top + baseline;
    for (const GlyphSpan& span : spans) {
        PangoLayoutRun* run = span.run;
        PangoFont* font = run->item->analysis.font;
        double penX = span.x;
        // penX advances by every glyph's width, whether drawn or not, so glyphs after an empty one
        // keep their places.
        for (int i = span.first; i < span.end && !stopped; ++i) {
            const PangoGlyphInfo& glyph = run->glyphs->glyphs[i];
            // stopBefore is asked before each glyph. Once it or interrupted answers true, no
            // further glyph or underline is drawn.
            if (!(stopped = context.stopBefore(0)) && font && glyph.glyph != PANGO_GLYPH_EMPTY) {
                single->glyphs[0] = glyph;
                single->log_clusters[0] = 0;
                paint([&] {
                    cairo_move_to(cairo, penX, y);
                    pango_cairo_glyph_string_path(cairo, font, single);
                });
                stopped = context.interrupted();
            }
            penX += static_cast<double>(glyph.geometry.width) / PANGO_SCALE;
        }
        if (stopped) break;
        // Underlines are drawn only for spans that cover their whole run, as every span from
        // everyGlyph does.
        if (span.first != 0 || span.end != run->glyphs->num_glyphs) continue;
        bool underline = false;
        // The underline attribute set by drawStyledLine reaches the run among its extra
        // attributes.
        for (GSList* item = run->item->analysis.extra_attrs; item; item = item->next) {
            const auto* attribute = static_cast<const PangoAttribute*>(item->data);
            if (attribute->klass->type == PANGO_ATTR_UNDERLINE &&
                reinterpret_cast<const PangoAttrInt*>(attribute)->value != PANGO_UNDERLINE_NONE)
                underline = true;
        }
        if (underline && font && !(stopped = context.stopBefore(0))) {
            PangoFontMetrics* metrics = pango_font_get_metrics(font, nullptr);
            // Pango measures the underline position upward from the baseline and it is usually
            // negative, so y minus it lies below the baseline in these downward-growing
            // coordinates. Position -1.5 with y 10 puts the bar's top at 11.5.
            const double position = static_cast<double>(pango_font_metrics_get_underline_position(metrics)) / PANGO_SCALE;
            const double thickness = static_cast<double>(pango_font_metrics_get_underline_thickness(metrics)) / PANGO_SCALE;
            pango_font_metrics_unref(metrics);
            paint([&] { cairo_rectangle(cairo, span.x, y - position, span.width, thickness); });
            stopped = context.interrupted();
        }
        if (stopped) break;
    }
    pango_glyph_string_free(single);
    // Clears the last path so that nothing drawn here is left for the caller's next fill.
    cairo_new_path(cairo);
}

// Neither bold nor italic: an upright face.
std::unique_ptr<FontFace> FontFace::named(const std::string& family, bool bold, double size) {
    return named(family, bold, false, size);
}

std::unique_ptr<FontFace> FontFace::named(const std::string& family, bool bold, bool italic, double size) {
    // A NaN, infinite, zero or negative size gives no face.
    if (!std::isfinite(size) || size <= 0) return nullptr;
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, family.c_str());
    pango_font_description_set_weight(description, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description, italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // An absolute size in Pango units: 12 becomes 12288, so size is in drawing units rather than
    // points.
    pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
    // A font map of our own: the default one belongs to the thread and may be configured by others.
    auto state = stateFor(installedFonts(), description);
    if (!state) return nullptr;

    // Loads the best match for the description. family_ and the flags below are read from what was
    // loaded, so they may differ from the request when the family is not installed.
    PangoFont* font = pango_font_map_load_font(state->fontMap, state->context, state->description);
    if (!font) return nullptr;
    std::unique_ptr<FontFace> face(new FontFace());
    face->size_ = size;
    PangoFontDescription* found = pango_font_describe(font);
    const char* foundFamily = pango_font_description_get_family(found);
    face->family_ = foundFamily ? foundFamily : "";
    // Weights from PANGO_WEIGHT_BOLD (700) upward count as bold; any style other than normal,
    // oblique included, counts as italic.
    face->bold_ = pango_font_description_get_weight(found) >= PANGO_WEIGHT_BOLD;
    face->italic_ = pango_font_description_get_style(found) != PANGO_STYLE_NORMAL;
    pango_font_description_free(found);
    PangoFontMetrics* metrics = pango_font_get_metrics(font, nullptr);
    face->ascent_ = static_cast<double>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    face->descent_ = static_cast<double>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    // Leading is what the line height adds beyond ascent and descent, never negative: height 15,
    // ascent 11 and descent 3 give 1.
    face->leading_ = std::max(0.0, static_cast<double>(pango_font_metrics_get_height(metrics)) / PANGO_SCALE -
                                       face->ascent_ - face->descent_);
    pango_font_metrics_unref(metrics);
    state->font = font;
    state->coverage = pango_font_get_coverage(font, pango_language_get_default());
    // Exact coverage of the first 128 code points is cached, so hasGlyph answers for them without
    // calling Pango.
    for (int c = 0; c < 128; ++c)
        state->hasASCII[c] = pango_coverage_get(state->coverage, c) == PANGO_COVERAGE_EXACT;
    face->state_ = std::move(state);
    return face;
}

std::unique_ptr<FontFace> FontFace::fromFile(const std::filesystem::path& path, double size) {
    if (!std::isfinite(size) || size <= 0) return nullptr;
    // Every face of the same unchanged file shares one cached map.
    PangoFontMap* fontMap = fontMapOfFile(path);
    if (!fontMap) return nullptr;
    FcConfig* config = pango_fc_font_map_get_config(PANGO_FC_FONT_MAP(fontMap));
    FcFontSet* fonts = config ? FcConfigGetFonts(config, FcSetApplication) : nullptr;
    if (!fonts || fonts->nfont < 1) return nullptr;
    // Only the first face Fontconfig lists for the file is used, so a file holding several faces
    // gives that one.
    FcPattern* pattern = fonts->fonts[0];
    FcChar8* familyName = nullptr;
    // These defaults remain when the pattern lacks the value: an empty family and regular weight.
    int weight = FC_WEIGHT_REGULAR;
    FcPatternGetString(pattern, FC_FAMILY, 0, &familyName);
    FcPatternGetInteger(pattern, FC_WEIGHT, 0, &weight);
    // The description comes from the file's own pattern, so the map loads that face.
    PangoFontDescription* description = pango_fc_font_description_from_pattern(pattern, FALSE);
    pango_font_description_set_absolute_size(description, size * PANGO_SCALE);

    auto state = stateFor(fontMap, description);
    if (!state) return nullptr;
    PangoFont* font = pango_font_map_load_font(state->fontMap, state->context, state->description);
    if (!font) return nullptr;

    std::unique_ptr<FontFace> face(new FontFace());
    face->size_ = size;
    face->family_ = familyName ? reinterpret_cast<const char*>(familyName) : "";
    // Fontconfig weights from FC_WEIGHT_BOLD (200) upward count as bold.
    face->bold_ = weight >= FC_WEIGHT_BOLD;
    PangoFontMetrics* metrics = pango_font_get_metrics(font, nullptr);
    face->ascent_ = static_cast<double>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    face->descent_ = static_cast<double>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    face->leading_ = std::max(0.0, static_cast<double>(pango_font_metrics_get_height(metrics)) / PANGO_SCALE -
                                       face->ascent_ - face->descent_);
    pango_font_metrics_unref(metrics);
    state->font = font;
    state->coverage = pango_font_get_coverage(font, pango_language_get_default());
    for (int c = 0; c < 128; ++c)
        state->hasASCII[c] = pango_coverage_get(state->coverage, c) == PANGO_COVERAGE_EXACT;
    face->state_ = std::move(state);
    return face;
}

FontFace::~FontFace() = default;

bool FontFace::hasGlyph(char32_t c) const {
    // Code points below 128 index the table filled at construction. char32_t is unsigned, so no
    // negative index can arise.
    if (c < 128) return state_->hasASCII[c];
    // Other code points ask the coverage, and only exact coverage counts.
    return state_->coverage &&
           pango_coverage_get(state_->coverage, static_cast<int>(c)) == PANGO_COVERAGE_EXACT;
}

void FontFace::letGoOfGlyphCaches() {
    // The drawing library keeps the last 256 fonts let go of, each with its glyph images, in case
    // one is asked for again: as many fonts of its own, one pixel high and made only to be let go
    // of, push them out, and their glyphs with them. Fonts still in use are not touched.
    constexpr int kept = 256;
    cairo_font_face_t* face = cairo_toy_font_face_create("", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    // Each pass makes a scaled font of a distinct width, from 1 through 1 + 1/1024 up to 1.5 at i
    // = 512, and destroys it at once. That sends 513 different fonts through the cache of fonts
    // let go of.
    for (int i = 0; i <= 2 * kept; ++i) {
        cairo_matrix_t size;
        cairo_matrix_init_scale(&size, 1 + i / 1024.0, 1);
        cairo_scaled_font_destroy(cairo_scaled_font_create(face, &size, &identity, options));
    }
    cairo_font_options_destroy(options);
    cairo_font_face_destroy(face);
}

// The width of the layout that layOut builds for the text.
double FontFace::lineWidth(const std::string& text) const { return layOut(text).width(); }

void FontFace::drawLine(PlatformGraphics::BitmapContext& context, const std::string& text,
                        const PlatformGraphics::Color& color, double x, double baselineY) const {
    // A non-finite position draws nothing.
    if (!std::isfinite(x) || !std::isfinite(baselineY)) return;
    layOut(text).draw(context, color, x, baselineY);
}

void FontFace::drawStyledLine(PlatformGraphics::BitmapContext& context, const std::string& text, const LineStyle& style,
                              double x, double baselineY) const {
    if (!std::isfinite(x) || !std::isfinite(baselineY)) return;
    // A new layout for the text, released at the end of this method.
    PangoLayout* layout = state_->layout(text);
    PangoAttrList* attributes = pango_attr_list_new();
    if (style.underline) pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (std::isfinite(style.letterSpacing) && style.letterSpacing != 0) {
        // Clamped to 4096 either way so that, multiplied by PANGO_SCALE, it stays within int: 4096
        // gives 4194304.
        const double spacing = std::clamp(style.letterSpacing, -4096.0, 4096.0);
        pango_attr_list_insert(attributes, pango_attr_letter_spacing_new(static_cast<int>(spacing * PANGO_SCALE)));
    }
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
    // The first line's baseline, measured from the layout's top in units.
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    context.saveState();
    cairo_t* cairo = context.native();
    cairo_translate(cairo, x, baselineY);
    // Flipping y and then starting at -baseline puts the layout's baseline at y 0, which the
    // translation maps to baselineY. With baseline 9.5, the layout's top starts at -9.5.
    cairo_scale(cairo, 1, -1);
    const auto& fill = style.fill;
    // Text that is large in device pixels is drawn glyph by glyph as outlines, which lets drawing
    // stop between glyphs. For size 12 at device scale 2, the test compares 24 with outlineSize.
    if (size_ * deviceScale(cairo) > outlineSize) {
        double lineBaseline = 0;
        const std::vector<GlyphSpan> spans = everyGlyph(layout, lineBaseline);
        drawOutlines(context, spans, style, -baseline, lineBaseline);
    } else if (style.outline) {
        cairo_move_to(cairo, 0, -baseline);
        pango_cairo_layout_path(cairo, layout);
        cairo_set_source_rgba(cairo, fill.red, fill.green, fill.blue, fill.alpha);
        cairo_fill_preserve(cairo);
        const auto& line = *style.outline;
        cairo_set_source_rgba(cairo, line.red, line.green, line.blue, line.alpha);
        cairo_set_line_width(cairo, 1);
        cairo_stroke(cairo);
    } else {
        // Plain small text is rendered by Pango directly in the fill color.
        cairo_move_to(cairo, 0, -baseline);
        cairo_set_source_rgba(cairo, fill.red, fill.green, fill.blue, fill.alpha);
        pango_cairo_show_layout(cairo, layout);
    }
    // Undoes the translation and the flip.
    context.restoreState();
    g_object_unref(layout);
}

}  // namespace PlatformText
