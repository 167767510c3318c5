// The legacy catalog reader: the chunk container, its index, and each picture's thumbnail.
#include "CatalogPreview/IviewCatalog.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    (void)IviewCatalog::read(bytes, "Fuzz");
    (void)IviewCatalog::jpegInPict(bytes);
    return 0;
}
