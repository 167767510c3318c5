/*
 * Produces the reduced pictures a signature is computed from, one entry point per kind of source,
 * and turns such a picture into a gray grid. Each source decodes through the shared decoders
 * bounded by pictureEdge. Plain stills and thumbnail bytes go through a tone-mapped thumbnail;
 * stereo, frame-packed and sphere stills go through ImageDecoder; panoramas become a rendered
 * poster scaled down. QTVR and movies return a Source carrying a blank flag. grid then finds
 * content inside flat borders of a grayscale copy with contentBox, crops to it and resamples the
 * rest to side x side.
 */
#include "Analysis/Signature.hpp"

#include "Analysis/AnalysisBitmap.hpp"
#include "CatalogPreview/PICTDecoder.hpp"
#include "Decoding/HighDynamicRange.hpp"
#include "Decoding/ImageDecoder.hpp"
#include "Decoding/MovieDecoder.hpp"
#include "Decoding/QTVR.hpp"
#include "Decoding/Sphere.hpp"
#include "Decoding/Stereo.hpp"
#include "Decoding/VideoSphere.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"

#include <algorithm>

namespace Signature {
namespace {

std::optional<PlatformImage::Picture> thumbnail(const PlatformImage::PictureSource& source,
                                                std::optional<std::int64_t> override) {
    PlatformImage::ThumbnailOptions options;
    options.maxPixelSize = pictureEdge;
    // With an orientation override the thumbnail is taken without the source's own transform,
    // since the caller turns it upright with that override; without one the source's transform
    // applies.
    options.withTransform = !override;
    auto picture = source.thumbnail(0, options);
    if (!picture) return std::nullopt;
    return HighDynamicRange::toneMapped(*picture);
}

// The default poster of a panorama source, reduced to the signature's size.
std::optional<PlatformImage::Picture> reducedPoster(const PanoramaPoster::Geometry& geometry,
                                                    const std::vector<PlatformImage::Picture>& pictures) {
    // A failure to render or to scale gives nothing.
    auto poster = PanoramaPoster::render(geometry, pictures);
    if (!poster) return std::nullopt;
    auto scaled = PanoramaPoster::scaled(poster.value(), pictureEdge);
    if (!scaled) return std::nullopt;
    return std::move(scaled).value();
}

}  // namespace

std::optional<PlatformImage::Picture> quickDrawImage(const std::filesystem::path& path) {
    // Never enlarged: a picture smaller than pictureEdge keeps its size.
    auto decoded = PICTDecoder::decode(path, pictureEdge, PICTDecoder::Enlarge::never);
    if (!decoded) return std::nullopt;
    return std::move(decoded->picture);
}

std::optional<PlatformImage::Picture> pictureImage(const std::filesystem::path& path,
                                                   std::optional<std::int64_t> orientation) {
    auto source = PlatformImage::PictureSource::open(path);
    if (!source) return std::nullopt;
    // A stereo picture is signed by the eye that "decode" shows, cut out by the same decoder.
    if (Stereo::read(*source, path, source->type())) {
        auto decoded = ImageDecoder::decode(path, pictureEdge, orientation, std::nullopt);
        if (!decoded) return std::nullopt;
        return std::move(decoded->picture);
    }
    // Without a requested orientation the source's own transform applies.
    if (!orientation) return thumbnail(*source, std::nullopt);
    auto override = ImageDecoder::override(orientation, source->properties(0));
    auto picture = thumbnail(*source, override);
    // When ImageDecoder gives no override, the thumbnail was taken with the source transform and
    // is returned as is; with one, the raw thumbnail is turned upright by it.
    if (!picture || !override) return picture;
    return PlatformImage::upright(*picture, *override);
}

std::optional<PlatformImage::Picture> videoSpherePoster(const std::filesystem::path& path,
                                                        std::optional<std::int64_t> orientation,
                                                        const std::optional<FramePacking>& packing,
                                                        const VideoProjection& projection) {
    auto size = ImageDecoder::displaySize(path, orientation, packing);
    if (!size) return std::nullopt;
    // Both the decode edge and the panorama geometry come from the display size after orientation
    // and frame packing; if either is missing there is no poster.
    auto edge = VideoSphere::decodeEdge(projection, size->width, size->height);
    auto geometry = VideoSphere::geometry(projection, size->width, size->height);
    if (!edge || !geometry) return std::nullopt;
    auto decoded = ImageDecoder::decode(path, *edge, orientation, packing);
    if (!decoded) return std::nullopt;
    return reducedPoster(*geometry, {decoded->picture});
}

std::optional<PlatformImage::Picture> spherePoster(const std::filesystem::path& path,
                                                   std::optional<std::int64_t> orientation, const Sphere::Found& found) {
    // The whole frame is decoded at the sphere's poster edge, then rendered as a poster and
    // reduced to pictureEdge.
    auto decoded = ImageDecoder::decode(path, Sphere::posterDecodeEdge(found, std::nullopt), orientation, std::nullopt,
                                        {.frame = ImageDecoder::Frame::whole});
    if (!decoded) return std::nullopt;
    return reducedPoster(Sphere::geometry(found, std::nullopt), {decoded->picture});
}

std::optional<Source> quickTimeVRPoster(const std::filesystem::path& path) {
    auto poster = QTVR::poster(path, pictureEdge);
    if (!poster) return std::nullopt;
    // QTVR posters never carry the blank flag; movie posters pass on the decoder's.
    return Source{std::move(poster).value(), false};
}

std::optional<Source> moviePoster(const std::filesystem::path& path, const std::optional<FramePacking>& packing,
                                  const std::optional<VideoProjection>& projection) {
    auto poster = MovieDecoder::decode(path, pictureEdge, packing, projection, std::nullopt);
    if (!poster) return std::nullopt;
    return Source{std::move(poster->picture), poster->blank};
}

std::optional<PlatformImage::Picture> framePackedImage(const std::filesystem::path& path,
                                                       std::optional<std::int64_t> orientation,
                                                       const FramePacking& packing) {
    auto decoded = ImageDecoder::decode(path, pictureEdge, orientation, packing);
    if (!decoded) return std::nullopt;
    return std::move(decoded->picture);
}

std::optional<PlatformImage::Picture> thumbnailImage(std::span<const std::uint8_t> bytes) {
    auto source = PlatformImage::PictureSource::fromBytes(bytes);
    if (!source) return std::nullopt;
    // Picture 0 of embedded thumbnail bytes, with its own transform and tone mapping, at most
    // pictureEdge.
    return thumbnail(*source, std::nullopt);
}

Box contentBox(std::span<const std::uint8_t> gray, int width, int height) {
    // A row or column holds content when its brightest and darkest values differ by at least
    // contentRange; the gray values are stored row by row, width per row.
    auto rowHoldsContent = [&](int y) {
        auto row = gray.subspan(static_cast<std::size_t>(y) * width, width);
        auto [low, high] = std::minmax_element(row.begin(), row.end());
        return *high - *low >= contentRange;
    };
    auto columnHoldsContent = [&](int x) {
        std::uint8_t low = 255, high = 0;
        for (int y = 0; y < height; ++y) {
            std::uint8_t value = gray[static_cast<std::size_t>(y) * width + x];
            low = std::min(low, value);
            high = std::max(high, value);
        }
        return high - low >= contentRange;
    };
    // The first line with content from the near edge, looking at most a third of the way in.
    auto nearEdge = [](int length, auto holds) {
        // Lines shorter than three are never trimmed at the near edge.
        if (length < 3) return 0;
        // Scans only the first third; with no content there the edge sits at length / 3, so at
        // most a third is trimmed from each side.
        for (int i = 0; i < length / 3; ++i) {
            if (holds(i)) return i;
        }
        return length / 3;
    };
    // The same from the far edge, down to two thirds (included); exclusive.
    auto farEdge = [](int length, auto holds) {
        // Returns one past the last line with content; with none it stops at length * 2 / 3. A
        // length of 90 checks 89 down to 60 and defaults to 60.
        for (int i = length - 1; i >= length * 2 / 3; --i) {
            if (holds(i)) return i + 1;
        }
        return length * 2 / 3;
    };
    // A uniform 90 x 90 image has no content lines and becomes the middle box from 30 to 60 on
    // both axes, 30 wide.
    Box box{nearEdge(width, columnHoldsContent), nearEdge(height, rowHoldsContent), farEdge(width, columnHoldsContent),
            farEdge(height, rowHoldsContent)};
    // A box thinner than 4 on either axis falls back to the whole image: a flat 5-pixel-wide image
    // gives left 1 and right 3, only 2 wide.
    if (box.bottom - box.top < 4 || box.right - box.left < 4) return Box{0, 0, width, height};
    return box;
}

std::optional<std::vector<std::uint8_t>> grid(const PlatformImage::Picture& picture) {
    // A picture without pixels has no grid.
    if (picture.width() < 1 || picture.height() < 1) return std::nullopt;
    const PlatformVision::GrayBitmap gray = PlatformVision::grayOver(AnalysisBitmap::of(picture));
    // A gray buffer that is empty or not width x height in size gives nothing, so contentBox only
    // sees a buffer of the size it indexes.
    if (gray.gray.size() != static_cast<std::size_t>(gray.width) * gray.height || gray.gray.empty()) {
        return std::nullopt;
    }
    const Box box = contentBox(gray.gray, gray.width, gray.height);
    PlatformVision::GrayBitmap content{box.right - box.left, box.bottom - box.top, {}};
    content.gray.reserve(static_cast<std::size_t>(content.width) * content.height);
    // Copies the box row by row into a tightly packed image so it can be resampled on its own.
    for (int y = box.top; y < box.bottom; ++y) {
        auto row = gray.gray.begin() + static_cast<std::ptrdiff_t>(y) * gray.width;
        content.gray.insert(content.gray.end(), row + box.left, row + box.right);
    }
    // Only the gray bytes of the side x side result are returned, row by row.
    return PlatformVision::resampled(content, side, side, PlatformVision::Interpolation::high).gray;
}

}  // namespace Signature
