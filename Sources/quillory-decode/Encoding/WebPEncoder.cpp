#include "Encoding/WebPEncoder.hpp"

#include "Platform/Image/PictureConversion.hpp"

#include <webp/encode.h>

#include <cerrno>
#include <unistd.h>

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

// The file a writer fills, through a buffer (libwebp hands over its output in pieces of a few
// bytes to a few kilobytes), with what it has written and the error of a failed write.
struct FileWriter {
    int descriptor = -1;
    std::uint64_t written = 0;
    int error = 0;
    std::vector<std::uint8_t> buffer;

    bool flush() {
        const std::uint8_t* data = buffer.data();
        std::size_t size = buffer.size();
        while (size > 0 && error == 0) {
            const ssize_t done = ::write(descriptor, data, size);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) error = done < 0 ? errno : EIO;
            else data += done, size -= static_cast<std::size_t>(done), written += static_cast<std::uint64_t>(done);
        }
        buffer.clear();
        return error == 0;
    }
};

constexpr std::size_t writerBuffer = std::size_t{256} << 10;

int writeToFile(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
    auto* file = static_cast<FileWriter*>(picture->custom_ptr);
    if (file->buffer.size() + size > writerBuffer && !file->flush()) return 0;
    file->buffer.insert(file->buffer.end(), data, data + size);
    return file->buffer.size() < writerBuffer || file->flush() ? 1 : 0;
}

// libwebp's simple encoding, as WebPEncodeRGB and WebPEncodeRGBA make it, with its output written
// into the file rather than gathered in memory: the same bytes.
Result<std::uint64_t, WriteError> encodedInto(const std::uint8_t* pixels, int width, int height, int stride, bool alpha,
                                              bool lossless, float quality, int descriptor) {
    WebPPicture picture;
    WebPConfig config;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, quality) || !WebPPictureInit(&picture)) return fail(WriteError{});
    config.lossless = lossless ? 1 : 0;
    picture.use_argb = lossless ? 1 : 0;
    picture.width = width;
    picture.height = height;
    FileWriter file{descriptor};
    picture.writer = writeToFile;
    picture.custom_ptr = &file;
    const bool imported = alpha ? WebPPictureImportRGBA(&picture, pixels, stride) : WebPPictureImportRGB(&picture, pixels, stride);
    file.buffer.reserve(writerBuffer);
    const bool encoded = imported && WebPEncode(&config, &picture) && file.flush();
    WebPPictureFree(&picture);
    if (file.error) return fail(WriteError{DecodeError::encodeFailed, file.error});
    if (!encoded || file.written == 0) return fail(WriteError{});
    return file.written;
}

// A picture libwebp's lossy encoder takes as it stands: 8-bit RGB rows in sRGB.
bool untaggedRGB8(const PlatformImage::Picture& picture) {
    const auto& format = picture.format();
    return format.model == PlatformImage::ColorModel::rgb && format.sample == PlatformImage::Sample::uint8 &&
           format.alpha == PlatformImage::Alpha::none && picture.icc().empty();
}

// Any other opaque picture is brought to sRGB for a lossy file as three samples a pixel rather than
// four: the file is the same (libwebp codes no alpha plane where every pixel is opaque), its copy a
// quarter smaller.
bool copiedToSRGB(const PlatformImage::Picture& picture, bool lossless) {
    return !lossless && picture.format().alpha == PlatformImage::Alpha::none && !untaggedRGB8(picture);
}

}  // namespace

PlatformImage::Picture readied(PlatformImage::Picture picture, bool lossless) {
    if (!copiedToSRGB(picture, lossless)) return picture;
    return PlatformImage::toSRGB8(picture, PlatformImage::Alpha::none);
}

Result<std::uint64_t, WriteError> encodeInto(const PlatformImage::Picture& picture, bool lossless, float quality,
                                             int descriptor) {
    const int width = picture.width(), height = picture.height();
    if (width < 1 || height < 1) return fail(WriteError{DecodeError::invalidDimensions});
    if (!lossless && untaggedRGB8(picture))
        return encodedInto(picture.row(0), width, height, static_cast<int>(picture.rowBytes()), false, false, quality,
                           descriptor);
    if (copiedToSRGB(picture, lossless)) {
        const PlatformImage::Picture rgb = readied(picture, lossless);
        return encodedInto(rgb.row(0), width, height, static_cast<int>(rgb.rowBytes()), false, false, quality, descriptor);
    }
    const std::vector<std::uint8_t> pixels = PlatformImage::rgba8(picture, PlatformImage::Alpha::straight);
    // The simple lossless call encodes at the quality (effort) of 70.
    return encodedInto(pixels.data(), width, height, width * 4, true, lossless, lossless ? 70 : quality, descriptor);
}

// libwebp holds what it codes (the tokens of a lossy file, the backward references of a lossless
// one) as the content asks: measured with the picture, at 24 to 117 megapixels, a lossy file of an
// opaque picture took 5.7 bytes a pixel of a smooth one and 11 of a camera's (the picture or its
// sRGB copy, 4 or 3, and YUV planes, 1.5, beside the tokens: a picture copied is let go of first,
// see readied, or the copy counts 3 more); with alpha (the RGBA
// copy, the YUV and alpha planes and the alpha plane coded losslessly apart) 17.8 with a flat alpha
// plane; a lossless file (ARGB words, their transformed copy, hash chain and references) 23.6 to
// 27.7 of smooth pictures and 34.8 of a camera's. Pictures of noise take more: 18.5, 39 with noise
// in alpha, and 40 lossless.
double heldBytesPerPixel(bool lossless, bool alpha) { return lossless ? 32 : alpha ? 15 : 8; }

Result<std::vector<std::uint8_t>, DecodeError> encode(const PlatformImage::Picture& picture, float quality) {
    return run(picture, false, quality);
}

Result<std::vector<std::uint8_t>, DecodeError> encodeLossless(const PlatformImage::Picture& picture) {
    return run(picture, true, 100);
}

}  // namespace WebPEncoder
