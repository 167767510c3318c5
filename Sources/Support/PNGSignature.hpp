// The eight bytes every PNG file starts with, spelled once for the readers and the writer.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

inline constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

constexpr bool startsWithPNGSignature(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= pngSignature.size() && std::equal(pngSignature.begin(), pngSignature.end(), bytes.begin());
}
