// Cutting UTF-8 text after a number of user-perceived characters, never inside one.
#include "Platform/Unicode/Graphemes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>

namespace {

// count is in user-perceived characters, not bytes or code points; prefix is the expected cut.
struct Row {
    const char* name;
    std::string text;
    std::size_t count;
    std::string prefix;
};

// The multi-code-point rows ask for 1 or 2 so that a cut by code points would fall inside a
// cluster. For example, the two flags are four code points but only two characters.
TEST(Graphemes, CutsAfterWholeCharacters) {
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ woman ZWJ girl
    const std::string france = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators
    const std::string germany = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    const std::string acute = "e\xCC\x81";                           // e and a combining acute accent
    const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";  // leading, vowel and trailing jamo
    // Counts past the end, up to the largest size_t, give the whole text rather than an error.
    const Row rows[] = {
        {"nothing of nothing", "", 3, ""},
        {"no characters", "hello", 0, ""},
        {"ASCII", "hello", 3, "hel"},
        {"exactly the whole text", "hello", 5, "hello"},
        {"more than the text has", "hello", 6, "hello"},
        {"as many as can be asked", "hello", std::numeric_limits<std::size_t>::max(), "hello"},
        {"two-byte letters", "\xC3\xA9t\xC3\xA9", 1, "\xC3\xA9"},
        {"a combining accent stays with its letter", acute + "a", 1, acute},
        {"a combining accent at the end", "a" + acute, 2, "a" + acute},
        {"a flag is two code points", france + germany, 1, france},
        {"two flags", france + germany + "!", 2, france + germany},
        {"an emoji sequence joined by ZWJ", family + "x", 1, family},
        {"jamo make one syllable", hangul + "x", 1, hangul},
        {"CR LF is one character", "\r\nx", 1, "\r\n"},
        {"LF CR is two", "\n\rx", 1, "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Graphemes::prefix(row.text, row.count), row.prefix);
    }
}

TEST(Graphemes, InvalidTextIsCutWithoutSplittingASequence) {
    // A stray continuation byte, or a byte that can never start UTF-8, counts as one character of
    // its own. An incomplete sequence at the end is kept when the count runs past it.
    const Row rows[] = {
        {"a stray continuation byte counts as one", "a\x80" "bc", 2, "a\x80"},
        {"a lone lead byte at the end", "ab\xE2", 2, "ab"},
        {"fewer code points than asked", "ab\xE2\x82", 5, "ab\xE2\x82"},
        {"a byte that is never UTF-8", "\xFF" "abc", 2, "\xFF" "a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto prefix = Graphemes::prefix(row.text, row.count);
        EXPECT_EQ(prefix, row.prefix);
        // The answer is always a view of the text's own start.
        EXPECT_EQ(prefix.data(), row.text.data());
    }
}

}  // namespace
