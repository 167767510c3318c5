/*
 * Builds and checks Picture values. make moves its vector into storage the picture alone holds and
 * hands it to wrap, which applies every size rule. blank uses the same bounds to make zeroed,
 * tightly packed rows. withICC copies a picture that keeps sharing its pixel storage. rewritten
 * lets a caller write new rows into storage no other holder shares, then passes it through wrap
 * again.
 */
#include "Platform/Image/Picture.hpp"

namespace PlatformImage {

int PixelFormat::colorChannels() const {
    switch (model) {
    case ColorModel::gray: return 1;
    case ColorModel::rgb: return 3;
    case ColorModel::cmyk: return 4;
    }
    // Reached only for a value outside the listed enumerators, which counts as three channels.
    return 3;
}

int PixelFormat::bytesPerSample() const {
    switch (sample) {
    case Sample::uint8: return 1;
    case Sample::uint16: return 2;
    case Sample::float32: return 4;
    }
    return 1;
}

std::string description(PictureError error) {
    switch (error) {
    case PictureError::zeroSize: return "the picture has zero width or height";
    case PictureError::tooLarge: return "the picture is larger than the picture layer holds in memory";
    case PictureError::shortPixels: return "the pixel data is shorter than its rows";
    }
    return "unknown picture failure";
}

Result<Picture, PictureError> Picture::make(int width, int height, PixelFormat format, std::size_t rowBytes,
                                            std::vector<std::uint8_t> pixels, std::vector<std::uint8_t> icc) {
    // The storage starts with this picture as its only holder, so it stays open to rewritten until
    // the picture is copied.
    return wrap(width, height, format, rowBytes, std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)),
                std::move(icc));
}

Result<Picture, PictureError> Picture::wrap(int width, int height, PixelFormat format, std::size_t rowBytes,
                                            std::shared_ptr<const std::vector<std::uint8_t>> pixels,
                                            std::vector<std::uint8_t> icc) {
    if (width < 1 || height < 1) return fail(PictureError::zeroSize);
    // The product is taken in 64 bits because 65535 x 65535 is about 4.3 billion, which is past
    // the range of int.
    if (width > maxSide || height > maxSide || std::int64_t{width} * height > maxPixels)
        return fail(PictureError::tooLarge);
    const std::size_t minimumRow = static_cast<std::size_t>(width) * format.bytesPerPixel();
    // Example: a width of 10 in 8-bit RGB gives a minimumRow of 30; with rowBytes 32 and height 4,
    // the bytes needed are 32 x 3 + 30 = 126.
    if (rowBytes < minimumRow) return fail(PictureError::shortPixels);
    // The last row needs only its pixels, not the padding after them.
    if (!pixels || pixels->size() < rowBytes * (static_cast<std::size_t>(height) - 1) + minimumRow)
        return fail(PictureError::shortPixels);
    Picture picture;
    picture.width_ = width;
    picture.height_ = height;
    picture.format_ = format;
    picture.rowBytes_ = rowBytes;
    picture.pixels_ = std::move(pixels);
    // Each picture gets its own profile pointer, so withICC can replace that pointer while the
    // pixel storage stays shared.
    picture.icc_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(icc));
    return picture;
}

Result<Picture, PictureError> Picture::blank(int width, int height, PixelFormat format) {
    if (width < 1 || height < 1) return fail(PictureError::zeroSize);
    if (width > maxSide || height > maxSide || std::int64_t{width} * height > maxPixels)
        return fail(PictureError::tooLarge);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * format.bytesPerPixel();
    // Since the rows are packed, the value-initialised vector holds exactly rowBytes x height zero
    // bytes.
    return make(width, height, format, rowBytes, std::vector<std::uint8_t>(rowBytes * height));
}

Picture Picture::withICC(std::vector<std::uint8_t> icc) const {
    Picture copy = *this;
    copy.icc_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(icc));
    return copy;
}

std::optional<Picture> Picture::rewritten(Picture&& picture, int width, int height, PixelFormat format,
                                          std::size_t rowBytes,
                                          const std::function<void(std::span<std::uint8_t> storage)>& write) {
    // A copy of the picture holds the storage too and raises use_count. On this early return and
    // the next two, the argument keeps its storage, so a caller can fall back to a new buffer.
    if (!picture.pixels_ || picture.pixels_.use_count() != 1) return std::nullopt;
    if (width < 1 || height < 1 || width > maxSide || height > maxSide || std::int64_t{width} * height > maxPixels ||
        rowBytes < static_cast<std::size_t>(width) * format.bytesPerPixel())
        return std::nullopt;
    // The storage was made writable (a vector of the picture's own, or one its owner lent); only
    // the picture sharing it no more makes it safe to write.
    auto* storage = const_cast<std::vector<std::uint8_t>*>(picture.pixels_.get());
    const std::size_t minimumRow = static_cast<std::size_t>(width) * format.bytesPerPixel();
    // The same size rule as wrap, checked before write runs so that storage too small for the new
    // rows is never written.
    if (storage->size() < rowBytes * (static_cast<std::size_t>(height) - 1) + minimumRow) return std::nullopt;
    write(std::span<std::uint8_t>(storage->data(), storage->size()));
    // No profile is passed, so the result's profile is empty. The argument is left as an empty
    // Picture whether or not wrap succeeds.
    auto made = wrap(width, height, format, rowBytes, std::move(picture.pixels_));
    picture = Picture();
    if (!made) return std::nullopt;
    return std::move(made).value();
}

}  // namespace PlatformImage
