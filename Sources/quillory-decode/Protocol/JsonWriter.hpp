// The compact JSON writer of the protocol: members in the order they are handed over, absent
// optionals left out, "/" escaped, numbers in their shortest round-trip form.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
public:
    // Starts a new document, keeping the buffer's capacity for the next one up to
    // retainedCapacity: a larger buffer (a big picture in Base64) is given back, so that one large
    // answer does not stay resident for the life of the service. A contact sheet at its usual size
    // (under a megabyte of text, in a buffer that may have doubled past that) keeps its buffer
    // rather than taking fresh pages from the system on every preview.
    static constexpr std::size_t retainedCapacity = 4 << 20;
    void reset();
    std::size_t capacity() const { return text_.capacity(); }
    const std::string& text() const { return text_; }
    // True once a value without a written form (a non-finite number) was handed over; the document
    // is then unusable.
    bool failed() const { return failed_; }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);

    void string(std::string_view value);
    void integer(std::int64_t value);
    void number(double value);
    // A number as the reader takes it back: an infinity (which the reader makes of a number beyond
    // the double range) as such a number, where number() would fail the document.
    void numberOrInfinity(double value);
    void boolean(bool value);
    void null();
    // Bytes as a Base64 string, encoded straight into the document ("/" escaped like every text).
    void base64(std::span<const std::uint8_t> bytes);
    // Ends the document with the line feed that closes a response line.
    void endLine();

    // A member with a value that has a writeJson overload.
    template <class T>
    void field(std::string_view name, const T& value);
    // A member that is left out entirely when the value is absent.
    template <class T>
    void field(std::string_view name, const std::optional<T>& value) {
        if (value) field(name, *value);
    }

private:
    void separate();

    std::string text_;
    std::vector<bool> first_;  // one entry per open container: nothing written in it yet
    bool afterKey_ = false;
    bool failed_ = false;
};

// Bytes that go out as a Base64 string, encoded straight into the response.
struct Base64Bytes {
    std::vector<std::uint8_t> bytes;
};

// Writes JSON's own types. Records add overloads of their own beside their declarations.
inline void writeJson(JsonWriter& writer, const std::string& value) { writer.string(value); }
inline void writeJson(JsonWriter& writer, std::string_view value) { writer.string(value); }
inline void writeJson(JsonWriter& writer, const char* value) { writer.string(value); }
inline void writeJson(JsonWriter& writer, std::int64_t value) { writer.integer(value); }
inline void writeJson(JsonWriter& writer, std::int32_t value) { writer.integer(value); }
inline void writeJson(JsonWriter& writer, double value) { writer.number(value); }
inline void writeJson(JsonWriter& writer, bool value) { writer.boolean(value); }
inline void writeJson(JsonWriter& writer, const Base64Bytes& value) { writer.base64(value.bytes); }

template <class T>
void writeJson(JsonWriter& writer, const std::optional<T>& value) {
    if (value)
        writeJson(writer, *value);
    else
        writer.null();
}

template <class T>
void writeJson(JsonWriter& writer, const std::vector<T>& values) {
    writer.beginArray();
    for (const auto& value : values) writeJson(writer, value);
    writer.endArray();
}

template <class T>
void writeJson(JsonWriter& writer, const std::map<std::string, T>& values) {
    writer.beginObject();
    for (const auto& [name, value] : values) {
        writer.key(name);
        writeJson(writer, value);
    }
    writer.endObject();
}

template <class T>
void JsonWriter::field(std::string_view name, const T& value) {
    key(name);
    writeJson(*this, value);
}
