#include "CatalogPreview/ThumbnailDecoding.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"

#include <algorithm>

namespace ThumbnailDecoding {

namespace {

// The JPEGs decoded here: a catalog thumbnail is a few hundred pixels, and anything past these
// sides goes the general road, with its caps for the files that claim more than they hold. The
// most memory libjpeg may take for one thumbnail (a progressive file's coefficients at the
// largest side take about 100 MB); past it the decode fails and the general road tries.
constexpr PlatformImage::ThumbnailCodecs::JpegLimits jpegLimits{.maxSide = 4096, .maxMemory = 128L << 20};

// Whether a picture stored at this size, which the platform reads only whole, is more than a cell
// of this side needs or than the time left allows.
bool refusedWhole(std::int64_t pixels, int side, std::optional<Clock::time_point> deadline) {
    const std::int64_t cellPixels = std::int64_t{side} * side * cellPixelsFactor;
    if (pixels > std::min(std::max(cellPixels, leastRefusedPixels), mostDecodedPixels)) return true;
    if (!deadline) return false;
    const auto needed = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(pixels) / static_cast<double>(pixelsPerSecond)));
    return Clock::now() + needed > *deadline;
}

// The general road cannot be stopped once it decodes, so the picture is sized from its header
// first: a GIF whose frame claims 6155 × 4096 behind a 24 × 16 screen is refused in
// microseconds instead of built whole in seconds.
std::optional<DecodedThumbnail> decodeOther(std::span<const std::uint8_t> bytes, int side, std::optional<Clock::time_point> deadline) {
    auto source = PlatformImage::PictureSource::fromBytes(bytes);
    if (!source) return std::nullopt;
    if (auto stored = source->storedSize(0); stored && !PlatformImage::shrinksOnLoad(source->type())) {
        if (refusedWhole(std::int64_t{stored->first} * stored->second, side, deadline)) return std::nullopt;
    }
    PlatformImage::ThumbnailOptions options;
    options.maxPixelSize = side;
    auto picture = source->thumbnail(0, options);
    if (!picture || picture->width() < 1 || picture->height() < 1) return std::nullopt;
    return DecodedThumbnail{picture->width(), picture->height(), PlatformImage::rgba8(*picture, PlatformImage::Alpha::premultiplied)};
}

bool passed(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() > *deadline; }

}  // namespace

Clock::time_point shareEnd(Clock::time_point now, Clock::time_point end, std::size_t remaining, std::size_t workers) {
    if (now >= end) return now;
    const auto left = end - now;
    const auto share = left * static_cast<Clock::rep>(std::max<std::size_t>(workers, 1)) /
                       static_cast<Clock::rep>(std::max<std::size_t>(remaining, 1));
    return now + std::min<Clock::duration>(left, std::max<Clock::duration>(share, leastShare));
}

// A thumbnail decoded past its deadline is left out as a damaged one is: what it took is spent,
// but the sheet does not wait on it again.
std::optional<DecodedThumbnail> decodeOwn(std::span<const std::uint8_t> bytes, int side, std::optional<Clock::time_point> deadline) {
    side = std::max(side, 1);
    if (passed(deadline)) return std::nullopt;
    std::optional<DecodedThumbnail> thumbnail;
    // WebP is what catalogs store; JPEG, the other form, is left at a reduced scale for the
    // drawing to scale the rest of the way (one resampling instead of two). What these decoders
    // do not take (CMYK, large sides, bytes they refuse) is tried by the general road.
    namespace Codecs = PlatformImage::ThumbnailCodecs;
    if (Codecs::isWebP(bytes))
        thumbnail = Codecs::decodeWebP(bytes, side);
    else if (Codecs::isJpeg(bytes))
        thumbnail = Codecs::decodeJpeg(bytes, side, jpegLimits);
    if (passed(deadline)) return std::nullopt;
    return thumbnail;
}

std::optional<DecodedThumbnail> decode(std::span<const std::uint8_t> bytes, int side, std::optional<Clock::time_point> deadline) {
    if (auto thumbnail = decodeOwn(bytes, side, deadline)) return thumbnail;
    if (passed(deadline)) return std::nullopt;
    auto thumbnail = decodeOther(bytes, std::max(side, 1), deadline);
    if (passed(deadline)) return std::nullopt;
    return thumbnail;
}

}  // namespace ThumbnailDecoding
