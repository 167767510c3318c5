// Reads the description text of an ICC colour profile (the version 2 text description type).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ICCProfile {

// The profile's description, or nothing when the profile is too short, its tag table does not
// fit, its first "desc" tag is not a version 2 text description, or the text is not printable ASCII.
std::optional<std::string> description(std::span<const std::uint8_t> icc);

// Whether the 4 bytes at offset are the signature.
bool matches(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view signature);
// The text of a "desc" element at offset, size bytes long.
std::optional<std::string> ascii(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size);

}  // namespace ICCProfile
