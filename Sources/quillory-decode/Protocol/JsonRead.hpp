// Reading protocol records from a parsed JSON document: the shared rules every record follows.
// Private to the Protocol folder; nothing outside it sees the JSON library.
#pragma once
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Every request record and the records nested in them; defined beside each record's writers.
#define QUILLORY_REQUEST_RECORDS(X)                                                                        \
    X(RequestEnvelope) X(DecodeRequest) X(DecodeSource) X(ExifFill) X(CropRect) X(PosterView)             \
    X(FramePacking) X(VideoProjection) X(ThumbRef) X(ClassifyRequest) X(PrintRequest) X(AnalyzeRequest)   \
    X(SignatureRequest) X(ExportRequest) X(WatermarkOptions) X(PathRequest) X(ReleaseRequest)              \
    X(UbiquityRequest) X(SwapRequest) X(CanSwapRequest) X(WriteMetadataRequest) X(MetadataValue)          \
    X(CopyAttributesRequest) X(PanoramaRequest) X(PreviewRequest)

#define QUILLORY_DECLARE_RECORD(Record) struct Record;
QUILLORY_REQUEST_RECORDS(QUILLORY_DECLARE_RECORD)
#undef QUILLORY_DECLARE_RECORD

namespace JsonRead {

using Element = simdjson::dom::element;

#define QUILLORY_DECLARE_READ(Record) bool value(Element element, ::Record& out);
QUILLORY_REQUEST_RECORDS(QUILLORY_DECLARE_READ)
#undef QUILLORY_DECLARE_READ

// Each read takes one JSON value into a field of the matching type, or fails without a default.
inline bool value(Element element, std::string& out) {
    std::string_view text;
    if (element.get_string().get(text)) return false;
    out.assign(text);
    return true;
}

// Whole numbers only, within the signed 64-bit range. A whole value spelled with a fraction or
// an exponent (512.0, 5.12e2) is taken as the integer it is.
inline bool value(Element element, std::int64_t& out) {
    switch (element.type()) {
    case simdjson::dom::element_type::INT64:
        out = element.get_int64().value_unsafe();
        return true;
    case simdjson::dom::element_type::UINT64:
        return false;  // above the signed range
    case simdjson::dom::element_type::DOUBLE: {
        double number = element.get_double().value_unsafe();
        if (number != std::trunc(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0)
            return false;
        out = static_cast<std::int64_t>(number);
        return true;
    }
    default:
        return false;
    }
}

inline bool value(Element element, double& out) {
    switch (element.type()) {
    case simdjson::dom::element_type::INT64:
        out = static_cast<double>(element.get_int64().value_unsafe());
        return true;
    case simdjson::dom::element_type::UINT64:
        out = static_cast<double>(element.get_uint64().value_unsafe());
        return true;
    case simdjson::dom::element_type::DOUBLE:
        out = element.get_double().value_unsafe();
        return true;
    default:
        return false;
    }
}

// A single-precision number: the nearest float, failing beyond the largest finite one.
inline bool value(Element element, float& out) {
    double number;
    if (!value(element, number)) return false;
    if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
        // Values that round down to the largest float are still taken, as a correctly rounded
        // conversion would.
        float rounded = static_cast<float>(number);
        if (std::isinf(rounded)) return false;
        out = rounded;
        return true;
    }
    out = static_cast<float>(number);
    return true;
}

inline bool value(Element element, bool& out) {
    return !element.get_bool().get(out);
}

template <class T>
bool value(Element element, std::optional<T>& out) {
    if (element.is_null()) {
        out.reset();
        return true;
    }
    T inner{};
    if (!value(element, inner)) return false;
    out = std::move(inner);
    return true;
}

template <class T>
bool value(Element element, std::vector<T>& out) {
    simdjson::dom::array array;
    if (element.get_array().get(array)) return false;
    out.clear();
    out.reserve(array.size());
    for (Element item : array) {
        T inner{};
        if (!value(item, inner)) return false;
        out.push_back(std::move(inner));
    }
    return true;
}

template <class T>
bool value(Element element, std::map<std::string, T>& out) {
    simdjson::dom::object object;
    if (element.get_object().get(object)) return false;
    out.clear();
    for (auto member : object) {
        T inner{};
        if (!value(member.value, inner)) return false;
        // The first of two members with the same key counts, as it does for record fields.
        out.emplace(std::string(member.key), std::move(inner));
    }
    return true;
}

// The fields of one record, taken in declaration order from one JSON object. The first failure
// sticks; later calls do nothing.
class Fields {
public:
    explicit Fields(Element element) : ok_(!element.get_object().get(object_)) {}

    template <class T>
    Fields& required(const char* key, T& out) {
        if (!ok_) return *this;
        Element member;
        if (object_.at_key(key).get(member) || member.is_null() || !value(member, out)) ok_ = false;
        return *this;
    }

    // Missing and null both leave the field absent; any other value must read.
    template <class T>
    Fields& optional(const char* key, std::optional<T>& out) {
        if (!ok_) return *this;
        Element member;
        if (object_.at_key(key).get(member) || member.is_null()) {
            out.reset();
            return *this;
        }
        T inner{};
        if (!value(member, inner)) {
            ok_ = false;
            return *this;
        }
        out = std::move(inner);
        return *this;
    }

    // The member's raw value, or nothing when it is missing; for records with rules of their own.
    std::optional<Element> member(const char* key) const {
        Element found;
        if (!ok_ || object_.at_key(key).get(found)) return std::nullopt;
        return found;
    }

    bool ok() const { return ok_; }

private:
    simdjson::dom::object object_;
    bool ok_;
};

}  // namespace JsonRead
