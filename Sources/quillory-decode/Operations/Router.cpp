#include "Operations/Router.hpp"

#include "Analysis/FeaturePrint.hpp"
#include "Analysis/Keywords.hpp"
#include "Decoding/ImageDecoder.hpp"
#include "Decoding/MovieDecoder.hpp"
#include "Decoding/PanoramaPoster.hpp"
#include "Decoding/QTVR.hpp"
#include "Decoding/QuickLookFallback.hpp"
#include "Decoding/Sphere.hpp"
#include "Decoding/Stereo.hpp"
#include "Decoding/ThumbnailCrop.hpp"
#include "Decoding/VideoSphere.hpp"
#include "Encoding/WebPEncoder.hpp"
#include "Execution/BoundedCall.hpp"
#include "Metadata/DevelopedSource.hpp"
#include "Metadata/Metadata.hpp"
#include "Metadata/Sidecar.hpp"

#include "CatalogPreview/PICTDecoder.hpp"

#include "Platform/Image/PictureSource.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Support/Base64.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <filesystem>
#include <string_view>

namespace Router {
namespace {

using PlatformImage::Picture;

// The sides a decode may ask for: no thumbnail smaller than an icon, none larger than a screen.
constexpr std::int64_t smallestEdge = 16;
constexpr std::int64_t largestEdge = 8192;

// What the picture roads hand to their common end.
struct Rendition {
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
    const auto wait = request.warmUp.value_or(false) ? Keywords::TextWait::warmUp : Keywords::TextWait::limited;
    Keywords::Outcome keywords = Keywords::generate(picture, wait);
    response.keywords = std::move(keywords.keywords);
    if (keywords.reason) response.keywordsReason = std::move(keywords.reason);
    if (BoundedCall::abandoned() > 0) response.textRecognitionHeld = true;
    // The print is made from what the host receives: the WebP thumbnail decoded again.
    // The thumbnail is already small: it is decoded whole.
    auto thumbnail = FeaturePrint::pictureFromBytes(webp, PlatformImage::maxSide);
    if (!thumbnail) {
        response.featurePrintReason = "the thumbnail bytes did not decode";
        return;
    }
    FeaturePrint::Outcome print = FeaturePrint::generate(thumbnail->picture);
    if (print.print) {
        response.featurePrint = Base64::encode(print.print->data);
        response.featurePrintSize = print.print->sourceEdge;
    } else {
        response.featurePrintReason = std::move(print.reason);
    }
}

// What an answer says of the picture: its summary at the size given, and its map.
struct Facts {
    const PropertyMap& properties;
    std::int64_t width = 0;
    std::int64_t height = 0;
    const std::string& format;
};

void setFacts(DecodeResponse& response, const Facts& facts) {
    response.summary = Metadata::summarize(facts.properties, facts.width, facts.height, facts.format);
    response.exif = Metadata::encodable(facts.properties);
}

// The tail of every answer that carries a thumbnail: its bytes, the facts (when the road has not
// given them already) and the analyses of what the host receives.
DecodeResponse withThumbnail(DecodeResponse response, const Picture& picture, const std::vector<std::uint8_t>& webp,
                             const DecodeRequest& request, const std::optional<Facts>& facts) {
    response.webpBase64 = Base64::encode(webp);
    if (facts) setFacts(response, *facts);
    describe(response, picture, webp, request);
    return response;
}

// The poster view a request asks for.
std::optional<PanoramaPoster::ViewAngles> requestedView(const DecodeRequest& request) {
    if (!request.view) return std::nullopt;
    return PanoramaPoster::ViewAngles{request.view->pan, request.view->tilt, request.view->fov};
}

// The request's projection, its default view replaced by the requested one.
std::optional<VideoProjection> viewedProjection(const DecodeRequest& request) {
    if (!request.projection) return std::nullopt;
    VideoProjection projection = *request.projection;
    if (request.view) {
        projection.defaultPan = request.view->pan;
        projection.defaultTilt = request.view->tilt;
        projection.defaultFOV = request.view->fov;
    }
    return projection;
}

// A poster brought to the bound and encoded.
Result<std::pair<Picture, std::vector<std::uint8_t>>, DecodeError> finishedPoster(
    const PanoramaPoster::Geometry& geometry, const std::vector<Picture>& images, std::int64_t bound, float quality) {
    auto poster = PanoramaPoster::render(geometry, images);
    if (!poster) return fail(poster.error());
    auto scaled = PanoramaPoster::scaled(poster.value(), bound);
    if (!scaled) return fail(scaled.error());
    auto encoded = WebPEncoder::encode(scaled.value(), quality);
    if (!encoded) return fail(encoded.error());
    return std::pair{std::move(scaled).value(), std::move(encoded).value()};
}

// A QuickTime VR panorama movie; always answers.
DecodeResponse handlePanorama(const DecodeRequest& request, DecodeResponse response,
                              const std::optional<Sidecar::Fields>& fields, std::int64_t bound) {
    auto failed = [&](std::string text) {
        response.error = std::move(text);
        response.summary.reset();
        response.exif.reset();
        response.sidecarMarks.reset();
        return response;
    };
    const std::filesystem::path path(request.path);
    auto panorama = QTVR::read(path);
    if (!panorama) return failed(panorama.error().description());
    PropertyMap properties = QTVR::properties(panorama.value(), path);
    if (fields) properties = Sidecar::merge(*fields, std::move(properties), Sidecar::Orientation::leave);
    const std::int64_t width = panorama->images.empty() ? 0 : panorama->images.front().width();
    const std::int64_t height = panorama->images.empty() ? 0 : panorama->images.front().height();
    setFacts(response, Facts{properties, width, height, "QTVR"});
    if (request.factsOnly.value_or(false)) return response;

    PanoramaPoster::Geometry geometry = QTVR::geometry(panorama.value());
    if (auto view = requestedView(request)) geometry.view = view;
    auto poster = finishedPoster(geometry, panorama->images, bound, request.quality);
    if (!poster) return failed(description(poster.error()));
    auto& [picture, webp] = poster.value();
    return withThumbnail(std::move(response), picture, webp, request, std::nullopt);
}

// Any movie the movie decoder takes; always answers.
DecodeResponse handleMovie(const DecodeRequest& request, DecodeResponse response,
                           const std::optional<Sidecar::Fields>& fields, std::int64_t bound) {
    auto failed = [&](const MovieDecoder::Failure& failure) {
        response.error = MovieDecoder::description(failure);
        response.sidecarMarks.reset();
        return response;
    };
    const std::filesystem::path path(request.path);
    if (request.factsOnly.value_or(false)) {
        auto opened = MovieDecoder::open(path, request.projection);
        if (!opened) return failed(opened.error());
        MovieDecoder::Described& described = opened.value().described;
        std::int64_t width = described.width, height = described.height;
        if (request.stereo) {
            if (auto eye = Stereo::framePacked(*request.stereo)) {
                const Stereo::Size shown = eye->size(width, height);
                width = shown.width, height = shown.height;
                described.properties = eye->annotate(std::move(described.properties));
            }
        }
        if (fields) described.properties = Sidecar::merge(*fields, std::move(described.properties), Sidecar::Orientation::leave);
        setFacts(response, Facts{described.properties, width, height, described.format});
        return response;
    }
    auto decoded = MovieDecoder::decode(path, bound, request.stereo, viewedProjection(request), request.seconds);
    if (!decoded) return failed(decoded.error());
    MovieDecoder::Decoded& poster = decoded.value();
    if (fields) poster.properties = Sidecar::merge(*fields, std::move(poster.properties), Sidecar::Orientation::leave);
    auto encoded = WebPEncoder::encode(poster.picture, request.quality);
    if (!encoded) return failed(encoded.error());
    if (poster.blank) response.frameBlank = true;
    return withThumbnail(std::move(response), poster.picture, encoded.value(), request,
                         Facts{poster.properties, poster.picture.width(), poster.picture.height(), poster.format});
}

// A still frame of 360-degree video; declines (nothing) whenever a step fails.
std::optional<DecodeResponse> handleVideoSphereFrame(const DecodeRequest& request, const VideoProjection& projection,
                                                     DecodeResponse response,
                                                     const std::optional<Sidecar::Fields>& fields, std::int64_t bound) {
    const std::optional<std::int64_t> orientation = fields ? fields->orientation : std::nullopt;
    auto size = ImageDecoder::displaySize(request.path, orientation, request.stereo);
    if (!size) return std::nullopt;
    auto edge = VideoSphere::decodeEdge(projection, size->width, size->height);
    if (!edge) return std::nullopt;
    auto decoded = ImageDecoder::decode(request.path, *edge, orientation, request.stereo);
    if (!decoded) return std::nullopt;
    PropertyMap properties = std::move(decoded->properties);
    if (fields) properties = Sidecar::merge(*fields, std::move(properties), Sidecar::Orientation::write);
    auto geometry = VideoSphere::geometry(projection, size->width, size->height);
    if (!geometry) return std::nullopt;
    auto poster = finishedPoster(*geometry, {decoded->picture}, bound, request.quality);
    if (!poster) return std::nullopt;
    auto& [picture, webp] = poster.value();
    return withThumbnail(std::move(response), picture, webp, request,
                         Facts{properties, size->width, size->height, decoded->format});
}

// A photo sphere; declines (nothing) whenever a step fails.
std::optional<DecodeResponse> handleSphere(const DecodeRequest& request, const Sphere::Found& found,
                                           DecodeResponse response, const std::optional<Sidecar::Fields>& fields,
                                           std::int64_t bound) {
    const std::int64_t edge = Sphere::posterDecodeEdge(found, requestedView(request));
    const std::optional<std::int64_t> orientation = fields ? fields->orientation : std::nullopt;
    auto decoded = ImageDecoder::decode(request.path, edge, orientation, std::nullopt,
                                        {.frame = ImageDecoder::Frame::whole});
    if (!decoded) return std::nullopt;
    PropertyMap properties = std::move(decoded->properties);
    properties["{Panorama}"] = found.facts.dictionary();
    if (fields) properties = Sidecar::merge(*fields, std::move(properties), Sidecar::Orientation::write);

    const PanoramaPoster::Geometry geometry = Sphere::geometry(found, requestedView(request));
    auto poster = finishedPoster(geometry, {decoded->picture}, bound, request.quality);
    if (!poster) return std::nullopt;
    auto& [picture, webp] = poster.value();
    return withThumbnail(std::move(response), picture, webp, request,
                         Facts{properties, found.width, found.height, decoded->format});
}

// The system's thumbnail of a file the decoders could not read, cut to the region and encoded, and
// the size of the whole thumbnail.
struct SystemThumbnail {
    Picture picture;
    std::vector<std::uint8_t> webp;
    QuickLookFallback::Size whole;
};
Result<SystemThumbnail, DecodeError> systemThumbnail(const std::filesystem::path& path, std::int64_t edge,
                                                     const std::optional<ThumbnailCrop::Rect>& rect,
                                                     std::int64_t bound, float quality) {
    auto thumbnail = QuickLookFallback::thumbnail(path, static_cast<int>(edge), QuickLookFallback::Ceiling::capped);
    if (!thumbnail) return fail(thumbnail.error());
    Picture picture = std::move(thumbnail).value();
    const QuickLookFallback::Size whole{picture.width(), picture.height()};
    if (rect) {
        auto cut = ThumbnailCrop::crop(picture, *rect, bound);
        if (!cut) return fail(cut.error());
        picture = std::move(cut).value();
    }
    auto encoded = WebPEncoder::encode(picture, quality);
    if (!encoded) return fail(encoded.error());
    return SystemThumbnail{std::move(picture), std::move(encoded).value(), whole};
}

// One decode request on its way along the roads.
struct Trip {
    const DecodeRequest& request;
    std::filesystem::path path;
    bool legacy = false;  // a QuickDraw picture
    std::optional<Sidecar::Fields> fields;
    std::int64_t bound = 0;
    std::optional<ThumbnailCrop::Rect> rect;
    std::int64_t edge = 0;  // the long side the picture roads decode at, larger for a crop
    DecodeResponse response;  // what every answer starts from: the id and the sidecar's report
    std::optional<DecodeError> failure;  // why the picture roads could not answer
};

std::optional<std::int64_t> orientationOf(const Trip& trip) {
    return trip.fields ? trip.fields->orientation : std::nullopt;
}

// The end of every picture road: the picture cut to the region, its map merged with the
// sidecar and its thumbnail encoded. A failure answers at once for a QuickDraw picture (it has
// no other renderer), for a short file (never replaced by another rendering), and for a picture
// too large to decode or whose bounded decoder was stopped (the system's thumbnailer would read
// it whole, without a bound); any other is kept for the system fallback.
std::optional<DecodeResponse> finishPicture(Trip& trip, Result<Rendition, DecodeError> road) {
    const DecodeRequest& request = trip.request;
    DecodeResponse response = trip.response;
    std::vector<std::uint8_t> webp;
    std::optional<DecodeError> failure;
    if (road && trip.rect) {
        auto cut = ThumbnailCrop::crop(road->picture, *trip.rect, trip.bound);
        if (cut) road->picture = std::move(cut).value();
        else failure = cut.error();
    }
    if (road && !failure) {
        const auto orientation = trip.legacy ? Sidecar::Orientation::leave : Sidecar::Orientation::write;
        if (trip.fields) road->properties = Sidecar::merge(*trip.fields, std::move(road->properties), orientation);
        auto encoded = WebPEncoder::encode(road->picture, request.quality);
        if (encoded) webp = std::move(encoded).value();
        else failure = encoded.error();
    } else if (!road) {
        failure = road.error();
    }

    if (!failure) {
        const std::int64_t width = road->summarySizeIsPicture ? road->picture.width() : road->summaryWidth;
        const std::int64_t height = road->summarySizeIsPicture ? road->picture.height() : road->summaryHeight;
        return withThumbnail(std::move(response), road->picture, webp, request,
                             Facts{road->properties, width, height, road->format});
    }
    if (trip.legacy || *failure == DecodeError::cutShort || *failure == DecodeError::tooLarge ||
        *failure == DecodeError::decoderStopped) {
        response.error = description(*failure);
        response.sidecarMarks.reset();
        return response;
    }
    trip.failure = failure;
    return std::nullopt;
}

// Decode's end of each road. A road that takes a request answers it or declines (nothing), and
// the next road that takes it goes on.

std::optional<DecodeResponse> panoramaRoad(Trip& trip) {
    return handlePanorama(trip.request, trip.response, trip.fields, trip.bound);
}

std::optional<DecodeResponse> movieRoad(Trip& trip) {
    return handleMovie(trip.request, trip.response, trip.fields, trip.bound);
}

std::optional<DecodeResponse> videoSphereRoad(Trip& trip) {
    return handleVideoSphereFrame(trip.request, *viewedProjection(trip.request), trip.response, trip.fields,
                                  trip.bound);
}

std::optional<DecodeResponse> sphereRoad(Trip& trip) {
    auto found = Sphere::read(trip.path, orientationOf(trip));
    if (!found) return std::nullopt;
    return handleSphere(trip.request, *found, trip.response, trip.fields, trip.bound);
}

std::optional<DecodeResponse> quickDrawRoad(Trip& trip) {
    auto decoded = PICTDecoder::decode(trip.request.path, static_cast<int>(trip.edge), PICTDecoder::Enlarge::toMaxPixel);
    if (!decoded) {
        if (auto failure = decoded.error().decodeError()) return finishPicture(trip, fail(*failure));
        // What could not be read (the file, the picture's header) answers in its own words.
        DecodeResponse response = trip.response;
        response.error = decoded.error().description();
        response.sidecarMarks.reset();
        return response;
    }
    return finishPicture(trip, Rendition{std::move(decoded->picture), std::move(decoded->properties),
                                         std::move(decoded->format)});
}

// The rendition's pixels with the facts of the picture it was developed from.
std::optional<DecodeResponse> developedSourceRoad(Trip& trip) {
    const DecodeSource& source = *trip.request.source;
    PropertyMap properties = DevelopedSource::properties(source);
    std::optional<std::int64_t> turn = orientationOf(trip);
    if (!turn) {
        double stored = 0;
        auto found = properties.find("Orientation");
        if (found != properties.end() && found->second.number(stored) && std::isfinite(stored) &&
            std::fabs(stored) < 1e9)
            turn = static_cast<std::int64_t>(stored);
    }
    auto decoded = ImageDecoder::decode(trip.request.path, trip.edge, turn, std::nullopt);
    if (!decoded) return finishPicture(trip, fail(decoded.error()));
    const std::filesystem::path sourcePath(source.path);
    std::string format =
        ContentType::formatName(ContentType::forExtension(ContentType::extensionOf(sourcePath)), sourcePath);
    return finishPicture(trip, Rendition{std::move(decoded->picture), std::move(properties), std::move(format)});
}

// A page document's summary gives the page's natural size, whatever size its thumbnail is.
std::optional<DecodeResponse> vectorPageRoad(Trip& trip) {
    auto decoded = ImageDecoder::decodeVectorPage(trip.request.path, trip.edge, orientationOf(trip), trip.request.stereo);
    if (!decoded) return finishPicture(trip, fail(decoded.error()));
    if (!*decoded) return std::nullopt;
    ImageDecoder::DecodedDocument& document = **decoded;
    Rendition road{std::move(document.decoded.picture), std::move(document.decoded.properties),
                   std::move(document.decoded.format)};
    road.summaryWidth = document.natural.width, road.summaryHeight = document.natural.height;
    road.summarySizeIsPicture = false;
    return finishPicture(trip, std::move(road));
}

std::optional<DecodeResponse> pictureRoad(Trip& trip) {
    auto decoded = ImageDecoder::decode(trip.request.path, trip.edge, orientationOf(trip), trip.request.stereo);
    if (!decoded) return finishPicture(trip, fail(decoded.error()));
    return finishPicture(trip, Rendition{std::move(decoded->picture), std::move(decoded->properties),
                                         std::move(decoded->format)});
}

// The system's thumbnail of a file the picture roads could not read; always answers.
std::optional<DecodeResponse> systemFallbackRoad(Trip& trip) {
    const DecodeRequest& request = trip.request;
    DecodeResponse response = trip.response;
    const DecodeError failure = *trip.failure;
    auto fallback = systemThumbnail(trip.path, trip.edge, trip.rect, trip.bound, request.quality);
    if (!fallback) {
        // A picture the decoder read but found empty says more than the system's refusal.
        response.error = description(failure == DecodeError::drewNothing ? failure : fallback.error());
        response.sidecarMarks.reset();
        return response;
    }
    auto& [picture, bytes, whole] = fallback.value();
    // The system's thumbnail says nothing of the file but its type and, where its header reads,
    // the picture's own size (as the header of a kind only the thumbnailer reads tells it, the
    // picture the thumbnailer draws, as an icon's entry it draws, where the thumbnail is that
    // picture brought to its size; else as the picture layer reads it): a summary without a map.
    // Only a file whose size nothing here reads is summed up at the thumbnail's.
    Summary summary;
    summary.width = picture.width(), summary.height = picture.height();
    if (auto declared = QuickLookFallback::declaredSize(trip.path);
        declared && QuickLookFallback::isDrawnAs(*declared, whole))
        summary.width = declared->width, summary.height = declared->height;
    else if (auto shown = ImageDecoder::displaySize(trip.path, orientationOf(trip), request.stereo))
        summary.width = shown->width, summary.height = shown->height;
    summary.format =
        ContentType::formatName(ContentType::forExtension(ContentType::extensionOf(trip.path)), trip.path);
    response.summary = summary;
    response = withThumbnail(std::move(response), picture, bytes, request, std::nullopt);
    response.usedFallback = true;
    if (response.sidecar && response.sidecar->read.value_or(false)) response.sidecar->merged = false;
    return response;
}

// Decode's end of a road; the roads decode never takes have none.
std::optional<DecodeResponse> travel(Road road, Trip& trip) {
    switch (road) {
    case Road::quickTimeVR: return panoramaRoad(trip);
    case Road::movie: return movieRoad(trip);
    case Road::videoSphereFrame: return videoSphereRoad(trip);
    case Road::photoSphere: return sphereRoad(trip);
    case Road::quickDraw: return quickDrawRoad(trip);
    case Road::developedSource: return developedSourceRoad(trip);
    case Road::vectorPage: return vectorPageRoad(trip);
    case Road::picture: return pictureRoad(trip);
    case Road::systemFallback: return systemFallbackRoad(trip);
    case Road::framePacked:
    case Road::wholeFile: break;
    }
    return std::nullopt;
}

// The operations a road serves, as bits.
using Operations = unsigned;
constexpr Operations bit(Operation operation) { return 1u << static_cast<unsigned>(operation); }
constexpr Operations decode = bit(Operation::decode), exportPicture = bit(Operation::exportPicture),
                     signature = bit(Operation::signature), panorama = bit(Operation::panorama),
                     print = bit(Operation::print), analyze = bit(Operation::analyze);

// Each road's sniff: whether it takes the file. A road that declines what is not its own
// (photo spheres, vector pages) takes every file it may be asked about.
bool isQuickTimeVR(Walk& walk) {
    const std::filesystem::path& path = walk.file().path;
    return ContentType::extensionOf(path) == "mov" && QTVR::sniff(path).has_value();
}
bool isMovie(Walk& walk) { return MovieDecoder::handles(walk.file().path); }
bool isProjected(Walk& walk) { return walk.file().projected; }
// QuickDraw pictures and developed renditions never take decode's spherical roads.
bool mayBeSpherical(Walk& walk) { return !walk.isQuickDraw() && !walk.file().developed; }
bool isProjectedPicture(Walk& walk) { return mayBeSpherical(walk) && walk.file().projected; }
bool isFramePacked(Walk& walk) { return walk.file().framePacked; }
bool isQuickDraw(Walk& walk) { return walk.isQuickDraw(); }
bool isDeveloped(Walk& walk) { return walk.file().developed; }
bool anyFile(Walk&) { return true; }

// One row: a road, its sniff, and the operations that may take it.
struct Row {
    Road road;
    std::string_view name;  // what the road is for, for its readers
    bool (*takes)(Walk&);
    Operations operations;
};

// The roads in the order they are tried. Where operations differ, the table says so:
// - export and panorama never make a poster of a sphere here: export turns a projected source
//   flat after it is read, panorama writes the sphere's own picture;
// - decode keeps QuickDraw pictures and developed renditions off its spherical roads, and
//   signature tries both spherical roads on every file before the QuickDraw decoder;
// - signature cuts a stereo pair by the request's packing before the picture roads;
// - print and analyze decode the file's bytes whole and take no other road;
// - a failed picture road leaves decode and export the system's thumbnail.
constexpr Row rows[] = {
    {Road::quickTimeVR, "QuickTime VR panorama", isQuickTimeVR, decode | exportPicture | signature | panorama},
    {Road::movie, "movie", isMovie, decode | exportPicture | signature},
    {Road::videoSphereFrame, "360-degree video frame", isProjectedPicture, decode},
    {Road::videoSphereFrame, "360-degree video frame", isProjected, signature},
    {Road::photoSphere, "photo sphere", mayBeSpherical, decode},
    {Road::photoSphere, "photo sphere", anyFile, signature | panorama},
    {Road::framePacked, "stereo pair", isFramePacked, signature},
    {Road::quickDraw, "QuickDraw picture", isQuickDraw, decode | exportPicture | signature},
    {Road::developedSource, "developed source", isDeveloped, decode},
    {Road::vectorPage, "vector page", anyFile, decode},
    {Road::picture, "picture", anyFile, decode | exportPicture | signature},
    {Road::wholeFile, "the file's bytes", anyFile, print | analyze},
    {Road::systemFallback, "system fallback", anyFile, decode | exportPicture},
};

}  // namespace

Walk::Walk(Operation operation, File file) : operation_(operation), file_(std::move(file)) {}

bool Walk::isQuickDraw() {
    if (!quickDraw_) quickDraw_ = PICTDecoder::handles(file_.path);
    return *quickDraw_;
}

std::optional<Road> Walk::next() {
    while (row_ < std::size(rows)) {
        const Row& row = rows[row_++];
        if ((row.operations & bit(operation_)) && row.takes(*this)) return row.road;
    }
    return std::nullopt;
}

std::optional<Road> roadFor(Operation operation, File file) { return Walk(operation, std::move(file)).next(); }

DecodeResponse handle(const DecodeRequest& request) {
    // The roads that try a file in turn each open it; it is read once for all of them.
    PlatformImage::SourceReuse reuse;
    Trip trip{request};
    trip.response.id = request.id;
    trip.response.usedFallback = false;
    trip.bound = std::clamp(request.maxPixel, smallestEdge, largestEdge);
    trip.path = request.path;
    Walk walk(Operation::decode,
              {trip.path, request.projection.has_value(), false, request.source.has_value()});
    trip.legacy = walk.isQuickDraw();

    if (request.sidecar) {
        auto outcome = Sidecar::read(*request.sidecar);
        if (!outcome) {
            trip.response.sidecar = SidecarReport{std::nullopt, std::nullopt, outcome.error().description()};
        } else {
            auto& parsed = outcome.value();
            trip.response.sidecar = SidecarReport{true, std::nullopt, std::nullopt};
            trip.fields = parsed.fields;
            const auto& marks = parsed.marks;
            if (marks.rating || marks.reject || marks.label) trip.response.sidecarMarks = marks;
        }
    }
    if (request.orientation && *request.orientation >= 1 && *request.orientation <= 8) {
        if (!trip.fields) trip.fields = Sidecar::Fields{};
        trip.fields->orientation = *request.orientation;
    }
    trip.rect = ThumbnailCrop::clamped(request.crop);
    trip.edge = trip.rect ? ThumbnailCrop::decodeEdge(trip.bound, *trip.rect) : trip.bound;

    while (auto road = walk.next()) {
        // Once a picture road has failed only the system fallback is left, and it is left for
        // nothing else.
        if (trip.failure.has_value() != (*road == Road::systemFallback)) continue;
        if (auto answered = travel(*road, trip)) return std::move(*answered);
    }
    // The picture road answers or leaves a failure, and the system fallback then answers.
    assert(false && "no decode road answered");
    DecodeResponse response = trip.response;
    response.error = description(DecodeError::noImage);
    return response;
}

}  // namespace Router
