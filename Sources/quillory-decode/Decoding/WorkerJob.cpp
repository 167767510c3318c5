/*
 * Carries pictures and failures between a worker and the service as raw bytes. writePicture sends
 * pictureHeader's header through writeAll to standard output, then the profile and the pixels, and
 * writeError sends two bytes. deserialized reads either answer back from one complete buffer. Both
 * sides depend on the same order of the nine header fields, and deserialized checks the sizes in
 * the header against the bytes that follow.
 */
#include "Decoding/WorkerJob.hpp"

#include "Support/ByteReader.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace WorkerJob {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;
using PlatformImage::ThumbnailError;

std::optional<std::int64_t> number(const std::string& text) {
    std::int64_t value = 0;
    // The whole text must be one number: "12a", "", "+5" and values beyond int64 all give nothing,
    // while "-5" gives -5.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::uint8_t> pictureHeader(const Picture& picture) {
    std::vector<std::uint8_t> out{'P'};
    auto put = [&out](std::uint64_t value) {
        // Each field is written low byte first in eight bytes, so the header is always 73 bytes.
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const auto& format = picture.format();
    put(static_cast<std::uint64_t>(picture.width()));
    put(static_cast<std::uint64_t>(picture.height()));
    put(static_cast<std::uint64_t>(format.model));
    put(static_cast<std::uint64_t>(format.sample));
    put(static_cast<std::uint64_t>(format.alpha));
    put(format.linear ? 1 : 0);
    put(picture.rowBytes());
    put(picture.icc().size());
    put(picture.pixels().size());
    return out;
}

Result<Picture, ThumbnailError> deserialized(std::span<const std::uint8_t> bytes) {
    ByteReader reader(bytes, ByteOrder::little);
    auto kind = reader.readUInt8();
    if (kind && *kind == 'E') {
        auto code = reader.readUInt8();
        // A code up to undecodable is taken as that error; any higher code, or a missing one,
        // gives undecodable.
        if (code && *code <= static_cast<std::uint8_t>(ThumbnailError::undecodable))
            return fail(static_cast<ThumbnailError>(*code));
        return fail(ThumbnailError::undecodable);
    }
    if (!kind || *kind != 'P') return fail(ThumbnailError::undecodable);
    ByteCursor cursor(reader.rest(), ByteOrder::little);
    const std::uint64_t width = cursor.u64(), height = cursor.u64(), model = cursor.u64(), sample = cursor.u64(),
                        alpha = cursor.u64(), linear = cursor.u64(), rowBytes = cursor.u64(), iccSize = cursor.u64(),
                        pixelSize = cursor.u64();
    // The profile and the pixels must fill the rest exactly, with no bytes over. iccSize is
    // checked against what remains before it is subtracted, so the subtraction cannot wrap.
    // rowBytes passes on unchecked, and a rejection by Picture::make gives undecodable.
    if (!cursor.ok() || width > PlatformImage::maxSide || height > PlatformImage::maxSide || model > 2 || sample > 2 ||
        alpha > 2 || iccSize > cursor.remaining() || pixelSize != cursor.remaining() - iccSize)
        return fail(ThumbnailError::undecodable);
    const auto icc = cursor.bytes(static_cast<std::size_t>(iccSize));
    const auto pixels = cursor.bytes(static_cast<std::size_t>(pixelSize));
    PlatformImage::PixelFormat format{static_cast<ColorModel>(model), static_cast<Sample>(sample),
                                      static_cast<Alpha>(alpha), linear != 0};
    auto made = Picture::make(static_cast<int>(width), static_cast<int>(height), format, static_cast<std::size_t>(rowBytes),
                              {pixels.begin(), pixels.end()}, {icc.begin(), icc.end()});
    if (!made) return fail(ThumbnailError::undecodable);
    return std::move(made).value();
}

bool writeAll(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried; a write of zero bytes counts as a failure, so the loop
        // cannot spin.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool writeError(ThumbnailError error) {
    const std::uint8_t answer[] = {'E', static_cast<std::uint8_t>(error)};
    return writeAll(answer);
}

bool writePicture(const Picture& picture) {
    // The three writes stop at the first failure, which can leave part of an answer on the output.
    return writeAll(pictureHeader(picture)) && writeAll(picture.icc()) && writeAll(picture.pixels());
}

}  // namespace WorkerJob
