/*
 * Reads the description text of an ICC profile. description walks the tag table that follows the
 * 128-byte header and its count, and ascii checks and copies the text of the first desc element
 * that the table points at.
 */
#include "ICCProfile.hpp"

#include "Support/ByteReader.hpp"

#include <cstring>

namespace ICCProfile {

namespace {

// The big-endian 32-bit number at offset; nothing when fewer than 4 bytes remain.
std::optional<std::uint32_t> be32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    ByteReader reader(bytes);
    if (!reader.seek(offset)) return std::nullopt;
    auto value = reader.readUInt32();
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

bool matches(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view signature) {
    // Written as a subtraction, so that a huge offset cannot overflow the sum.
    if (signature.size() != 4 || offset > bytes.size() || bytes.size() - offset < 4) return false;
    return std::memcmp(bytes.data() + offset, signature.data(), 4) == 0;
}

std::optional<std::string> ascii(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size) {
    if (size < 12 || offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    if (!matches(bytes, offset, "desc")) return std::nullopt;
    auto count = be32(bytes, offset + 8);
    // The count must be at least 1 and must fit within the element's size after its first 12
    // bytes.
    if (!count || *count < 1 || *count > size - 12) return std::nullopt;
    const std::size_t start = offset + 12;
    if (*count > bytes.size() - start) return std::nullopt;
    std::size_t length = *count;
    while (length > 0 && bytes[start + length - 1] == 0) --length;
    if (length == 0) return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = bytes[start + i];
        if (c < 32 || c > 126) return std::nullopt;
        text += static_cast<char>(c);
    }
    return text;
}

std::optional<std::string> description(std::span<const std::uint8_t> icc) {
    if (icc.size() < 132) return std::nullopt;
    // A size of at least 132 means the count at 128 can always be read.
    const std::uint32_t tags = *be32(icc, 128);
    // The tag table must fit: checked by division so that no count can overflow.
    if (tags > (icc.size() - 132) / 12) return std::nullopt;
    for (std::uint32_t i = 0; i < tags; ++i) {
        const std::size_t entry = 132 + std::size_t{i} * 12;
        if (!matches(icc, entry, "desc")) continue;
        auto offset = be32(icc, entry + 4);
        auto size = be32(icc, entry + 8);
        if (!offset || !size) return std::nullopt;
        // Only the first desc entry is tried: if it is bad, the result is nothing, and no later
        // entry is searched.
        return ascii(icc, *offset, *size);
    }
    return std::nullopt;
}

}  // namespace ICCProfile
