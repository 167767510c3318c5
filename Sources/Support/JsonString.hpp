// A text written as a JSON string, escaped as the protocol writes its texts, for the small
// programs that write a line of JSON without the protocol's writer.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace JsonString {

enum class Slash { escaped, kept };

// The length of the well-formed UTF-8 sequence at the start of the text, or 0 when it is not one.
inline std::size_t sequenceLength(std::string_view text) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || length > text.size()) return 0;
    for (std::size_t at = 1; at < length; ++at)
        if ((byte(at) & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;
    if (lead == 0xED && byte(1) > 0x9F) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;
    return length;
}

// Quotes and backslashes escaped, control characters as \b \f \n \r \t or \u00XX, "/" as the
// caller asks, other characters as they are; a byte that is not UTF-8 becomes U+FFFD, so the
// line stays valid JSON.
inline std::string quoted(std::string_view text, Slash slash) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        const char* escape = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : c == '\n' ? "\\n"
                           : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '/' && slash == Slash::escaped ? "\\/" : nullptr;
        if (escape) {
            out += escape;
            ++i;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else if (std::size_t length = sequenceLength(text.substr(i)); length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    out += '"';
    return out;
}

}  // namespace JsonString
