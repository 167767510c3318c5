// What laying a line out costs, counted from its text before it is laid out: the memory its
// layout holds and the work the text library does beyond its length, from the classes of its
// characters (their scripts, marks, directions and the runs they may begin).
#include "Platform/Text/FontFace.hpp"

#include "Platform/Text/FontFaceState.hpp"

#include <fribidi.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace PlatformText {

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

namespace {

// What a line of so many characters, marks and runs holds laid out (FontFace::layoutBytes).
std::uint64_t bytesOfLine(std::uint64_t characters, std::uint64_t marks, std::uint64_t runs) {
    const std::uint64_t shaped = std::min<std::uint64_t>(characters, FontFace::Line::pieceBytes);
    return FontFace::layoutBytesPerLine + characters * FontFace::layoutBytesPerCharacter +
           shaped * FontFace::layoutBytesPerShapedCharacter + marks * FontFace::layoutBytesPerMark +
           runs * FontFace::layoutBytesPerRun;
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
    return bytesOfLine(characters, marks, runs);
}

std::uint64_t FontFace::leastLayoutBytes(std::string_view line) {
    std::uint64_t characters = 0, marks = 0, runs = 0;
    forEachCharacter(line, [&](char32_t c) {
        ++characters;
        if (c == '\t') runs += 2;
        else if (isMark(c)) ++marks;
    });
    return bytesOfLine(characters, marks, runs);
}

namespace {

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

}  // namespace PlatformText
