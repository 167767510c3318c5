#include "Encoding/WebPEncoder.hpp"

#include "Platform/Image/PictureConversion.hpp"

#include <webp/encode.h>

namespace WebPEncoder {
namespace {

Result<std::vector<std::uint8_t>, DecodeError> taken(std::uint8_t* output, std::size_t size) {
    if (size < 1 || !output) {
        if (output) WebPFree(output);
        return fail(DecodeError::encodeFailed);
    }
    std::vector<std::uint8_t> bytes(output, output + size);
    WebPFree(output);
    return bytes;
}

Result<std::vector<std::uint8_t>, DecodeError> handedOver(const PlatformImage::Picture& picture, float quality) {
    std::uint8_t* output = nullptr;
    const std::size_t size = WebPEncodeRGB(picture.row(0), picture.width(), picture.height(),
                                           static_cast<int>(picture.rowBytes()), quality, &output);
    return taken(output, size);
}

Result<std::vector<std::uint8_t>, DecodeError> run(const PlatformImage::Picture& picture, bool lossless, float quality) {
    const int width = picture.width(), height = picture.height();
    if (width < 1 || height < 1) return fail(DecodeError::invalidDimensions);
    // Untagged opaque 8-bit RGB (every JPEG thumbnail) is handed over as it lies: an opaque alpha
    // channel changes nothing in the file, and making one costs a copy of the picture.
    const auto& format = picture.format();
    if (!lossless && format.model == PlatformImage::ColorModel::rgb && format.sample == PlatformImage::Sample::uint8 &&
        format.alpha == PlatformImage::Alpha::none && picture.icc().empty())
        return handedOver(picture, quality);
    const std::vector<std::uint8_t> pixels = PlatformImage::rgba8(picture, PlatformImage::Alpha::straight);
    std::uint8_t* output = nullptr;
    const size_t size = lossless ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &output)
                                 : WebPEncodeRGBA(pixels.data(), width, height, width * 4, quality, &output);
    return taken(output, size);
}

}  // namespace

Result<std::vector<std::uint8_t>, DecodeError> encode(const PlatformImage::Picture& picture, float quality) {
    return run(picture, false, quality);
}

Result<std::vector<std::uint8_t>, DecodeError> encodeLossless(const PlatformImage::Picture& picture) {
    return run(picture, true, 100);
}

}  // namespace WebPEncoder
