#include "Protocol/JsonDecoder.hpp"

#include "Protocol/BatchRecords.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Protocol/FileRecords.hpp"
#include "Protocol/JsonRead.hpp"
#include "Protocol/MetadataRecords.hpp"
#include "Protocol/PanoramaRecords.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The value of a "\uXXXX" escape at `at` (the backslash), or -1 when there is none.
int escapedUnit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    for (std::size_t i = at + 2; i < at + 6; ++i)
        if (!isHex(text[i])) return -1;
    return std::stoi(std::string(text.substr(at + 2, 4)), nullptr, 16);
}

// The line with every lone surrogate escape inside a string replaced by the escape of `unit` (the
// same six bytes long); nothing when the line has none.
std::optional<std::string> withLoneSurrogates(std::string_view line, const char* unit) {
    std::string repaired(line);
    bool replaced = false;
    bool inString = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        char c = line[at];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
        } else if (c == '\\') {
            int value = escapedUnit(line, at);
            if (value < 0) {
                ++at;  // any other escape is two bytes; the parser judges it
                continue;
            }
            if (value >= 0xD800 && value <= 0xDBFF) {
                int next = escapedUnit(line, at + 6);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    at += 11;
                    continue;
                }
            }
            if (value >= 0xD800 && value <= 0xDFFF) {
                repaired.replace(at + 2, 4, unit);
                replaced = true;
            }
            at += 5;
        }
    }
    if (!replaced) return std::nullopt;
    return repaired;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberCharacter(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether a token is one JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view token) {
    std::size_t at = 0;
    auto digits = [&] {
        const std::size_t start = at;
        while (at < token.size() && isDigit(token[at])) ++at;
        return at - start;
    };
    if (at < token.size() && token[at] == '-') ++at;
    if (at < token.size() && token[at] == '0') ++at;
    else if (digits() == 0) return false;
    if (at < token.size() && token[at] == '.') {
        ++at;
        if (digits() == 0) return false;
    }
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
        if (digits() == 0) return false;
    }
    return at == token.size();
}

// The power of ten of a JSON number's first significant digit (2 for 123.4, -3 for 0.001), the
// exponent held within 2^40 so that nothing overflows; only its sign is asked, of a number too
// large or too small for a double, which is never zero.
long decimalMagnitude(std::string_view token) {
    std::size_t at = token.front() == '-' ? 1 : 0;
    long integerDigits = 0, index = 0, firstSignificant = -1;
    bool inFraction = false;
    for (; at < token.size() && (isDigit(token[at]) || token[at] == '.'); ++at) {
        if (token[at] == '.') {
            inFraction = true;
            continue;
        }
        if (!inFraction) ++integerDigits;
        if (firstSignificant < 0 && token[at] != '0') firstSignificant = index;
        ++index;
    }
    long exponent = 0;
    bool negative = false;
    if (at < token.size()) {  // the exponent's letter
        ++at;
        negative = token[at] == '-';
        if (token[at] == '+' || token[at] == '-') ++at;
        for (; at < token.size(); ++at) exponent = std::min(exponent * 10 + (token[at] - '0'), long{1} << 40);
    }
    return integerDigits - 1 - firstSignificant + (negative ? -exponent : exponent);
}

// The number a JavaScript host reads from a JSON number: the nearest double, an infinity beyond
// the largest one, zero below the smallest.
double hostNumber(std::string_view token) {
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error == std::errc() && end == token.data() + token.size()) return value;
    const bool negative = token.front() == '-';
    const double magnitude = decimalMagnitude(token) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// A number of the line that the parser refuses but a JavaScript host reads (an integer beyond 64
// bits, a number beyond the double range), by its place among the line's numbers.
struct WideNumber {
    std::size_t ordinal = 0;
    double value = 0;
};

struct WithWideNumbers {
    std::string text;  // the line, each wide number written as 0.0
    std::vector<WideNumber> numbers;
};

// The line with every number outside strings that the parser refuses on its own written as 0.0,
// and what each stood for; nothing when the line has none. A token that is no JSON number is left
// as it stands, for the parser to refuse.
std::optional<WithWideNumbers> withWideNumbers(std::string_view line, simdjson::dom::parser& parser) {
    WithWideNumbers result;
    result.text.reserve(line.size());
    bool inString = false;
    std::size_t ordinal = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        if (inString) {
            result.text += c;
            if (c == '\\' && at + 1 < line.size()) result.text += line[++at];
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        if (c != '-' && !isDigit(c)) {
            result.text += c;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && isNumberCharacter(line[end])) ++end;
        const std::string_view token = line.substr(at, end - at);
        simdjson::dom::element alone;
        if (isJsonNumber(token) && parser.parse(token.data(), token.size(), true).get(alone)) {
            result.numbers.push_back({ordinal, hostNumber(token)});
            result.text += "0.0";
        } else {
            result.text += token;
        }
        ++ordinal;
        at = end - 1;
    }
    if (result.numbers.empty()) return std::nullopt;
    return result;
}

// Puts the wide numbers' values in place of their stand-ins in the document just parsed. The
// document's numbers are in the order of the line; false when a stand-in is not where it is
// looked for.
bool restoreWideNumbers(simdjson::dom::document& document, const std::vector<WideNumber>& numbers) {
    using simdjson::internal::tape_type;
    std::uint64_t* tape = document.tape.get();
    const std::uint64_t end = tape[0] & simdjson::internal::JSON_VALUE_MASK;
    auto next = numbers.begin();
    std::size_t ordinal = 0;
    for (std::uint64_t at = 1; at < end && next != numbers.end(); ++at) {
        const auto type = static_cast<tape_type>(tape[at] >> 56);
        if (type != tape_type::INT64 && type != tape_type::UINT64 && type != tape_type::DOUBLE) continue;
        if (ordinal++ == next->ordinal) {
            double standIn;
            std::memcpy(&standIn, &tape[at + 1], sizeof standIn);
            if (type != tape_type::DOUBLE || standIn != 0.0) return false;
            std::memcpy(&tape[at + 1], &next->value, sizeof next->value);
            ++next;
        }
        ++at;  // a number's value takes the next word
    }
    return next == numbers.end();
}

// Parses one whole document into `root`. JSON allows numbers of any size, which a JavaScript host
// reads as doubles (an infinity beyond their range); the parser refuses those beyond 64 bits, so
// a line holding one is parsed again with stand-ins that are then given the host's values.
bool parseDocument(simdjson::dom::parser& parser, std::string_view text, simdjson::dom::element& root) {
    const auto error = parser.parse(text.data(), text.size(), true).get(root);
    if (!error) return true;
    if (error != simdjson::NUMBER_ERROR) return false;
    auto wide = withWideNumbers(text, parser);
    if (!wide || parser.parse(wide->text.data(), wide->text.size(), true).get(root)) return false;
    return restoreWideNumbers(parser.doc, wide->numbers);
}

}  // namespace

struct JsonDecoder::State {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    bool parsed = false;
    // The document held a string that is not text: its envelope reads, no record does.
    bool recordsUnreadable = false;
};

JsonDecoder::JsonDecoder() : state_(std::make_unique<State>()) {}
JsonDecoder::~JsonDecoder() = default;

void JsonDecoder::letGoOfLongDocument() const {
    // A line of a mebibyte and more; the reader grows its room again for the next one that needs it.
    constexpr std::size_t longDocument = std::size_t{1} << 20;
    if (state_->parser.capacity() < longDocument) return;
    state_->parser = simdjson::dom::parser{};
    state_->root = simdjson::dom::element{};
    state_->parsed = false;
}

bool JsonDecoder::parse(std::string_view line) {
    state_->recordsUnreadable = false;
    state_->parsed = parseDocument(state_->parser, line, state_->root);
    if (state_->parsed) return true;

    // A host's text can carry half of a surrogate pair, which is no text. The request still has
    // its answer when its envelope reads the same whatever stands in for the halves: two stand-ins
    // that differ tell an envelope that holds one from one that does not.
    auto envelopeWith = [&](const char* unit) -> std::optional<RequestEnvelope> {
        auto repaired = withLoneSurrogates(line, unit);
        if (!repaired) return std::nullopt;
        simdjson::dom::element root;
        if (!parseDocument(state_->parser, *repaired, root)) return std::nullopt;
        RequestEnvelope envelope{};
        if (!JsonRead::value(root, envelope)) return std::nullopt;
        return envelope;
    };
    auto first = envelopeWith("FFFE");
    if (!first) return false;
    auto second = envelopeWith("FFFD");
    if (!second || first->id != second->id || first->op != second->op) return false;
    const std::string repaired = *withLoneSurrogates(line, "FFFD");
    state_->parsed = parseDocument(state_->parser, repaired, state_->root);
    state_->recordsUnreadable = state_->parsed;
    return state_->parsed;
}

template <class Record>
std::optional<Record> JsonDecoder::read() const {
    if (!state_->parsed) return std::nullopt;
    if (state_->recordsUnreadable && !std::is_same_v<Record, RequestEnvelope>) return std::nullopt;
    Record record{};
    if (!JsonRead::value(state_->root, record)) return std::nullopt;
    return record;
}

#define QUILLORY_INSTANTIATE_READ(Record) template std::optional<Record> JsonDecoder::read<Record>() const;
QUILLORY_REQUEST_RECORDS(QUILLORY_INSTANTIATE_READ)
#undef QUILLORY_INSTANTIATE_READ
