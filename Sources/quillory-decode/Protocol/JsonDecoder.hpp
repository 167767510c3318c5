// The strict JSON reader of the protocol: plain JSON, one whole document per line, UTF-8 checked.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

class JsonDecoder {
public:
    JsonDecoder();
    ~JsonDecoder();
    JsonDecoder(const JsonDecoder&) = delete;
    JsonDecoder& operator=(const JsonDecoder&) = delete;

    // Parses one line as a whole JSON document (white space around it allowed). False when it is
    // not one; the last document is forgotten either way. A document that is whole but for strings
    // that are not text (a lone surrogate escape) still parses when its envelope reads without
    // them: the request is then answered, and its record reads as nothing. Numbers read as a
    // JavaScript host reads them: one beyond 64-bit integers is the nearest double, one beyond the
    // double range an infinity, which the field rules then take or refuse like any other number.
    bool parse(std::string_view line);

    // Reads the last parsed document as a request record by the protocol's rules; nothing when any
    // field fails, and nothing but the envelope from a document holding a string that is not
    // text. Defined for every request record.
    template <class Record>
    std::optional<Record> read() const;

    // Lets go of what a long document made the reader keep (its copy of the line and the strings
    // read from it, as long as the line), once its record is read: a request that carries a text
    // of megabytes does not keep them beside its work, nor does the service after it. The last
    // document reads as nothing after.
    void letGoOfLongDocument() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
