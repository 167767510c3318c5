// Text of old Macintosh files: the Mac OS Roman character set, to and from UTF-8.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace MacRoman {

// Every byte has a character, so decoding cannot fail.
std::string decode(std::span<const std::uint8_t> bytes);
// None when the text is not UTF-8 or holds a character that Mac OS Roman lacks.
std::optional<std::vector<std::uint8_t>> encode(std::string_view utf8);

}  // namespace MacRoman
