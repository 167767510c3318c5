// Catalog thumbnails decoded for drawing, no larger than the cell they are drawn in: the size a
// file declares is never what decides how much is decoded. Private to the contact sheet.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ThumbnailDecoding {

// Premultiplied 8-bit RGBA rows, top row first, tightly packed.
struct DecodedThumbnail {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// The first picture of the bytes, fitted within side x side pixels (never enlarged); nothing when
// the bytes do not decode. A JPEG comes instead at the smallest of libjpeg's fast scales (1/1,
// 1/2, 1/4, 1/8) whose long side still reaches `side` or its stored size: under twice the side,
// or an eighth of a large stored size (at most 512 pixels); it is drawn scaled down to its cell.
std::optional<DecodedThumbnail> decode(std::span<const std::uint8_t> bytes, int side);

// The same picture when the bytes take one of this component's own decoders (WebP, JPEG), which
// keep no state between calls and may run on any thread at once; nothing when they decline, and
// decode() then takes the general picture road, which stays on the calling thread.
std::optional<DecodedThumbnail> decodeOwn(std::span<const std::uint8_t> bytes, int side);

}  // namespace ThumbnailDecoding
