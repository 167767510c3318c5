// A decoded picture held in memory: the one currency of pixels between decoders, renderers and
// encoders. Immutable once made; copies share the pixel bytes.
#pragma once
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace PlatformImage {

// The colour channels of a pixel, before any alpha channel.
enum class ColorModel { gray, rgb, cmyk };

// How each channel is stored: unsigned 8 or 16 bits, or a 32-bit float (0 to 1 is the normal range,
// extended-range pictures may go beyond). Multi-byte samples are in host byte order.
enum class Sample { uint8, uint16, float32 };

// The alpha channel, always the last channel of a pixel, if there is one.
enum class Alpha {
    none,
    straight,       // colour channels independent of alpha
    premultiplied,  // colour channels already multiplied by alpha
};

struct PixelFormat {
    ColorModel model = ColorModel::rgb;
    Sample sample = Sample::uint8;
    Alpha alpha = Alpha::none;
    // Float samples in linear light (extended linear sRGB, as high-dynamic-range files hold them)
    // rather than in the sRGB curve; only meaningful for Sample::float32 without a profile.
    bool linear = false;

    int colorChannels() const;
    int channels() const { return colorChannels() + (alpha == Alpha::none ? 0 : 1); }
    int bytesPerSample() const;
    int bytesPerPixel() const { return channels() * bytesPerSample(); }
    int bitsPerComponent() const { return bytesPerSample() * 8; }
    bool operator==(const PixelFormat&) const = default;
};

enum class PictureError {
    zeroSize,       // width or height below 1
    tooLarge,       // past maxSide or maxPixels
    shortPixels,    // fewer bytes than rowBytes x height, or rows narrower than a pixel row
};
std::string description(PictureError error);

// The largest picture that may be made in memory: a side of at most maxSide pixels and no more
// than maxPixels pixels in all. Protects memory from sizes read out of files.
constexpr int maxSide = 65535;
constexpr std::int64_t maxPixels = std::int64_t{1} << 29;

class Picture {
public:
    // Wraps pixel rows, top row first, each rowBytes long (at least width x bytesPerPixel).
    // Fails when the bytes are fewer than rowBytes x height or a size is out of bounds.
    static Result<Picture, PictureError> make(int width, int height, PixelFormat format, std::size_t rowBytes,
                                              std::vector<std::uint8_t> pixels, std::vector<std::uint8_t> icc = {});
    // The same, over pixel rows whose storage is shared: its owner learns, through the storage's
    // deleter, when the last picture lets go of it.
    static Result<Picture, PictureError> wrap(int width, int height, PixelFormat format, std::size_t rowBytes,
                                              std::shared_ptr<const std::vector<std::uint8_t>> pixels,
                                              std::vector<std::uint8_t> icc = {});
    // A zeroed picture (transparent black when it has alpha) with tightly packed rows.
    static Result<Picture, PictureError> blank(int width, int height, PixelFormat format);

    int width() const { return width_; }
    int height() const { return height_; }
    const PixelFormat& format() const { return format_; }
    std::size_t rowBytes() const { return rowBytes_; }
    std::span<const std::uint8_t> pixels() const { return {pixels_->data(), pixels_->size()}; }
    const std::uint8_t* row(int y) const { return pixels_->data() + rowBytes_ * static_cast<std::size_t>(y); }

    // The colour profile the pixels are in, as ICC bytes; empty means sRGB (or device gray).
    const std::vector<std::uint8_t>& icc() const { return *icc_; }
    bool hasAlpha() const { return format_.alpha != Alpha::none; }

    // The same pixels with another profile attached (no conversion).
    Picture withICC(std::vector<std::uint8_t> icc) const;

    // A picture handed over whole, its pixel storage rewritten in place as rows of another size and
    // format (without a profile): `write` is given the storage, which still holds the old rows, and
    // writes the new ones into it, rowBytes apart. So a large picture is converted without being
    // held beside its copy. Nothing, and nothing written, when another picture shares the storage
    // or the new rows would not fit it.
    static std::optional<Picture> rewritten(Picture&& picture, int width, int height, PixelFormat format,
                                            std::size_t rowBytes,
                                            const std::function<void(std::span<std::uint8_t> storage)>& write);

private:
    Picture() = default;
    int width_ = 0;
    int height_ = 0;
    PixelFormat format_;
    std::size_t rowBytes_ = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
    std::shared_ptr<const std::vector<std::uint8_t>> icc_;
};

}  // namespace PlatformImage
