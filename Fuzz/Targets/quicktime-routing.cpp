// The QuickTime opcode of pictures: the image description, its atoms, and the routing of its data
// to the codec its type code names (or the patches of formats handed on).
#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"
#include "CatalogPreview/QuickDraw/QuickTime.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The opcode's length word, then its bytes.
    std::vector<std::uint8_t> bytes{std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size)};
    bytes.insert(bytes.end(), data, data + size);
    auto reader = QuickDraw::QuickDrawDataReader::make(std::move(bytes), 0);
    if (!reader) return 0;
    QuickDraw::QuickTimeOpcode opcode;
    if (opcode.load(*reader)) (void)opcode.description();
    return 0;
}
