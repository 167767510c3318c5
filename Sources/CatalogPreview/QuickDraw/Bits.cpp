#include "CatalogPreview/QuickDraw/Bits.hpp"

#include <cassert>

std::vector<std::uint8_t> makeAlphaOpaque(std::vector<std::uint8_t> argb) {
    for (std::size_t at = 0; at < argb.size(); at += 4) argb[at] = 255;
    return argb;
}

std::vector<std::uint8_t> interleave(const std::vector<std::uint8_t>& planar, std::size_t components) {
    assert(components > 0 && "interleave of zero planes");
    std::size_t planeLength = planar.size() / components;
    std::vector<std::uint8_t> out(planeLength * components);
    for (std::size_t plane = 0; plane < components; ++plane) {
        const std::uint8_t* source = planar.data() + plane * planeLength;
        for (std::size_t i = 0; i < planeLength; ++i) out[i * components + plane] = source[i];
    }
    return out;
}
