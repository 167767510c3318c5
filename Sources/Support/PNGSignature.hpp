// The eight bytes every PNG file starts with, spelled once for the readers and the writer.
#pragma once
#include <array>
#include <cstdint>

inline constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
