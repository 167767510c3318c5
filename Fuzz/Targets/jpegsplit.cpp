// JPEG thumbnails decoded with the scan split across threads: for any bytes, the answer (pixels,
// size, truncation) is exactly the one-pass decode's. The first byte picks the size asked, and
// with it libjpeg's scale.
#include "Platform/Image/JpegThumbnail.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace PlatformImage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int target = 1 + data[0] * 2;
    const std::uint8_t* bytes = data + 1;
    const std::size_t length = size - 1;
    const JpegThumbnail::ReadAt read(std::span<const std::uint8_t>(bytes, length));
    std::vector<std::uint8_t> onePassPixels, splitPixels;
    const auto onePass = JpegThumbnail::decode(read, length, target, onePassPixels, JpegThumbnail::Road::onePass);
    const auto split = JpegThumbnail::decode(read, length, target, splitPixels, JpegThumbnail::Road::split);
    if (onePass.has_value() != split.has_value()) std::abort();
    if (!onePass) return 0;
    if (onePass->width != split->width || onePass->height != split->height ||
        onePass->truncated != split->truncated || onePass->icc != split->icc ||
        onePass->format.channels() != split->format.channels())
        std::abort();
    const std::size_t bytesOfPixels =
        static_cast<std::size_t>(onePass->width) * onePass->height * onePass->format.channels();
    if (std::memcmp(onePassPixels.data(), splitPixels.data(), bytesOfPixels) != 0) std::abort();
    return 0;
}
