// Four-character codes of old Macintosh files (types, creators, codecs, atoms).
#pragma once
#include "Support/Result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace QuickDraw {

struct MacTypeError {
    enum class Kind { notMacRoman, invalidLength };
    Kind kind;
    std::string str;          // notMacRoman: the text
    std::int64_t length = 0;  // invalidLength: the Mac OS Roman length with its terminating zero
    std::string description() const;
};

struct MacTypeCode {
    std::uint32_t rawValue = 0;  // the four characters, the first in the most significant byte

    // The first four bytes of the text's Mac OS Roman form; a three-character text gets a zero last
    // byte. Fails for a text without that form and for texts of fewer than three characters.
    static Result<MacTypeCode, MacTypeError> fromString(std::string_view text);

    // The four characters as Mac OS Roman text ("raw " keeps its space).
    std::string description() const;
    friend constexpr bool operator==(MacTypeCode, MacTypeCode) = default;
};

}  // namespace QuickDraw
