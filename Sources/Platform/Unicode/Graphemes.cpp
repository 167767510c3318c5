// Grapheme clusters through ICU's character break iterator over the UTF-8 bytes themselves.
#include "Platform/Unicode/Graphemes.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <climits>

namespace Graphemes {

namespace {

// Byte offset after the first `count` code points, or npos when the text has no more than that.
std::size_t afterCodePoints(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        bool starts = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        if (starts && seen++ == count) return at;
    }
    return std::string_view::npos;
}

}  // namespace

std::string_view prefix(std::string_view text, std::size_t count) {
    // A cluster holds at least one code point, so a text of few code points needs no segmenting.
    std::size_t codePointCut = afterCodePoints(text, count);
    if (codePointCut == std::string_view::npos) return text;
    // The iterator answers in 32-bit offsets.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text.substr(0, codePointCut);

    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* breaks = U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status) : nullptr;
    if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
    std::size_t cut = codePointCut;
    if (U_SUCCESS(status)) {
        int32_t boundary = 0;
        for (std::size_t seen = 0; seen < count && boundary != UBRK_DONE; ++seen) boundary = ubrk_next(breaks);
        // Native indexes of a UTF-8 UText are byte offsets.
        cut = boundary == UBRK_DONE ? text.size() : static_cast<std::size_t>(boundary);
    }
    if (breaks) ubrk_close(breaks);
    if (utext) utext_close(utext);
    return text.substr(0, cut);
}

}  // namespace Graphemes
