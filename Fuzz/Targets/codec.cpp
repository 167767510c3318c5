// One legacy image codec of QuickTime pictures, found in the codec table by its type code
// (QUILLORY_FUZZ_CODEC). The input: width and height (16 bits each, big-endian), depth (16 bits),
// then the image data. Codecs whose pixels are indexes get a colour table of 256 entries.
#include "CatalogPreview/QuickDraw/Bits.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawColor.hpp"
#include "CatalogPreview/QuickDraw/QuickTimeCodecs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace QuickDraw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QuickTimeCodec* codec = [] {
        const QuickTimeCodec* found = findQuickTimeCodec(QUILLORY_FUZZ_CODEC);
        if (!found || !(found->decode || found->decodePlanar)) std::abort();
        return found;
    }();
    static const std::shared_ptr<const QDColorTable> colours = [] {
        std::vector<std::uint8_t> rgb;
        for (int i = 0; i < 256; ++i) rgb.insert(rgb.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7)});
        return clutFromRgb(rgb);
    }();
    if (size < 6) return 0;
    auto word = [&](std::size_t at) { return static_cast<std::int16_t>(data[at] << 8 | data[at + 1]); };
    CodecInput input{{FixedPoint::whole(word(0)), FixedPoint::whole(word(2))}, word(4),
                     codec->colourTable == ColourTable::required ? colours : nullptr,
                     std::span<const std::uint8_t>(data + 6, size - 6)};
    if (codec->decodePlanar) {
        auto picture = codec->decodePlanar(input);
        // What drawing relies on: planes that hold what the size asks of them.
        if (picture && !picture->hasWholePlanes()) std::abort();
        return 0;
    }
    auto image = codec->decode(input);
    if (image) {
        // What the picture's drawing relies on: rows of rowBytes, as many as the height.
        const auto& meta = image->meta;
        const std::int64_t height = meta.dimensions.dv.rounded();
        if (meta.rowBytes > 0 && height > 0 &&
            image->pixels.size() < static_cast<std::size_t>(meta.rowBytes) * static_cast<std::size_t>(height))
            std::abort();
    }
    return 0;
}
