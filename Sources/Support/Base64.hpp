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

// Reads standard, padded Base64; returns nothing for any other text.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace Base64
