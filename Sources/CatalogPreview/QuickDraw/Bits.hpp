// Small pixel helpers shared by the picture's own pixmaps and the legacy codecs.
#pragma once
#include <cstdint>
#include <vector>

// A 16-bit pixel: alpha bit, then five bits each of red, green and blue.
struct ARGB555 {
    std::uint16_t rawValue = 0;
    friend constexpr bool operator==(ARGB555, ARGB555) = default;
};

// Sets the alpha byte of every 4-byte ARGB pixel (offsets 0, 4, 8 …) to 255; nothing else changes.
std::vector<std::uint8_t> makeAlphaOpaque(std::vector<std::uint8_t> argb);

// Equal planes one after another to interleaved samples: the first byte of each plane in plane
// order, then the second, and so on; a remainder that does not fill every plane is dropped.
std::vector<std::uint8_t> interleave(const std::vector<std::uint8_t>& planar, std::size_t components);
