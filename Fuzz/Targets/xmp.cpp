// XMP sidecars: the packet parser, and the sidecar fields read from it.
#include "Metadata/Sidecar.hpp"
#include "Platform/Metadata/XMPMetadata.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    (void)XMPMetadata::parse(bytes);
    if (auto parsed = Sidecar::parse(bytes)) (void)Sidecar::merge(parsed->fields, {}, Sidecar::Orientation::write);
    return 0;
}
