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
// The WebPs decoded here, on several threads at once. libwebp decodes a lossy picture a few rows at
// a time straight into the cell's size, and is asked between steps whether the thumbnail's share
// has passed: any size is taken. A lossless picture, or the alpha plane of a lossy one, it holds
// whole at its stored size and spends time on every stored pixel, so only those that decode in
// moments whatever they hold are taken. A larger one goes the general road, one at a time, where
// the picture layer's bound on whole decodes, the cell's bound and its share of the time are
// asked before it begins: a lossless 16000 x 16000 picture of a few bytes, two seconds and a
// gigabyte to decode, is refused from its header.
constexpr PlatformImage::ThumbnailCodecs::WebPLimits webpLimits{.maxPixels = leastRefusedPixels};

// Whether a picture stored at this size, which the platform reads only whole, is more than a cell
// of this side needs or than the share left allows.
bool refusedWhole(std::int64_t pixels, int side, Share* share) {
    const std::int64_t cellPixels = std::int64_t{side} * side * cellPixelsFactor;
    if (pixels > std::min(std::max(cellPixels, leastRefusedPixels), mostDecodedPixels)) return true;
    if (!share) return false;
    const auto needed = std::chrono::duration_cast<ProcessorTime::Duration>(std::chrono::duration<double>(
        static_cast<double>(pixels) / static_cast<double>(pixelsPerSecond)));
    return needed > share->left();
}

// The general road cannot be stopped once it decodes, so the picture is sized from its header
// first: a GIF whose frame claims 6155 × 4096 behind a 24 × 16 screen is refused in
// microseconds instead of built whole in seconds.
std::optional<DecodedThumbnail> decodeOther(std::span<const std::uint8_t> bytes, int side, Share* share) {
    // vips reads a WebP's header by setting aside a canvas of its stored size, zeroed, which on a
    // busy machine takes longer than the refusal should: libwebp's reading of the header comes first.
    if (auto stored = PlatformImage::ThumbnailCodecs::webpSize(bytes);
        stored && refusedWhole(std::int64_t{stored->first} * stored->second, side, share))
        return std::nullopt;
    auto source = PlatformImage::PictureSource::fromBytes(bytes);
    if (!source) return std::nullopt;
    if (auto stored = source->storedSize(0); stored && !PlatformImage::shrinksOnLoad(source->type())) {
        if (refusedWhole(std::int64_t{stored->first} * stored->second, side, share)) return std::nullopt;
    }
    PlatformImage::ThumbnailOptions options;
    options.maxPixelSize = side;
    auto picture = source->thumbnail(0, options);
    if (!picture || picture->width() < 1 || picture->height() < 1) return std::nullopt;
    return DecodedThumbnail{picture->width(), picture->height(), PlatformImage::rgba8(*picture, PlatformImage::Alpha::premultiplied)};
}

bool passed(Share* share) { return share && share->passed(); }

}  // namespace

ProcessorTime::Duration shareOf(ProcessorTime::Duration left, std::size_t remaining) {
    if (left <= ProcessorTime::Duration{0}) return ProcessorTime::Duration{0};
    const auto even = left / static_cast<ProcessorTime::Duration::rep>(std::max<std::size_t>(remaining, 1));
    return std::min<ProcessorTime::Duration>(left, std::max<ProcessorTime::Duration>(even, leastShare));
}

// A thumbnail decoded past its share is left out as a damaged one is: what it took is spent, but
// the sheet does not wait on it again.
std::optional<DecodedThumbnail> decodeOwn(std::span<const std::uint8_t> bytes, int side, Share* share) {
    side = std::max(side, 1);
    if (passed(share)) return std::nullopt;
    std::optional<DecodedThumbnail> thumbnail;
    // WebP is what catalogs store; JPEG, the other form, is left at a reduced scale for the
    // drawing to scale the rest of the way (one resampling instead of two). What these decoders
    // do not take (CMYK, large sides, large pictures decoded whole, bytes they refuse) is tried by
    // the general road.
    namespace Codecs = PlatformImage::ThumbnailCodecs;
    if (Codecs::isWebP(bytes))
        thumbnail = Codecs::decodeWebP(bytes, side, webpLimits, [share] { return passed(share); });
    else if (Codecs::isJpeg(bytes))
        thumbnail = Codecs::decodeJpeg(bytes, side, jpegLimits);
    if (passed(share)) return std::nullopt;
    return thumbnail;
}

std::optional<DecodedThumbnail> decode(std::span<const std::uint8_t> bytes, int side, Share* share) {
    if (auto thumbnail = decodeOwn(bytes, side, share)) return thumbnail;
    if (passed(share)) return std::nullopt;
    auto thumbnail = decodeOther(bytes, std::max(side, 1), share);
    if (passed(share)) return std::nullopt;
    return thumbnail;
}

}  // namespace ThumbnailDecoding
