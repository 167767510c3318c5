#include "Protocol/JsonDecoder.hpp"

#include "Protocol/BatchRecords.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Protocol/FileRecords.hpp"
#include "Protocol/JsonRead.hpp"
#include "Protocol/MetadataRecords.hpp"
#include "Protocol/PanoramaRecords.hpp"

#include <string>
#include <type_traits>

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

bool JsonDecoder::parse(std::string_view line) {
    state_->recordsUnreadable = false;
    state_->parsed = !state_->parser.parse(line.data(), line.size(), true).get(state_->root);
    if (state_->parsed) return true;

    // A host's text can carry half of a surrogate pair, which is no text. The request still has
    // its answer when its envelope reads the same whatever stands in for the halves: two stand-ins
    // that differ tell an envelope that holds one from one that does not.
    auto envelopeWith = [&](const char* unit) -> std::optional<RequestEnvelope> {
        auto repaired = withLoneSurrogates(line, unit);
        if (!repaired) return std::nullopt;
        simdjson::dom::element root;
        if (state_->parser.parse(repaired->data(), repaired->size(), true).get(root)) return std::nullopt;
        RequestEnvelope envelope{};
        if (!JsonRead::value(root, envelope)) return std::nullopt;
        return envelope;
    };
    auto first = envelopeWith("FFFE");
    if (!first) return false;
    auto second = envelopeWith("FFFD");
    if (!second || first->id != second->id || first->op != second->op) return false;
    const std::string repaired = *withLoneSurrogates(line, "FFFD");
    state_->parsed = !state_->parser.parse(repaired.data(), repaired.size(), true).get(state_->root);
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
