// Comparing property values in tests.
#pragma once
#include "Support/PropertyValue.hpp"

#include <string>

namespace PropertyAssertions {

// Whether two plain values (texts, numbers, Booleans) are the same.
inline bool same(const PropertyValue& a, const PropertyValue& b) {
    if (a.value.index() != b.value.index()) return false;
    if (auto text = a.as<std::string>()) return *text == *b.as<std::string>();
    if (auto whole = a.as<std::int64_t>()) return *whole == *b.as<std::int64_t>();
    if (auto number = a.as<double>()) return *number == *b.as<double>();
    if (auto flag = a.as<bool>()) return *flag == *b.as<bool>();
    return false;
}

}  // namespace PropertyAssertions
