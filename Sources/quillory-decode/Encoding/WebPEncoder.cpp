#include "Encoding/WebPEncoder.hpp"

#include "Platform/Image/PictureConversion.hpp"

#include <webp/encode.h>

namespace WebPEncoder {
namespace {

Result<std::vector<std::uint8_t>, DecodeError> run(const PlatformImage::Picture& picture, bool lossless, float quality) {
    const int width = picture.width(), height = picture.height();
    if (width < 1 || height < 1) return fail(DecodeError::invalidDimensions);
    const std::vector<std::uint8_t> pixels = PlatformImage::rgba8(picture, PlatformImage::Alpha::straight);
    std::uint8_t* output = nullptr;
    const size_t size = lossless ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &output)
                                 : WebPEncodeRGBA(pixels.data(), width, height, width * 4, quality, &output);
    if (size < 1 || !output) {
        if (output) WebPFree(output);
        return fail(DecodeError::encodeFailed);
    }
    std::vector<std::uint8_t> bytes(output, output + size);
    WebPFree(output);
    return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>, DecodeError> encode(const PlatformImage::Picture& picture, float quality) {
    return run(picture, false, quality);
}

Result<std::vector<std::uint8_t>, DecodeError> encodeLossless(const PlatformImage::Picture& picture) {
    return run(picture, true, 100);
}

}  // namespace WebPEncoder
