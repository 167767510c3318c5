#include "Protocol/JsonDecoder.hpp"

#include "Protocol/BatchRecords.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Protocol/FileRecords.hpp"
#include "Protocol/JsonRead.hpp"
#include "Protocol/MetadataRecords.hpp"
#include "Protocol/PanoramaRecords.hpp"

struct JsonDecoder::State {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    bool parsed = false;
};

JsonDecoder::JsonDecoder() : state_(std::make_unique<State>()) {}
JsonDecoder::~JsonDecoder() = default;

bool JsonDecoder::parse(std::string_view line) {
    state_->parsed = !state_->parser.parse(line.data(), line.size(), true).get(state_->root);
    return state_->parsed;
}

template <class Record>
std::optional<Record> JsonDecoder::read() const {
    if (!state_->parsed) return std::nullopt;
    Record record{};
    if (!JsonRead::value(state_->root, record)) return std::nullopt;
    return record;
}

#define QUILLORY_INSTANTIATE_READ(Record) template std::optional<Record> JsonDecoder::read<Record>() const;
QUILLORY_REQUEST_RECORDS(QUILLORY_INSTANTIATE_READ)
#undef QUILLORY_INSTANTIATE_READ
