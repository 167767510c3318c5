/*
 * Builds JSON text into one growing string. Each open object or array pushes a "first" flag, and
 * separate() uses the top flag to decide on a comma. It uses `afterKey_` so that a value after a
 * key gets none. Strings are escaped, with broken UTF-8 replaced by U+FFFD. Writing a non-finite
 * number sets `failed_` and writes null. reset() readies the writer for the next document.
 */
#include "Protocol/JsonWriter.hpp"

#include "Support/Base64.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>

namespace {

// Length of the well-formed UTF-8 sequence at the start of bytes, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    auto continuation = [&](std::size_t i) { return i < bytes.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // Starting at 0xC2 rejects C0 and C1, which could only spell overlong forms of ASCII; a stray
    // continuation byte as lead falls through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        // E0 followed by a byte below A0 would encode a code point under U+0800, which two bytes
        // already cover.
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
        // ED A0..BF would encode U+D800..U+DFFF, the surrogate range, which UTF-8 never carries.
        if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        // F4 90 and above lies past U+10FFFF; leads F5..FF reach the final return 0.
        if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

constexpr std::array<bool, 256> makePlainCharacters() {
    std::array<bool, 256> plain{};
    // Only 0x20..0x7E are plain, minus quote, backslash and slash, so '/' is written as "\/" and
    // every byte from 0x80 goes through the UTF-8 check below.
    for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && c != '/';
    return plain;
}
constexpr auto plainCharacters = makePlainCharacters();

}  // namespace

void JsonWriter::reset() {
    // clear() alone keeps the capacity, so a buffer past retainedCapacity is swapped with an empty
    // string to free it.
    if (text_.capacity() > retainedCapacity) std::string().swap(text_);
    text_.clear();
    first_.clear();
    afterKey_ = false;
    failed_ = false;
}

void JsonWriter::separate() {
    // A key's own string() call already consumed the comma decision, so the value after it only
    // clears the flag. For {"a":1,"b":2}, key "a" gets no comma, 1 follows the key, and key "b"
    // gets a comma.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // With no container open, as for a bare top-level value, no comma is ever written.
    if (!first_.empty()) {
        if (!first_.back()) text_ += ',';
        first_.back() = false;
    }
}

void JsonWriter::beginObject() {
    separate();
    text_ += '{';
    first_.push_back(true);
}

void JsonWriter::endObject() {
    // The check runs only in builds with asserts; otherwise an unbalanced end pops an empty stack.
    assert(!first_.empty() && !afterKey_);
    first_.pop_back();
    text_ += '}';
}

void JsonWriter::beginArray() {
    separate();
    text_ += '[';
    first_.push_back(true);
}

void JsonWriter::endArray() {
    assert(!first_.empty() && !afterKey_);
    first_.pop_back();
    text_ += ']';
}

void JsonWriter::key(std::string_view name) {
    string(name);
    text_ += ':';
    afterKey_ = true;
}

void JsonWriter::string(std::string_view value) {
    separate();
    text_ += '"';
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < value.size();) {
        // Printable ASCII that needs no escape goes over in runs.
        std::size_t run = i;
        while (run < value.size() && plainCharacters[static_cast<unsigned char>(value[run])]) ++run;
        if (run > i) {
            text_.append(value.data() + i, run - i);
            i = run;
            if (i == value.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(value[i]);
        switch (c) {
        case '"': text_ += "\\\""; ++i; continue;
        case '\\': text_ += "\\\\"; ++i; continue;
        case '/': text_ += "\\/"; ++i; continue;
        case '\b': text_ += "\\b"; ++i; continue;
        case '\f': text_ += "\\f"; ++i; continue;
        case '\n': text_ += "\\n"; ++i; continue;
        case '\r': text_ += "\\r"; ++i; continue;
        case '\t': text_ += "\\t"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            text_ += "\\u00";
            text_ += hex[c >> 4];
            text_ += hex[c & 15];
            ++i;
            continue;
        }
        // Texts from files are not always UTF-8; a broken sequence becomes U+FFFD so the line
        // stays valid for the host.
        std::size_t length = utf8SequenceLength(value.substr(i));
        if (length == 0) {
            // Each bad byte yields one U+FFFD and advances by one byte, so the byte after it is
            // judged afresh as a possible lead.
            text_ += "\xEF\xBF\xBD";
            ++i;
        } else {
            text_.append(value.substr(i, length));
            i += length;
        }
    }
    text_ += '"';
}

void JsonWriter::integer(std::int64_t value) {
    separate();
    char buffer[24];
    // 24 bytes hold the longest int64 text, "-9223372036854775808", at 20 characters.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text_.append(buffer, result.ptr);
}

void JsonWriter::number(double value) {
    separate();
    // NaN and infinities have no JSON form; null keeps the line well formed, and `failed_` tells
    // the caller until reset() clears it.
    if (!std::isfinite(value)) {
        failed_ = true;
        text_ += "null";
        return;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text_.append(buffer, result.ptr);
}

void JsonWriter::numberOrInfinity(double value) {
    if (!std::isinf(value)) return number(value);
    separate();
    // 1e999 is beyond the double range, so a JavaScript JSON reader takes it as Infinity, keeping
    // the sign.
    text_ += value > 0 ? "1e999" : "-1e999";
}

void JsonWriter::boolean(bool value) {
    separate();
    text_ += value ? "true" : "false";
}

void JsonWriter::null() {
    separate();
    text_ += "null";
}

void JsonWriter::base64(std::span<const std::uint8_t> bytes) {
    separate();
    text_ += '"';
    Base64::append(bytes, text_, Base64::Slash::escaped);
    text_ += '"';
}

// No separate() call here: the newline ends the document's line and is not a value.
void JsonWriter::endLine() { text_ += '\n'; }
