/*
 * Encodes bytes as Base64 text and reads it back. append writes four characters for each three
 * bytes into a string grown once to its final length, with a backslash before each "/" when
 * escaped. encode is append with plain slashes into an empty string. decode checks length,
 * characters and where padding falls, and turns each group of four characters into one to three
 * bytes. Both directions use the alphabet, decode through a reverse table built at compile time.
 */
#include "Support/Base64.hpp"

#include <array>
#include <cassert>

namespace Base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> table{};
    // Every byte starts as -1 so that decode rejects any character outside the 64; the next loop
    // then maps each alphabet character to its index.
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto reverse = makeReverse();

// How many of the characters for whole groups of three bytes are "/" (the sextet 63).
std::size_t slashesIn(std::span<const std::uint8_t> bytes) {
    std::size_t count = 0;
    std::size_t i = 0;
    // The bits are split exactly as append splits them, so the count matches the backslashes put
    // writes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        count += ((n >> 18) & 63) == 63;
        count += ((n >> 12) & 63) == 63;
        count += ((n >> 6) & 63) == 63;
        count += (n & 63) == 63;
    }
    // The last one or two bytes, padded with zero bits, which never make a 63 of their own.
    if (i < bytes.size()) {
        // Only the sextets append writes for a tail are checked: three for two bytes, two for one
        // byte (the third of those is all zero bits there).
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
        count += ((n >> 18) & 63) == 63;
        count += ((n >> 12) & 63) == 63;
        count += ((n >> 6) & 63) == 63;
    }
    return count;
}

}  // namespace

void append(std::span<const std::uint8_t> bytes, std::string& out, Slash slash) {
    // Grown once to the exact length: the text of a picture can be megabytes, and a worst-case
    // size would write (and keep) twice the memory the text needs.
    const std::size_t start = out.size();
    // Example: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, one full group and one padded group; 0
    // bytes give 0, and nothing is appended.
    const std::size_t characters = (bytes.size() + 2) / 3 * 4;
    // The extra room must equal the backslashes put writes, because `at` writes straight into this
    // space and the assert at the end checks that it lands on the end.
    out.resize(start + characters + (slash == Slash::escaped ? slashesIn(bytes) : 0));
    char* at = out.data() + start;
    auto put = [&](std::uint32_t sextet) {
        if (slash == Slash::escaped && sextet == 63) *at++ = '\\';
        *at++ = alphabet[sextet];
    };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        put((n >> 18) & 63);
        put((n >> 12) & 63);
        put((n >> 6) & 63);
        put(n & 63);
    }
    std::size_t rest = bytes.size() - i;
    // One byte is 8 bits: two sextets, the second with four zero bits below it, then "==" to fill
    // the group. Example: 0xFF gives sextets 63 and 48, so escaped mode writes a backslash before
    // the first.
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        put((n >> 18) & 63);
        put((n >> 12) & 63);
        *at++ = '=';
        *at++ = '=';
    } else if (rest == 2) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        put((n >> 18) & 63);
        put((n >> 12) & 63);
        put((n >> 6) & 63);
        *at++ = '=';
    }
    assert(at == out.data() + out.size());
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    append(bytes, text, Slash::plain);
    return text;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    // Unpadded text is refused here; empty text passes and gives an empty vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padding = 0;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int value;
            // "=" counts only in the last group, in its third or fourth place, so "ab=c" fails as
            // data after padding.
            if (c == '=' && last && j >= 2) {
                ++padding;
                value = 0;
            } else {
                if (padding) return std::nullopt;  // data after padding
                value = reverse[static_cast<unsigned char>(c)];
                if (value < 0) return std::nullopt;
            }
            n = (n << 6) | static_cast<std::uint32_t>(value);
        }
        // Padding of 2 leaves one byte and padding of 1 leaves two, since those sextets carry no
        // full byte.
        bytes.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(n));
    }
    return bytes;
}

}  // namespace Base64
