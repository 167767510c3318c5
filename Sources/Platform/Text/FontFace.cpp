#include "Platform/Text/FontFace.hpp"

#include "Platform/Files/BoundedFile.hpp"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <fribidi.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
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

namespace {

// The font map of installed fonts, made once: font maps cache what they load, and the fonts
// that cairo keeps in its own caches may outlive any map made per call.
PangoFontMap* installedFonts() {
    static PangoFontMap* const fontMap = pango_cairo_font_map_new();
    return fontMap;
}

// Font maps of font files, each holding its file alone, kept for the files used last: exports of
// a batch name the same file again and again. A file is known by its identity, so a file replaced
// or changed on disk is read afresh.
struct FileFonts {
    std::string key;
    PangoFontMap* fontMap = nullptr;
};
constexpr std::size_t fileFontLimit = 4;
std::deque<FileFonts>& fileFonts() {
    static std::deque<FileFonts> maps;
    return maps;
}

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
    for (auto it = maps.begin(); it != maps.end(); ++it) {
        if (it->key != *key) continue;
        FileFonts found = *it;
        maps.erase(it);
        maps.push_front(found);
        return found.fontMap;
    }
    FcConfig* config = FcConfigCreate();
    if (!config) return nullptr;
    FcFontSet* fonts = nullptr;
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str())) ||
        !(fonts = FcConfigGetFonts(config, FcSetApplication)) || fonts->nfont < 1) {
        FcConfigDestroy(config);
        return nullptr;
    }
    PangoFontMap* fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!fontMap || !PANGO_IS_FC_FONT_MAP(fontMap)) {
        if (fontMap) g_object_unref(fontMap);
        FcConfigDestroy(config);
        return nullptr;
    }
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap), config);
    FcConfigDestroy(config);  // the font map holds its own reference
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

// How many device pixels one unit of user space spans at most, under the context's transform.
double deviceScale(cairo_t* cairo) {
    cairo_matrix_t matrix;
    cairo_get_matrix(cairo, &matrix);
    return std::max(std::hypot(matrix.xx, matrix.yx), std::hypot(matrix.xy, matrix.yy));
}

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
std::vector<GlyphSpan> everyGlyph(PangoLayout* layout, double& baseline) {
    std::vector<GlyphSpan> spans;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (!run) continue;
        PangoRectangle logical;
        pango_layout_iter_get_run_extents(iter, nullptr, &logical);
        spans.push_back({run, 0, run->glyphs->num_glyphs, static_cast<double>(logical.x) / PANGO_SCALE,
                         static_cast<double>(logical.width) / PANGO_SCALE});
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    return spans;
}

// Draws spans of a laid-out line glyph by glyph as outlines filled through the context (the
// layout's top-left corner at (0, top) in the current coordinates, its baseline `baseline` below),
// underlined as the text library underlines: a bar of the font's underline thickness below the
// baseline under each whole run. The context's interruption is asked before each glyph; once it
// stops, the rest of the line is left undrawn.
void drawOutlines(PlatformGraphics::BitmapContext& context, const std::vector<GlyphSpan>& spans,
                  const FontFace::LineStyle& style, double top, double baseline) {
    cairo_t* cairo = context.native();
    const auto paint = [&](const std::function<void()>& addPath) {
        cairo_new_path(cairo);
        addPath();
        context.fillPath(style.fill, PlatformGraphics::FillRule::winding);
        if (!style.outline || context.interrupted()) return;
        cairo_new_path(cairo);
        addPath();
        context.strokePath(*style.outline, 1, PlatformGraphics::LineCap::butt);
    };
    PangoGlyphString* single = pango_glyph_string_new();
    pango_glyph_string_set_size(single, 1);
    bool stopped = false;
    const double y = top + baseline;
    for (const GlyphSpan& span : spans) {
        PangoLayoutRun* run = span.run;
        PangoFont* font = run->item->analysis.font;
        double penX = span.x;
        for (int i = span.first; i < span.end && !stopped; ++i) {
            const PangoGlyphInfo& glyph = run->glyphs->glyphs[i];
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
        if (span.first != 0 || span.end != run->glyphs->num_glyphs) continue;
        bool underline = false;
        for (GSList* item = run->item->analysis.extra_attrs; item; item = item->next) {
            const auto* attribute = static_cast<const PangoAttribute*>(item->data);
            if (attribute->klass->type == PANGO_ATTR_UNDERLINE &&
                reinterpret_cast<const PangoAttrInt*>(attribute)->value != PANGO_UNDERLINE_NONE)
                underline = true;
        }
        if (underline && font && !(stopped = context.stopBefore(0))) {
            PangoFontMetrics* metrics = pango_font_get_metrics(font, nullptr);
            const double position = static_cast<double>(pango_font_metrics_get_underline_position(metrics)) / PANGO_SCALE;
            const double thickness = static_cast<double>(pango_font_metrics_get_underline_thickness(metrics)) / PANGO_SCALE;
            pango_font_metrics_unref(metrics);
            paint([&] { cairo_rectangle(cairo, span.x, y - position, span.width, thickness); });
            stopped = context.interrupted();
        }
        if (stopped) break;
    }
    pango_glyph_string_free(single);
    cairo_new_path(cairo);
}

}  // namespace

std::unique_ptr<FontFace> FontFace::named(const std::string& family, bool bold, double size) {
    return named(family, bold, false, size);
}

std::unique_ptr<FontFace> FontFace::named(const std::string& family, bool bold, bool italic, double size) {
    if (!std::isfinite(size) || size <= 0) return nullptr;
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, family.c_str());
    pango_font_description_set_weight(description, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description, italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
    // A font map of our own: the default one belongs to the thread and may be configured by others.
    auto state = stateFor(installedFonts(), description);
    if (!state) return nullptr;

    PangoFont* font = pango_font_map_load_font(state->fontMap, state->context, state->description);
    if (!font) return nullptr;
    std::unique_ptr<FontFace> face(new FontFace());
    face->size_ = size;
    PangoFontDescription* found = pango_font_describe(font);
    const char* foundFamily = pango_font_description_get_family(found);
    face->family_ = foundFamily ? foundFamily : "";
    face->bold_ = pango_font_description_get_weight(found) >= PANGO_WEIGHT_BOLD;
    face->italic_ = pango_font_description_get_style(found) != PANGO_STYLE_NORMAL;
    pango_font_description_free(found);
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

std::unique_ptr<FontFace> FontFace::fromFile(const std::filesystem::path& path, double size) {
    if (!std::isfinite(size) || size <= 0) return nullptr;
    PangoFontMap* fontMap = fontMapOfFile(path);
    if (!fontMap) return nullptr;
    FcConfig* config = pango_fc_font_map_get_config(PANGO_FC_FONT_MAP(fontMap));
    FcFontSet* fonts = config ? FcConfigGetFonts(config, FcSetApplication) : nullptr;
    if (!fonts || fonts->nfont < 1) return nullptr;
    FcPattern* pattern = fonts->fonts[0];
    FcChar8* familyName = nullptr;
    int weight = FC_WEIGHT_REGULAR;
    FcPatternGetString(pattern, FC_FAMILY, 0, &familyName);
    FcPatternGetInteger(pattern, FC_WEIGHT, 0, &weight);
    PangoFontDescription* description = pango_fc_font_description_from_pattern(pattern, FALSE);
    pango_font_description_set_absolute_size(description, size * PANGO_SCALE);

    auto state = stateFor(fontMap, description);
    if (!state) return nullptr;
    PangoFont* font = pango_font_map_load_font(state->fontMap, state->context, state->description);
    if (!font) return nullptr;

    std::unique_ptr<FontFace> face(new FontFace());
    face->size_ = size;
    face->family_ = familyName ? reinterpret_cast<const char*>(familyName) : "";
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
    if (c < 128) return state_->hasASCII[c];
    return state_->coverage &&
           pango_coverage_get(state_->coverage, static_cast<int>(c)) == PANGO_COVERAGE_EXACT;
}

namespace {

// Calls `each` with every character of a UTF-8 text in turn; a malformed byte is taken alone as
// U+FFFD, as the text library shows it.
template <typename Each>
void forEachCharacter(std::string_view text, Each&& each) {
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        const gunichar c = g_utf8_get_char_validated(at, end - at);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            each(char32_t{0xFFFD});
            ++at;
        } else {
            each(static_cast<char32_t>(c));
            at = g_utf8_next_char(at);
        }
    }
}

// The script of a character, found at once for ASCII, and whether it is a combining mark.
GUnicodeScript scriptOf(char32_t c) {
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? G_UNICODE_SCRIPT_LATIN : G_UNICODE_SCRIPT_COMMON;
    return g_unichar_get_script(static_cast<gunichar>(c));
}
bool isMark(char32_t c) { return c >= 0x300 && g_unichar_ismark(static_cast<gunichar>(c)); }

// Scripts written right to left: a character of one changes the line's direction, and each
// change is a run of its own.
bool isRightToLeft(GUnicodeScript script) {
    switch (script) {
    case G_UNICODE_SCRIPT_ARABIC:
    case G_UNICODE_SCRIPT_HEBREW:
    case G_UNICODE_SCRIPT_SYRIAC:
    case G_UNICODE_SCRIPT_THAANA:
    case G_UNICODE_SCRIPT_NKO:
    case G_UNICODE_SCRIPT_SAMARITAN:
    case G_UNICODE_SCRIPT_MANDAIC:
    case G_UNICODE_SCRIPT_ADLAM:
    case G_UNICODE_SCRIPT_HANIFI_ROHINGYA:
    case G_UNICODE_SCRIPT_YEZIDI:
    case G_UNICODE_SCRIPT_CYPRIOT:
    case G_UNICODE_SCRIPT_KHAROSHTHI:
    case G_UNICODE_SCRIPT_PHOENICIAN:
    case G_UNICODE_SCRIPT_LYDIAN:
    case G_UNICODE_SCRIPT_IMPERIAL_ARAMAIC:
    case G_UNICODE_SCRIPT_OLD_SOUTH_ARABIAN:
    case G_UNICODE_SCRIPT_OLD_NORTH_ARABIAN:
    case G_UNICODE_SCRIPT_AVESTAN:
    case G_UNICODE_SCRIPT_INSCRIPTIONAL_PARTHIAN:
    case G_UNICODE_SCRIPT_INSCRIPTIONAL_PAHLAVI:
    case G_UNICODE_SCRIPT_PSALTER_PAHLAVI:
    case G_UNICODE_SCRIPT_MEROITIC_CURSIVE:
    case G_UNICODE_SCRIPT_MEROITIC_HIEROGLYPHS:
    case G_UNICODE_SCRIPT_NABATAEAN:
    case G_UNICODE_SCRIPT_PALMYRENE:
    case G_UNICODE_SCRIPT_HATRAN:
    case G_UNICODE_SCRIPT_MANICHAEAN:
    case G_UNICODE_SCRIPT_MENDE_KIKAKUI:
    case G_UNICODE_SCRIPT_OLD_HUNGARIAN:
    case G_UNICODE_SCRIPT_SOGDIAN:
    case G_UNICODE_SCRIPT_OLD_SOGDIAN:
    case G_UNICODE_SCRIPT_ELYMAIC:
    case G_UNICODE_SCRIPT_CHORASMIAN:
        return true;
    default:
        return false;
    }
}

// Characters that set the direction of what follows, and pictures (arrows, symbols, emoji) that the
// text library may set apart from the text around them.
bool mayStandApart(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0xFE00 && c <= 0xFE0F);
}

}  // namespace

std::uint64_t FontFace::layoutBytes(std::string_view line) const {
    std::uint64_t characters = 0, marks = 0, runs = 0;
    std::optional<GUnicodeScript> last;  // the script of the line so far
    forEachCharacter(line, [&](char32_t c) {
        ++characters;
        if (c == '\t') {
            runs += 2;
            return;
        }
        if (isMark(c)) ++marks;
        const GUnicodeScript script = scriptOf(c);
        const bool common = script == G_UNICODE_SCRIPT_COMMON || script == G_UNICODE_SCRIPT_INHERITED;
        if (!hasGlyph(c) || (!common && last && script != *last) || isRightToLeft(script) || mayStandApart(c)) ++runs;
        if (!common) last = script;
    });
    const std::uint64_t shaped = std::min<std::uint64_t>(characters, Line::pieceBytes);
    return layoutBytesPerLine + characters * layoutBytesPerCharacter + shaped * layoutBytesPerShapedCharacter +
           marks * layoutBytesPerMark + runs * layoutBytesPerRun;
}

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

// Where the pieces of a line longer than Line::pieceBytes end, in bytes of the layout's own copy of
// its text, each shaped apart; nothing for a shorter line. A piece ends after a space where one
// lies in its second half, else between two clusters: no item of the layout is longer.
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

// Characters the text library draws in the font of the text around them, whatever fonts have
// them: controls, format characters, spaces, separators and variation selectors, but those of the
// Arabic block, which are drawn.
bool keepsFont(gunichar c) {
    switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
        return c < 0x0600 || c > 0x06FF;
    case G_UNICODE_SPACE_SEPARATOR:
        return c != 0x1680;
    default:
        return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
    }
}

// Characters that may begin, join or end a run of pictures (emoji, the symbols, digits and signs
// a sequence of them may begin with, and the joiners, selectors and tags that make one), which the
// text library sets apart from the text around them.
bool mayBePicture(gunichar c) {
    if (c < 0x80) return c == '#' || c == '*' || (c >= '0' && c <= '9');
    return c == 0xA9 || c == 0xAE || c == 0x200D || c == 0x203C || c == 0x2049 || c == 0x20E3 || c == 0x2122 ||
           c == 0x2139 || (c >= 0x2190 && c <= 0x2BFF) || c == 0x3030 || c == 0x303D || c == 0x3297 || c == 0x3299 ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0xE0020 && c <= 0xE007F);
}

// Calls `starts(i)` for each character i (from 0) of the layout's own copy of a line's text at
// which a run of the layout may begin: where the level of direction changes, when the levels of
// its characters are given; where its script changes (the text library's own walk of scripts);
// where its font may change (at a character the face has not and at the next one); at a picture or
// a tab and the next character; and where a piece begins. Every run the text library makes begins
// at one of them, and some of them begin none.
template <typename Starts>
void forEachRunStart(const FontFace& face, std::string_view text, const guint8* levels, Starts&& starts) {
    const std::vector<std::size_t> pieces = pieceEnds(text);
    auto piece = pieces.begin();
    PangoScriptIter* scripts = pango_script_iter_new(text.data(), static_cast<int>(text.size()));
    const char *scriptStart = nullptr, *scriptEnd = nullptr;
    PangoScript script;
    pango_script_iter_get_range(scripts, &scriptStart, &scriptEnd, &script);
    bool apartBefore = true;  // whether the character before may stand apart
    std::size_t i = 0;
    for (const char* at = text.data(); at < text.data() + text.size(); at = g_utf8_next_char(at), ++i) {
        const gunichar c = g_utf8_get_char(at);
        bool begins = apartBefore || (levels && i > 0 && levels[i] != levels[i - 1]);
        if (at >= scriptEnd) {
            pango_script_iter_next(scripts);
            pango_script_iter_get_range(scripts, &scriptStart, &scriptEnd, &script);
            begins = true;
        }
        if (piece != pieces.end() && static_cast<std::size_t>(at - text.data()) >= *piece) {
            ++piece;
            begins = true;
        }
        apartBefore = c == '\t' || mayBePicture(c) || (!keepsFont(c) && !face.hasGlyph(static_cast<char32_t>(c)));
        if (begins || apartBefore) starts(i);
    }
    pango_script_iter_free(scripts);
}

// The steps the text library takes to reorder the runs from `begin` to `end` for drawing, each a
// walk past one run of a list. Among their lowest level, a run of a level written left to right is
// added after all the runs before it, walking past each of them (twice where runs of higher levels
// came between, which are first reordered alone and added the same way); one written right to
// left is put in front, walking past the runs of higher levels before it alone. So a line that
// turns direction again and again costs the square of its turns where its own direction is left to
// right, and only their number where it is right to left. Never more than 3n^2 + 3n for n runs.
std::uint64_t reorderSteps(const std::vector<std::uint8_t>& levels, std::size_t begin, std::size_t end) {
    if (begin >= end) return 0;
    const std::uint8_t lowest = *std::min_element(levels.begin() + static_cast<std::ptrdiff_t>(begin),
                                                  levels.begin() + static_cast<std::ptrdiff_t>(end));
    const bool rightToLeft = lowest % 2 != 0;
    // Two walks to find the lowest level and its runs; `placed` counts the runs reordered so far.
    std::uint64_t steps = 2 * std::uint64_t{end - begin}, placed = 0;
    std::size_t start = begin;
    for (std::size_t i = begin; i <= end; ++i) {
        if (i < end && levels[i] != lowest) continue;
        const std::uint64_t between = i - start;
        if (between > 0) steps += reorderSteps(levels, start, i) + (rightToLeft ? between : placed);
        if (i < end && !rightToLeft) steps += placed + between;
        placed += between + (i < end ? 1 : 0);
        start = i + 1;
    }
    return steps;
}

// Reordering a line of so few runs that this many steps bound it is counted at that bound, its
// levels not found: 30 ms or so.
constexpr std::uint64_t fewReorderSteps = std::uint64_t{1} << 24;

}  // namespace

std::uint64_t FontFace::layoutWork(std::string_view line) const {
    std::uint64_t work = 0, before = 0, marks = 0;
    // Whether a character may set a level of direction of its own (one written right to left, an
    // Arabic digit or letter, an isolate): without one, every level is the line's own, as the text
    // library finds at once.
    bool turns = false;
    const auto stacked = [&] {
        // Marks at the start of a line sit on a dotted circle the shaper puts there, each found at once.
        if (marks < before) work += marks * marks;
        marks = 0;
    };
    forEachCharacter(line, [&](char32_t c) {
        if (isMark(c)) {
            ++marks;
        } else {
            stacked();
            if (c == '\t') work += before;
        }
        const FriBidiCharType type = fribidi_get_bidi_type(static_cast<FriBidiChar>(c));
        if (FRIBIDI_IS_RTL(type) || FRIBIDI_IS_ARABIC(type) || (type & FRIBIDI_MASK_ISOLATE)) turns = true;
        ++before;
    });
    stacked();
    return turns ? work + reorderWork(line) : work;
}

std::uint64_t FontFace::reorderWork(std::string_view line) const {
    // The layout's own copy of the text, where a malformed byte stands for a character of its own
    // and nothing follows a NUL, at the direction it takes from the first letter that has one.
    PangoLayout* layout = state_->layout(line);
    const char* const laid = pango_layout_get_text(layout);
    const std::string_view text = laid ? std::string_view(laid) : std::string_view();
    PangoDirection direction = PANGO_DIRECTION_NEUTRAL;
    // In a line written left to right without embeddings, overrides or isolates, every character
    // is at the line's level but from a letter written right to left or an Arabic digit up to the
    // next letter written left to right; and there the level changes only beside a character of
    // another kind than letters written left to right and neutral signs (or a bracket, which may
    // take the level of what it holds): beside each, at most twice, and before the spaces ahead of
    // a separator or the line's end, set back to the line's level.
    bool explicitLevels = false, turned = false;
    std::uint64_t changes = 1;
    for (const char* at = text.data(); at < text.data() + text.size(); at = g_utf8_next_char(at)) {
        const gunichar c = g_utf8_get_char(at);
        const FriBidiCharType type = fribidi_get_bidi_type(static_cast<FriBidiChar>(c));
        if (direction == PANGO_DIRECTION_NEUTRAL && FRIBIDI_IS_STRONG(type))
            direction = FRIBIDI_IS_RTL(type) ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR;
        if (FRIBIDI_IS_EXPLICIT(type) || (type & FRIBIDI_MASK_ISOLATE)) explicitLevels = true;
        if (FRIBIDI_IS_RTL(type) || FRIBIDI_IS_ARABIC(type)) turned = true;
        else if (type == FRIBIDI_TYPE_LTR) turned = false;
        if (turned && ((type != FRIBIDI_TYPE_LTR && type != FRIBIDI_TYPE_WS && type != FRIBIDI_TYPE_ON) ||
                       fribidi_get_bracket(static_cast<FriBidiChar>(c)) != FRIBIDI_NO_BRACKET))
            changes += FRIBIDI_IS_SEPARATOR(type) ? 3 : 2;
    }
    if (direction == PANGO_DIRECTION_NEUTRAL) direction = pango_context_get_base_dir(state_->context);
    std::uint64_t steps = 0;
    if (direction != PANGO_DIRECTION_RTL && !explicitLevels) {
        std::uint64_t runs = changes;
        forEachRunStart(*this, text, nullptr, [&](std::size_t) { ++runs; });
        const std::uint64_t most = 3 * runs * runs + 3 * runs;
        if (runs < (std::uint64_t{1} << 20) && most <= fewReorderSteps) steps = most;
    }
    if (steps == 0) {
        // The level of each character, as the text library finds them, and so of each run it may make.
        guint8* const levelOf =
            pango_log2vis_get_embedding_levels(text.data(), static_cast<int>(text.size()), &direction);
        std::vector<std::uint8_t> runLevels;
        forEachRunStart(*this, text, levelOf, [&](std::size_t i) { runLevels.push_back(levelOf[i]); });
        g_free(levelOf);
        // Runs are reordered only in a line that has levels written both ways.
        const auto odd = [](std::uint8_t level) { return level % 2 != 0; };
        if (std::any_of(runLevels.begin(), runLevels.end(), odd) && !std::all_of(runLevels.begin(), runLevels.end(), odd))
            steps = reorderSteps(runLevels, 0, runLevels.size());
    }
    g_object_unref(layout);
    return steps / reorderStepsPerWork;
}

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

void FontFace::letGoOfGlyphCaches() {
    // The drawing library keeps the last 256 fonts let go of, each with its glyph images, in case
    // one is asked for again: as many fonts of its own, one pixel high and made only to be let go
    // of, push them out, and their glyphs with them. Fonts still in use are not touched.
    constexpr int kept = 256;
    cairo_font_face_t* face = cairo_toy_font_face_create("", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    for (int i = 0; i <= 2 * kept; ++i) {
        cairo_matrix_t size;
        cairo_matrix_init_scale(&size, 1 + i / 1024.0, 1);
        cairo_scaled_font_destroy(cairo_scaled_font_create(face, &size, &identity, options));
    }
    cairo_font_options_destroy(options);
    cairo_font_face_destroy(face);
}

double FontFace::lineWidth(const std::string& text) const { return layOut(text).width(); }

void FontFace::drawLine(PlatformGraphics::BitmapContext& context, const std::string& text,
                        const PlatformGraphics::Color& color, double x, double baselineY) const {
    if (!std::isfinite(x) || !std::isfinite(baselineY)) return;
    layOut(text).draw(context, color, x, baselineY);
}

void FontFace::drawStyledLine(PlatformGraphics::BitmapContext& context, const std::string& text, const LineStyle& style,
                              double x, double baselineY) const {
    if (!std::isfinite(x) || !std::isfinite(baselineY)) return;
    PangoLayout* layout = state_->layout(text);
    PangoAttrList* attributes = pango_attr_list_new();
    if (style.underline) pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (std::isfinite(style.letterSpacing) && style.letterSpacing != 0) {
        const double spacing = std::clamp(style.letterSpacing, -4096.0, 4096.0);
        pango_attr_list_insert(attributes, pango_attr_letter_spacing_new(static_cast<int>(spacing * PANGO_SCALE)));
    }
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    context.saveState();
    cairo_t* cairo = context.native();
    cairo_translate(cairo, x, baselineY);
    cairo_scale(cairo, 1, -1);
    const auto& fill = style.fill;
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
        cairo_move_to(cairo, 0, -baseline);
        cairo_set_source_rgba(cairo, fill.red, fill.green, fill.blue, fill.alpha);
        pango_cairo_show_layout(cairo, layout);
    }
    context.restoreState();
    g_object_unref(layout);
}

}  // namespace PlatformText
