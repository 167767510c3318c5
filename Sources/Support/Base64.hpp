// Base64 text of byte strings: the standard alphabet, padded with "=", no line breaks.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Appends the Base64 text of the bytes to `out`, "/" written as "\/" when asked (as JSON writers
// that escape "/" write it), without a copy of its own.
enum class Slash { plain, escaped };
void append(std::span<const std::uint8_t> bytes, std::string& out, Slash slash);

// Reads standard, padded Base64; returns nothing for any other text.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace Base64
