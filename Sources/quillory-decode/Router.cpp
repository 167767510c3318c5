#include "Router.hpp"

#include "BoundedCall.hpp"
#include "FeaturePrint.hpp"
#include "ImageDecoder.hpp"
#include "Keywords.hpp"
#include "Metadata.hpp"
#include "MovieDecoder.hpp"
#include "QTVR.hpp"
#include "Sidecar.hpp"
#include "Sphere.hpp"
#include "WebPEncoder.hpp"

#include "Platform/Types/ContentType.hpp"
#include "Support/Base64.hpp"

#include <algorithm>
#include <filesystem>

namespace Router {
namespace {

using PlatformImage::Picture;

// The sides a decode may ask for: no thumbnail smaller than an icon, none larger than a screen.
constexpr std::int64_t smallestEdge = 16;
constexpr std::int64_t largestEdge = 8192;

// What the picture decoders hand to the rest of the road.
struct Road {
    Picture picture;
    PropertyMap properties;
    std::string format;
    std::int64_t summaryWidth = 0;
    std::int64_t summaryHeight = 0;
    bool summarySizeIsPicture = true;  // the picture's own size, taken after the crop
};

// The analyses every road that yields a thumbnail shares.
void describe(DecodeResponse& response, const Picture& picture, const std::vector<std::uint8_t>& webp,
              const DecodeRequest& request) {
    if (request.thumbnailOnly.value_or(false)) return;
    Keywords::Outcome keywords = Keywords::generate(picture, request.warmUp.value_or(false));
    response.keywords = std::move(keywords.keywords);
    if (keywords.reason) response.keywordsReason = std::move(keywords.reason);
    if (BoundedCall::abandoned() > 0) response.textRecognitionHeld = true;
    // The print is made from what the host receives: the WebP thumbnail decoded again.
    auto thumbnail = FeaturePrint::pictureFromBytes(webp);
    if (!thumbnail) {
        response.featurePrintReason = "the thumbnail bytes did not decode";
        return;
    }
    FeaturePrint::Outcome print = FeaturePrint::generate(*thumbnail);
    if (print.print) {
        response.featurePrint = Base64::encode(print.print->data);
        response.featurePrintSize = print.print->sourceEdge;
    } else {
        response.featurePrintReason = std::move(print.reason);
    }
}

// QuickDraw pictures take their own decoder and never the system's thumbnails.
// FIXME: no file is taken for a QuickDraw picture until that decoder lands.
bool isLegacyPicture(const std::filesystem::path&) { return false; }

// The special roads of movies, panoramas and spheres; each may decline, and the road goes on.
// FIXME: the branches answer nothing yet; sniffing and reading already decline for every file.
std::optional<DecodeResponse> specialRoad(const DecodeRequest& request, const DecodeResponse&, bool legacy,
                                          const std::optional<Sidecar::Fields>& fields) {
    const std::filesystem::path path(request.path);
    if (ContentType::extensionOf(path) == "mov" && QTVR::sniff(path)) return std::nullopt;
    if (MovieDecoder::handles(path)) return std::nullopt;
    if (!legacy && !request.source) {
        if (request.projection) return std::nullopt;
        if (Sphere::read(path, fields ? fields->orientation : std::nullopt)) return std::nullopt;
    }
    return std::nullopt;
}

// The system's thumbnail of a file the decoders could not read.
// FIXME: there is no system thumbnail service yet: it declines, and the decoder's failure stands.
std::optional<Picture> systemThumbnail(const std::filesystem::path&, std::int64_t) { return std::nullopt; }

Result<Road, DecodeError> decodePicture(const DecodeRequest& request, std::int64_t edge,
                                        const std::optional<Sidecar::Fields>& fields) {
    const std::optional<std::int64_t> orientation = fields ? fields->orientation : std::nullopt;
    // FIXME: a developed "source" lends its properties once developed sources are read; until
    // then the rendition is decoded as a picture of its own.
    auto decoded = ImageDecoder::decodeDrawingVectors(request.path, edge, orientation, request.stereo);
    if (!decoded) return fail(decoded.error());
    auto& document = decoded.value();
    Road road{std::move(document.decoded.picture), std::move(document.decoded.properties),
              std::move(document.decoded.format)};
    if (document.natural) {
        road.summaryWidth = document.natural->width, road.summaryHeight = document.natural->height;
        road.summarySizeIsPicture = false;
    }
    return road;
}

}  // namespace

DecodeResponse handle(const DecodeRequest& request) {
    DecodeResponse response;
    response.id = request.id;
    response.usedFallback = false;
    const std::int64_t bound = std::clamp(request.maxPixel, smallestEdge, largestEdge);
    const std::filesystem::path path(request.path);
    const bool legacy = isLegacyPicture(path);

    std::optional<Sidecar::Fields> fields;
    if (request.sidecar) {
        auto outcome = Sidecar::read(*request.sidecar);
        if (auto* message = std::get_if<std::string>(&outcome)) {
            response.sidecar = SidecarReport{std::nullopt, std::nullopt, *message};
        } else {
            auto& parsed = std::get<Sidecar::Parsed>(outcome);
            response.sidecar = SidecarReport{true, std::nullopt, std::nullopt};
            fields = parsed.fields;
            const auto& marks = parsed.marks;
            if (marks.rating || marks.reject || marks.label) response.sidecarMarks = marks;
        }
    }
    if (request.orientation && *request.orientation >= 1 && *request.orientation <= 8) {
        if (!fields) fields = Sidecar::Fields{};
        fields->orientation = *request.orientation;
    }

    if (auto answered = specialRoad(request, response, legacy, fields)) return *answered;

    // FIXME: crops are not cut yet: the whole picture is decoded at the bound.
    const std::int64_t edge = bound;

    auto road = decodePicture(request, edge, fields);
    std::vector<std::uint8_t> webp;
    std::optional<DecodeError> failure;
    if (road) {
        if (fields) road->properties = Sidecar::merge(*fields, std::move(road->properties), !legacy);
        auto encoded = WebPEncoder::encode(road->picture, request.quality);
        if (encoded) webp = std::move(encoded).value();
        else failure = encoded.error();
    } else {
        failure = road.error();
    }

    if (!failure) {
        response.webpBase64 = Base64::encode(webp);
        const std::int64_t width = road->summarySizeIsPicture ? road->picture.width() : road->summaryWidth;
        const std::int64_t height = road->summarySizeIsPicture ? road->picture.height() : road->summaryHeight;
        response.summary = Metadata::summarize(road->properties, width, height, road->format);
        response.exif = Metadata::encodable(road->properties);
        describe(response, road->picture, webp, request);
        return response;
    }

    // A short file is reported as such, never replaced by another rendering; legacy pictures
    // have no other renderer.
    if (legacy || *failure == DecodeError::cutShort) {
        response.error = description(*failure);
        response.sidecarMarks.reset();
        return response;
    }
    if (auto fallback = systemThumbnail(path, edge)) {
        if (auto encoded = WebPEncoder::encode(*fallback, request.quality)) {
            response.webpBase64 = Base64::encode(encoded.value());
            Summary summary;
            summary.width = fallback->width(), summary.height = fallback->height();
            summary.format = ImageDecoder::formatName(ContentType::forExtension(ContentType::extensionOf(path)), path);
            response.summary = summary;
            describe(response, *fallback, encoded.value(), request);
            response.usedFallback = true;
            if (response.sidecar && response.sidecar->read.value_or(false)) response.sidecar->merged = false;
            return response;
        }
    }
    response.error = description(*failure);
    response.sidecarMarks.reset();
    return response;
}

}  // namespace Router
