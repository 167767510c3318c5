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

// Draws a laid-out line glyph by glyph as outlines filled through the context (its top-left corner
// at (0, top) in the current coordinates), underlined as the text library underlines: a bar of
// the font's underline thickness below the baseline under each run. The context's interruption is
// asked before each glyph; once it stops, the rest of the line is left undrawn.
void drawOutlines(PlatformGraphics::BitmapContext& context, PangoLayout* layout, const FontFace::LineStyle& style,
                  double top) {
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
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    bool stopped = false;
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (!run) continue;
        PangoRectangle logical;
        pango_layout_iter_get_run_extents(iter, nullptr, &logical);
        const double baseline = top + static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
        PangoFont* font = run->item->analysis.font;
        double penX = static_cast<double>(logical.x) / PANGO_SCALE;
        for (int i = 0; i < run->glyphs->num_glyphs && !stopped; ++i) {
            const PangoGlyphInfo& glyph = run->glyphs->glyphs[i];
            if (!(stopped = context.stopBefore(0)) && font && glyph.glyph != PANGO_GLYPH_EMPTY) {
                single->glyphs[0] = glyph;
                single->log_clusters[0] = 0;
                paint([&] {
                    cairo_move_to(cairo, penX, baseline);
                    pango_cairo_glyph_string_path(cairo, font, single);
                });
                stopped = context.interrupted();
            }
            penX += static_cast<double>(glyph.geometry.width) / PANGO_SCALE;
        }
        if (stopped) break;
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
            paint([&] {
                cairo_rectangle(cairo, static_cast<double>(logical.x) / PANGO_SCALE, baseline - position,
                                static_cast<double>(logical.width) / PANGO_SCALE, thickness);
            });
            stopped = context.interrupted();
        }
    } while (!stopped && pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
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

std::uint64_t FontFace::layoutWork(std::string_view line) {
    std::uint64_t work = 0, before = 0, marks = 0, turns = 0;
    enum class Direction { none, leftToRight, rightToLeft, number } direction = Direction::none;
    // Whether the line so far has begun a level of its own: written right to left, or set by an
    // embedding, override or isolate.
    bool leveled = false;
    const auto stacked = [&] {
        // Marks at the start of a line sit on a dotted circle the shaper puts there, each found at once.
        if (marks < before) work += marks * marks;
        marks = 0;
    };
    const auto turn = [&] { work += turns++; };
    forEachCharacter(line, [&](char32_t c) {
        if (isMark(c)) {
            ++marks;
        } else {
            stacked();
            if (c == '\t') work += before;
            // Where the level of the characters changes, a run of another level begins: at a
            // character written the other way, at each embedding, override or isolate and where it
            // ends (whatever the characters within), and on each side of a separator, set back to the
            // line's own level, once the line has levels of its own.
            const FriBidiCharType type = fribidi_get_bidi_type(static_cast<FriBidiChar>(c));
            switch (type) {
            case FRIBIDI_TYPE_LRE:
            case FRIBIDI_TYPE_RLE:
            case FRIBIDI_TYPE_LRO:
            case FRIBIDI_TYPE_RLO:
            case FRIBIDI_TYPE_PDF:
            case FRIBIDI_TYPE_LRI:
            case FRIBIDI_TYPE_RLI:
            case FRIBIDI_TYPE_FSI:
            case FRIBIDI_TYPE_PDI:
                leveled = true;
                turn();
                break;
            case FRIBIDI_TYPE_BS:
            case FRIBIDI_TYPE_SS:
                // A run of the separator alone, and another after it.
                if (leveled) turn(), turn();
                break;
            default: {
                const Direction now = type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL ? Direction::rightToLeft
                                      : type == FRIBIDI_TYPE_EN || type == FRIBIDI_TYPE_AN ? Direction::number
                                      : type == FRIBIDI_TYPE_LTR                          ? Direction::leftToRight
                                                                                          : Direction::none;
                if (now == Direction::rightToLeft) leveled = true;
                if (now != Direction::none) {
                    if (direction != Direction::none && now != direction) turn();
                    direction = now;
                }
            }
            }
        }
        ++before;
    });
    stacked();
    return work;
}

struct FontFace::Line::Layout {
    PangoLayout* layout = nullptr;
    double size = 0;  // the face's, in pixels per em
    ~Layout() {
        if (layout) g_object_unref(layout);
    }
};

FontFace::Line::Line(std::unique_ptr<Layout> layout) : layout_(std::move(layout)) {}
FontFace::Line::~Line() = default;
FontFace::Line::Line(Line&& other) noexcept = default;
FontFace::Line& FontFace::Line::operator=(Line&& other) noexcept = default;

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

FontFace::Line FontFace::layOut(std::string_view text) const {
    auto layout = std::make_unique<Line::Layout>();
    layout->layout = state_->layout(text);
    layout->size = size_;
    // The layout's own copy of the text, where a malformed byte stands as U+FFFD.
    const char* const laid = pango_layout_get_text(layout->layout);
    text = laid ? std::string_view(laid) : std::string_view();
    if (text.size() > Line::pieceBytes) {
        // Pieces each shaped apart, ending after a space where one lies in the second half of the
        // piece, else between two clusters: no item of the layout is longer. An attribute that
        // changes nothing drawn (the fallback to other fonts, on as by default) covers every second
        // piece, and each of its ends begins an item.
        PangoAttrList* attributes = pango_attr_list_new();
        bool covered = false;
        for (std::size_t start = 0; start < text.size(); covered = !covered) {
            std::size_t end = start + Line::pieceBytes;
            if (end >= text.size()) {
                end = text.size();
            } else {
                std::size_t at = end;
                while (at > start + Line::pieceBytes / 2 && text[at - 1] != ' ') --at;
                if (text[at - 1] != ' ' || !endsCluster(text, at)) {
                    at = end;
                    while (at > start + Line::pieceBytes / 2 && !endsCluster(text, at)) --at;
                    // A piece of nothing but marks and joiners ends between any two characters.
                    while (at > start + 1 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
                }
                end = at;
            }
            if (covered) {
                PangoAttribute* attribute = pango_attr_fallback_new(TRUE);
                attribute->start_index = static_cast<guint>(start);
                attribute->end_index = static_cast<guint>(end);
                pango_attr_list_insert(attributes, attribute);
            }
            start = end;
        }
        pango_layout_set_attributes(layout->layout, attributes);
        pango_attr_list_unref(attributes);
    }
    return Line(std::move(layout));
}

double FontFace::Line::width() const {
    PangoRectangle logical;
    pango_layout_get_extents(layout_->layout, nullptr, &logical);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

PlatformGraphics::Rect FontFace::Line::ink() const {
    // The union of the glyphs' extents at the places the drawing gives them, in the layout's units
    // (y down from its top). The text library keeps places in 32-bit units of 1/1024 pixel: along a
    // line longer than about a million pixels they wrap, and a glyph may be drawn anywhere along it.
    constexpr std::int64_t reach = std::int64_t{1} << 30;
    std::int64_t left = INT64_MAX, right = INT64_MIN, top = INT64_MAX, bottom = INT64_MIN;
    bool wraps = false;
    PangoLayoutIter* iter = pango_layout_get_iter(layout_->layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        if (!run) continue;
        PangoRectangle logical;
        pango_layout_iter_get_run_extents(iter, nullptr, &logical);
        const std::int64_t baseline = pango_layout_iter_get_baseline(iter);
        PangoFont* font = run->item->analysis.font;
        std::int64_t pen = logical.x;
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            const PangoGlyphInfo& glyph = run->glyphs->glyphs[i];
            if (glyph.glyph != PANGO_GLYPH_EMPTY) {
                PangoRectangle extents;
                pango_font_get_glyph_extents(font, glyph.glyph, &extents, nullptr);
                if (extents.width > 0 && extents.height > 0) {
                    const std::int64_t x = pen + glyph.geometry.x_offset + extents.x;
                    const std::int64_t y = baseline + glyph.geometry.y_offset + extents.y;
                    left = std::min(left, x), right = std::max(right, x + extents.width);
                    top = std::min(top, y), bottom = std::max(bottom, y + extents.height);
                }
            }
            pen += glyph.geometry.width;
            if (pen > reach || pen < -reach) wraps = true;
        }
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    if (left >= right || top >= bottom) return {};
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout_->layout));
    PlatformGraphics::Rect box{static_cast<double>(left) / PANGO_SCALE, (baseline - static_cast<double>(bottom)) / PANGO_SCALE,
                               static_cast<double>(right - left) / PANGO_SCALE, static_cast<double>(bottom - top) / PANGO_SCALE};
    if (wraps || left < -reach || right > reach) {
        constexpr double anywhere = 1e18;
        box.x = -anywhere, box.width = 2 * anywhere;
    }
    return box;
}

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
    if (layout_->size * deviceScale(cairo) > largestImagedSize) {
        drawOutlines(context, layout, LineStyle{color}, -baseline);
    } else {
        cairo_set_source_rgba(cairo, color.red, color.green, color.blue, color.alpha);
        cairo_move_to(cairo, 0, -baseline);
        pango_cairo_show_layout(cairo, layout);
    }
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
        drawOutlines(context, layout, style, -baseline);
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
