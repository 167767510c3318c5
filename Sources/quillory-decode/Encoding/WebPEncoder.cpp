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

// The picture brought into libwebp's own planes as WebPEncodeRGB and WebPEncodeRGBA bring it: rows
// of three samples as they lie (an opaque picture for a lossy file, in its sRGB copy when it is no
// untagged 8-bit RGB), else an 8-bit RGBA copy with straight alpha. The encoder reads nothing of
// them once they are in its planes: the picture and its copy are let go of here, before it works.
bool imported(WebPPicture& webp, PlatformImage::Picture picture, bool lossless) {
    if (!lossless && untaggedRGB8(picture))
        return WebPPictureImportRGB(&webp, picture.row(0), static_cast<int>(picture.rowBytes()));
    if (copiedToSRGB(picture, lossless)) {
        const PlatformImage::Picture rgb = readied(std::move(picture), lossless);
        return WebPPictureImportRGB(&webp, rgb.row(0), static_cast<int>(rgb.rowBytes()));
    }
    std::vector<std::uint8_t> pixels;
    {
        const PlatformImage::Picture held = std::move(picture);
        pixels = PlatformImage::rgba8(held, PlatformImage::Alpha::straight);
    }
    return WebPPictureImportRGBA(&webp, pixels.data(), webp.width * 4);
}

}  // namespace

PlatformImage::Picture readied(PlatformImage::Picture picture, bool lossless) {
    if (!copiedToSRGB(picture, lossless)) return picture;
    return PlatformImage::toSRGB8(picture, PlatformImage::Alpha::none);
}

// libwebp's simple encoding, as WebPEncodeRGB and WebPEncodeRGBA make it, with its output written
// into the file rather than gathered in memory: the same bytes. (The simple lossless call encodes
// at the quality, its effort, of 70.)
Result<std::uint64_t, WriteError> encodeInto(PlatformImage::Picture picture, bool lossless, float quality,
                                             int descriptor) {
    const int width = picture.width(), height = picture.height();
    if (width < 1 || height < 1) return fail(WriteError{DecodeError::invalidDimensions});
    WebPPicture webp;
    WebPConfig config;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, lossless ? 70 : quality) || !WebPPictureInit(&webp))
        return fail(WriteError{});
    config.lossless = lossless ? 1 : 0;
    webp.use_argb = lossless ? 1 : 0;
    webp.width = width;
    webp.height = height;
    FileWriter file{descriptor};
    webp.writer = writeToFile;
    webp.custom_ptr = &file;
    const bool ready = imported(webp, std::move(picture), lossless);
    file.buffer.reserve(writerBuffer);
    const bool encoded = ready && WebPEncode(&config, &webp) && file.flush();
    WebPPictureFree(&webp);
    if (file.error) return fail(WriteError{DecodeError::encodeFailed, file.error});
    if (!encoded || file.written == 0) return fail(WriteError{});
    return file.written;
}

// libwebp holds what it codes as the content asks: the tokens of a lossy file, which grow with what
// is left after prediction (grain and noise most), and the backward references and hash chains of a
// lossless one. Measured at the peak of whole exports of 12 to 133 megapixels, from one colour all
// over to noise of sigma 70 in every sample: an opaque lossy file held 4.8 to 28.6 bytes a pixel
// (17.2 at quality 80; a camera's grain 8 to 16 from quality 80 to 99), one with alpha 10.2 to 34.7,
// a lossless file 8.6 to 35.7; a picture decoded deep is held at twice its 8-bit size until its
// copy is made.
PlatformImage::KeptBytes heldBytesPerPixel(bool lossless, Content content) {
    if (content == Content::least) return lossless ? PlatformImage::KeptBytes{8, 8, 12} : PlatformImage::KeptBytes{4.5, 9, 12};
    return lossless ? PlatformImage::KeptBytes{39, 39, 43} : PlatformImage::KeptBytes{31, 38, 42};
}

Result<std::vector<std::uint8_t>, DecodeError> encode(const PlatformImage::Picture& picture, float quality) {
    return run(picture, false, quality);
}

Result<std::vector<std::uint8_t>, DecodeError> encodeLossless(const PlatformImage::Picture& picture) {
    return run(picture, true, 100);
}

}  // namespace WebPEncoder
