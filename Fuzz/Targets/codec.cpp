// One legacy image codec of QuickTime pictures, found in the codec table by its type code
// (QUILLORY_FUZZ_CODEC). The input: width and height (16 bits each, big-endian), depth (16 bits),
// then the image data.
#include "CatalogPreview/QuickDraw/QuickTimeCodecs.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QuickTimeCodec* codec = [] {
        const QuickTimeCodec* found = findQuickTimeCodec(QUILLORY_FUZZ_CODEC);
        if (!found || !found->decode) std::abort();
        return found;
    }();
    if (size < 6) return 0;
    auto word = [&](std::size_t at) { return static_cast<std::int16_t>(data[at] << 8 | data[at + 1]); };
    CodecInput input{{FixedPoint::whole(word(0)), FixedPoint::whole(word(2))}, word(4), nullptr,
                     std::span<const std::uint8_t>(data + 6, size - 6)};
    auto image = codec->decode(input);
    if (image) {
        // What the picture's drawing relies on: rows of rowBytes, as many as the height.
        const auto& meta = image->meta;
        const std::int64_t height = meta.dimensions.dv.rounded();
        if (meta.rowBytes < 0 || height < 0 ||
            image->pixels.size() < static_cast<std::size_t>(meta.rowBytes) * static_cast<std::size_t>(height))
            std::abort();
    }
    return 0;
}
