// Small conversions of one sample that every pixel loop of the picture layer shares.
#pragma once
#include "Platform/Image/Picture.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace PlatformImage {

// A stored sample as a float: 0...1 for integers, the value itself for floats (non-finite as 0).
inline float sampleValue(const std::uint8_t* at, Sample sample) {
    switch (sample) {
    case Sample::uint8: return *at / 255.0f;
    case Sample::uint16: {
        std::uint16_t value;
        std::memcpy(&value, at, 2);
        return value / 65535.0f;
    }
    case Sample::float32: {
        float value;
        std::memcpy(&value, at, 4);
        return std::isfinite(value) ? value : 0.0f;
    }
    }
    return 0;
}

// The sRGB curve of a linear value, clipped to 0...1.
inline float srgbEncoded(float linear) {
    if (!(linear > 0)) return 0;
    if (linear >= 1) return 1;
    return linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1 / 2.4f) - 0.055f;
}

// A value in 0...1 as an 8-bit sample, rounded; out-of-range and NaN values clip.
inline std::uint8_t unitToByte(float value) {
    if (!(value > 0)) return 0;
    if (value >= 1) return 255;
    return static_cast<std::uint8_t>(std::lround(value * 255.0f));
}

}  // namespace PlatformImage
