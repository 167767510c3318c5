// Cutting UTF-8 text by user-perceived characters (extended grapheme clusters), never inside one.
#pragma once
#include <cstddef>
#include <string_view>

namespace Graphemes {

// The first `count` characters of a UTF-8 text: the whole text when it has no more. A text that
// is not valid UTF-8 is cut by code points where it stays valid. Never fails.
std::string_view prefix(std::string_view text, std::size_t count);

}  // namespace Graphemes
