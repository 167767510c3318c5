// HEIF boxes: the structure of a whole file, and a meta box's payload on its own.
#include "Platform/Image/HeifBoxes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (auto structure = PlatformImage::HeifBoxes::read(bytes)) {
        (void)structure->primaryPosition();
        for (auto item : structure->topLevel) (void)structure->colour(item);
    }
    (void)PlatformImage::HeifBoxes::parseMeta(bytes);
    return 0;
}
