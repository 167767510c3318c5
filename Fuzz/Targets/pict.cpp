// PICT pictures as the service decodes a file's bytes: with or without the 512-byte file header,
// parsed, drawn at a small size (a preview is drawn at the size that is asked for, not at the
// frame's), and handed to the picture layer when they are no picture at all.
#include "CatalogPreview/PICTDecoder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr int maxPixel = 192;
    auto decoded = PICTDecoder::decodeFile(std::vector<std::uint8_t>(data, data + size), maxPixel, PICTDecoder::Enlarge::never,
                                           std::nullopt, std::uint64_t{maxPixel} * maxPixel);
    if (!decoded) {
        (void)decoded.error().description();
        return 0;
    }
    // What the host relies on: a picture no larger than it asked for.
    const auto& picture = decoded->picture;
    if (picture.width() < 1 || picture.height() < 1 || std::max(picture.width(), picture.height()) > maxPixel) std::abort();
    return 0;
}
