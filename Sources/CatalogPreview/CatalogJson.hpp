// The few readings of JSON values the catalog formats need. Private to the readers.
#pragma once
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace CatalogJson {

// A JSON number with a whole value (12 and 12.0 alike); nothing for 12.5, texts and the rest.
inline std::optional<std::int64_t> wholeNumber(simdjson::dom::element value) {
    switch (value.type()) {
        case simdjson::dom::element_type::INT64:
            return std::int64_t(value.get_int64().value_unsafe());
        case simdjson::dom::element_type::UINT64: {
            std::uint64_t number = value.get_uint64().value_unsafe();
            if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        case simdjson::dom::element_type::DOUBLE: {
            double number = value.get_double().value_unsafe();
            if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2e18 || number > 9.2e18) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        case simdjson::dom::element_type::ARRAY:
        case simdjson::dom::element_type::OBJECT:
        case simdjson::dom::element_type::STRING:
        case simdjson::dom::element_type::BOOL:
        case simdjson::dom::element_type::NULL_VALUE:
            return std::nullopt;
    }
    return std::nullopt;
}

// The member `key` of an object when it is a text.
inline std::optional<std::string_view> text(simdjson::dom::object object, std::string_view key) {
    std::string_view value;
    if (object[key].get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

}  // namespace CatalogJson
