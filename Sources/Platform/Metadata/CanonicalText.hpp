// Texts compared as readers see them: equal when canonically equivalent Unicode (the same after
// normalisation to NFC), so a precomposed "é" and "e" with a combining accent match.
#pragma once
#include <string_view>

namespace CanonicalText {

// Ill-formed UTF-8 is compared byte for byte. Never fails.
bool equal(std::string_view a, std::string_view b);

}  // namespace CanonicalText
