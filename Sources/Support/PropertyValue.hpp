// One value of a picture's or movie's property map, of any kind the map can hold.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

struct PropertyValue;

// Property maps are keyed by text; nested groups such as "{Exif}" are maps themselves.
using PropertyMap = std::map<std::string, PropertyValue>;
using PropertyArray = std::vector<PropertyValue>;

struct PropertyValue {
    // A moment, as seconds since 1 January 1970 UTC.
    struct Date {
        double secondsSince1970 = 0;
    };
    struct Bytes {
        std::vector<std::uint8_t> data;
    };
    // A value of a kind that has no written form (a colour, a map with keys that are not texts).
    struct Other {};

    std::variant<Other, bool, std::int64_t, double, std::string, Date, Bytes, PropertyArray, PropertyMap> value;

    PropertyValue() = default;
    PropertyValue(bool v) : value(v) {}
    PropertyValue(int v) : value(std::int64_t{v}) {}
    PropertyValue(std::int64_t v) : value(v) {}
    PropertyValue(double v) : value(v) {}
    PropertyValue(const char* v) : value(std::string(v)) {}
    PropertyValue(std::string v) : value(std::move(v)) {}
    PropertyValue(Date v) : value(v) {}
    PropertyValue(Bytes v) : value(std::move(v)) {}
    PropertyValue(Other v) : value(v) {}
    PropertyValue(PropertyArray v) : value(std::move(v)) {}
    PropertyValue(PropertyMap v) : value(std::move(v)) {}

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* as() {
        return std::get_if<T>(&value);
    }
    // The value as a number when it holds one (an integer or a floating-point number, not a boolean).
    bool number(double& out) const {
        if (auto i = as<std::int64_t>()) return out = static_cast<double>(*i), true;
        if (auto d = as<double>()) return out = *d, true;
        return false;
    }
};
