// Catalog thumbnails decoded for the contact sheet: the component's own WebP and JPEG decoders,
// then the general picture road for the rest. The first byte picks the cell's side (1 + 2 x byte).
#include "CatalogPreview/ThumbnailDecoding.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

// What drawing relies on: premultiplied RGBA rows of the size given, never larger than asked (a
// JPEG may come at up to twice the side, or an eighth of its stored size).
void check(const std::optional<ThumbnailDecoding::DecodedThumbnail>& thumbnail, int most) {
    if (!thumbnail) return;
    if (thumbnail->width < 1 || thumbnail->height < 1 || std::max(thumbnail->width, thumbnail->height) > most)
        std::abort();
    if (thumbnail->pixels.size() != static_cast<std::size_t>(thumbnail->width) * static_cast<std::size_t>(thumbnail->height) * 4)
        std::abort();
    for (std::size_t at = 0; at < thumbnail->pixels.size(); at += 4)
        for (int c = 0; c < 3; ++c)
            if (thumbnail->pixels[at + c] > thumbnail->pixels[at + 3]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int side = 1 + 2 * data[0];
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const int jpegMost = std::max(2 * side, 512);
    const auto own = ThumbnailDecoding::decodeOwn(bytes, side);
    check(own, jpegMost);
    // The general road fits its picture within the side.
    check(ThumbnailDecoding::decode(bytes, side), own ? jpegMost : side);
    return 0;
}
