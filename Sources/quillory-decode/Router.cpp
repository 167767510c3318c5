/*
 * Turns one decode request into its answer: a WebP thumbnail in Base64 no larger than the bound,
 * with a summary, exif and, unless only a thumbnail is asked, keywords and a feature print. handle
 * first gathers the sidecar's fields and the request's orientation, then offers the file to the
 * special roads: QuickTime VR panoramas, movies, 360-degree video frames and photo spheres. The
 * panorama and movie roads always answer, while the spherical ones may decline. Otherwise
 * decodePicture reads the file through the PICT, developed-source or ordinary decoder, and the
 * crop, sidecar merge and WebP encoding follow. When that fails, the system thumbnail stands in,
 * unless the file is a PICT or was cut short.
 */
#include "Router.hpp"

#include "BoundedCall.hpp"
#include "DevelopedSource.hpp"
#include "FeaturePrint.hpp"
#include "ImageDecoder.hpp"
#include "Keywords.hpp"
#include "Metadata.hpp"
#include "MovieDecoder.hpp"
#include "QTVR.hpp"
#include "Sidecar.hpp"
#include "PanoramaPoster.hpp"
#include "QuickLookFallback.hpp"
#include "Sphere.hpp"
#include "Stereo.hpp"
#include "ThumbnailCrop.hpp"
#include "VideoSphere.hpp"
#include "WebPEncoder.hpp"

#include "CatalogPreview/PICTDecoder.hpp"

#include "Platform/Types/ContentType.hpp"
#include "Support/Base64.hpp"

#include <algorithm>
#include <cmath>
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
    // These are used only when summarySizeIsPicture is false. They hold the natural size of a
    // vector drawing, reported in place of the rendered picture's size.
    std::int64_t summaryWidth = 0;
    std::int64_t summaryHeight = 0;
    bool summarySizeIsPicture = true;  // the picture's own size, taken after the crop
};

// The analyses every road that yields a thumbnail shares.
void describe(DecodeResponse& response, const Picture& picture, const std::vector<std::uint8_t>& webp,
              const DecodeRequest& request) {
    // A thumbnail-only request skips both keywords and the print, so those members stay unset and
    // are left out of the answer.
    if (request.thumbnailOnly.value_or(false)) return;
    Keywords::Outcome keywords = Keywords::generate(picture, request.warmUp.value_or(false));
    response.keywords = std::move(keywords.keywords);
    if (keywords.reason) response.keywordsReason = std::move(keywords.reason);
    // A nonzero abandoned count from BoundedCall marks text recognition as held back for this
    // answer.
    if (BoundedCall::abandoned() > 0) response.textRecognitionHeld = true;
    // The print is made from what the host receives: the WebP thumbnail decoded again.
    auto thumbnail = FeaturePrint::pictureFromBytes(webp);
    // When the thumbnail does not decode, the keywords already set are kept, and only the reason
    // no print was made is recorded.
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

// The poster view a request asks for.
std::optional<PanoramaPoster::ViewAngles> requestedView(const DecodeRequest& request) {
    if (!request.view) return std::nullopt;
    return PanoramaPoster::ViewAngles{request.view->pan, request.view->tilt, request.view->fov};
}

// The request's projection, its default view replaced by the requested one.
std::optional<VideoProjection> viewedProjection(const DecodeRequest& request) {
    if (!request.projection) return std::nullopt;
    VideoProjection projection = *request.projection;
    // Only the three default angles change. The rest of the projection stays as the request gave
    // it, and without a view the projection passes through as is.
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
    // Each step's error is passed on unchanged, so the caller learns whether rendering, scaling or
    // encoding failed.
    auto poster = PanoramaPoster::render(geometry, images);
    if (!poster) return fail(poster.error());
    auto scaled = PanoramaPoster::scaled(poster.value(), bound);
    if (!scaled) return fail(scaled.error());
    auto encoded = WebPEncoder::encode(scaled.value(), quality);
    if (!encoded) return fail(encoded.error());
    // The scaled picture is returned, not the raw poster, so describe analyses the same size the
    // WebP holds.
    return std::pair{std::move(scaled).value(), std::move(encoded).value()};
}

// A QuickTime VR panorama movie; always answers.
DecodeResponse handlePanorama(const DecodeRequest& request, DecodeResponse response,
                              const std::optional<Sidecar::Fields>& fields, std::int64_t bound) {
    // Every failure clears summary, exif and sidecar marks, so a failed answer carries its error
    // beside only the id and the sidecar report.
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
    if (fields) properties = Sidecar::merge(*fields, std::move(properties), false);
    // The summary size comes from the first image, so a panorama without images reports 0 by 0.
    const std::int64_t width = panorama->images.empty() ? 0 : panorama->images.front().width();
    const std::int64_t height = panorama->images.empty() ? 0 : panorama->images.front().height();
    response.summary = Metadata::summarize(properties, width, height, "QTVR");
    response.exif = Metadata::encodable(properties);
    // A facts-only request stops here, with summary and exif but no thumbnail.
    if (request.factsOnly.value_or(false)) return response;

    PanoramaPoster::Geometry geometry = QTVR::geometry(panorama.value());
    // A requested view replaces the movie's own. Without one, the geometry keeps the view
    // QTVR::geometry gave it.
    if (auto view = requestedView(request)) geometry.view = view;
    auto poster = finishedPoster(geometry, panorama->images, bound, request.quality);
    if (!poster) return failed(description(poster.error()));
    auto& [picture, webp] = poster.value();
    response.webpBase64 = Base64::encode(webp);
    describe(response, picture, webp, request);
    return response;
}

// Any movie the movie decoder takes; always answers.
DecodeResponse handleMovie(const DecodeRequest& request, DecodeResponse response,
                           const std::optional<Sidecar::Fields>& fields, std::int64_t bound) {
    // Only the marks are cleared, because summary and exif are filled only after every step has
    // succeeded, so a failed answer never carries them.
    auto failed = [&](const MovieDecoder::Failure& failure) {
        response.error = MovieDecoder::description(failure);
        response.sidecarMarks.reset();
        return response;
    };
    const std::filesystem::path path(request.path);
    if (request.factsOnly.value_or(false)) {
        auto opened = MovieDecoder::open(path, request.projection);
        if (!opened) return failed(opened.error());
        MovieDecoder::Described& described = opened.value();
        std::int64_t width = described.width, height = described.height;
        // Only frame-packed stereo changes the reported size and annotates the properties. Any
        // other stereo request reports the decoder's full size.
        if (request.stereo) {
            if (auto eye = Stereo::framePacked(*request.stereo)) {
                const Stereo::Size shown = eye->size(width, height);
                width = shown.width, height = shown.height;
                described.properties = eye->annotate(std::move(described.properties));
            }
        }
        // In the facts-only path the sidecar is merged after the stereo annotation, so the
        // sidecar's fields see the annotated properties.
        if (fields) described.properties = Sidecar::merge(*fields, std::move(described.properties), false);
        response.summary = Metadata::summarize(described.properties, width, height, described.format);
        response.exif = Metadata::encodable(described.properties);
        return response;
    }
    auto decoded = MovieDecoder::decode(path, bound, request.stereo, viewedProjection(request), request.seconds);
    if (!decoded) return failed(decoded.error());
    MovieDecoder::Decoded& poster = decoded.value();
    if (fields) poster.properties = Sidecar::merge(*fields, std::move(poster.properties), false);
    auto encoded = WebPEncoder::encode(poster.picture, request.quality);
    if (!encoded) return failed(encoded.error());
    response.webpBase64 = Base64::encode(encoded.value());
    // frameBlank is set only when true, so an ordinary frame leaves the member out.
    if (poster.blank) response.frameBlank = true;
    response.summary = Metadata::summarize(poster.properties, poster.picture.width(), poster.picture.height(), poster.format);
    response.exif = Metadata::encodable(poster.properties);
    describe(response, poster.picture, encoded.value(), request);
    return response;
}

// A still frame of 360-degree video; declines (nothing) whenever a step fails.
std::optional<DecodeResponse> handleVideoSphereFrame(const DecodeRequest& request, const VideoProjection& projection,
                                                     DecodeResponse response,
                                                     const std::optional<Sidecar::Fields>& fields, std::int64_t bound) {
    // The orientation from the sidecar or the request turns the frame before its displayed size
    // feeds the sphere's edge and geometry.
    const std::optional<std::int64_t> orientation = fields ? fields->orientation : std::nullopt;
    auto size = ImageDecoder::displaySize(request.path, orientation, request.stereo);
    if (!size) return std::nullopt;
    // The decode edge comes from the projection and the displayed size, not from bound. bound
    // applies only when finishedPoster scales the rendered poster.
    auto edge = VideoSphere::decodeEdge(projection, size->width, size->height);
    if (!edge) return std::nullopt;
    auto decoded = ImageDecoder::decode(request.path, *edge, orientation, request.stereo, false, false);
    if (!decoded) return std::nullopt;
    PropertyMap properties = std::move(decoded->properties);
    if (fields) properties = Sidecar::merge(*fields, std::move(properties), true);
    auto geometry = VideoSphere::geometry(projection, size->width, size->height);
    if (!geometry) return std::nullopt;
    auto poster = finishedPoster(*geometry, {decoded->picture}, bound, request.quality);
    if (!poster) return std::nullopt;
    auto& [picture, webp] = poster.value();
    response.webpBase64 = Base64::encode(webp);
    // The summary reports the source frame's displayed size, not the poster's.
    response.summary = Metadata::summarize(properties, size->width, size->height, decoded->format);
    response.exif = Metadata::encodable(properties);
    describe(response, picture, webp, request);
    return response;
}

// A photo sphere; declines (nothing) whenever a step fails.
std::optional<DecodeResponse> handleSphere(const DecodeRequest& request, const Sphere::Found& found,
                                           DecodeResponse response, const std::optional<Sidecar::Fields>& fields,
                                           std::int64_t bound) {
    const std::int64_t edge = Sphere::posterDecodeEdge(found, request.view);
    const std::optional<std::int64_t> orientation = fields ? fields->orientation : std::nullopt;
    auto decoded = ImageDecoder::decode(request.path, edge, orientation, std::nullopt, true, false);
    if (!decoded) return std::nullopt;
    PropertyMap properties = std::move(decoded->properties);
    // The sphere facts are added before the sidecar merge, so the merge works on them together
    // with the decoder's properties.
    properties["{Panorama}"] = found.facts.dictionary();
    if (fields) properties = Sidecar::merge(*fields, std::move(properties), true);

    const Sphere::Facts& facts = found.facts;
    PanoramaPoster::Geometry geometry;
    geometry.kind = static_cast<int>(PanoramaPoster::Kind::equirectangularSphere);
    geometry.width = found.width, geometry.height = found.height;
    // Panning right uncovers the right edge first: the right cover limits the smallest pan.
    geometry.minPan = 360 * facts.coverRight - 180;
    // A worked case: with coverLeft 0.1 and coverRight 0.2, pan runs from 360*0.2-180 = -108 to
    // 180-36 = 144 degrees. Tilt is derived the same way over 180 degrees from the top and bottom
    // covers.
    geometry.maxPan = 180 - 360 * facts.coverLeft;
    geometry.minTilt = 180 * facts.coverBottom - 90;
    geometry.maxTilt = 90 - 180 * facts.coverTop;
    // The field of view ranges over a fixed 0 to 120 degrees, whatever the file states.
    geometry.minFOV = 0, geometry.maxFOV = 120;
    geometry.defaultPan = facts.defaultPan, geometry.defaultTilt = facts.defaultTilt, geometry.defaultFOV = facts.defaultFOV;
    geometry.aspect = facts.aspect;
    geometry.coveredLeft = facts.coverLeft, geometry.coveredTop = facts.coverTop;
    // The covered region is a fraction of the full sphere. With covers of 0.1 on the left and 0.2
    // on the right, pixels fill 0.7 of the width, starting at 0.1.
    geometry.coveredWidth = 1 - facts.coverLeft - facts.coverRight;
    geometry.coveredHeight = 1 - facts.coverTop - facts.coverBottom;
    geometry.posePitch = facts.pitch, geometry.poseRoll = facts.roll;
    // This stays nullopt when the request names no view, leaving the default angles set above in
    // force.
    geometry.view = requestedView(request);
    auto poster = finishedPoster(geometry, {decoded->picture}, bound, request.quality);
    if (!poster) return std::nullopt;
    auto& [picture, webp] = poster.value();
    response.webpBase64 = Base64::encode(webp);
    // The sphere's full width and height from found are reported, not the size of the decoded
    // picture.
    response.summary = Metadata::summarize(properties, found.width, found.height, decoded->format);
    response.exif = Metadata::encodable(properties);
    describe(response, picture, webp, request);
    return response;
}

// The special roads of movies, panoramas and spheres. The panorama and movie roads always answer;
// the spherical ones may decline, and the road goes on to the picture decoders.
std::optional<DecodeResponse> specialRoad(const DecodeRequest& request, const DecodeResponse& response, bool legacy,
                                          const std::optional<Sidecar::Fields>& fields, std::int64_t bound) {
    const std::filesystem::path path(request.path);
    // The QuickTime VR check runs before the movie check, so a .mov that sniffs as a panorama is
    // never handed to the movie decoder.
    if (ContentType::extensionOf(path) == "mov" && QTVR::sniff(path)) return handlePanorama(request, response, fields, bound);
    if (MovieDecoder::handles(path)) return handleMovie(request, response, fields, bound);
    // PICT files and developed sources skip both spherical roads and go straight to the picture
    // decoders.
    if (legacy || request.source) return std::nullopt;
    if (auto projection = viewedProjection(request)) {
        // A video-sphere frame that declines still lets the photo-sphere check run on the same
        // file.
        if (auto answered = handleVideoSphereFrame(request, *projection, response, fields, bound)) return answered;
    }
    if (auto found = Sphere::read(path, fields ? fields->orientation : std::nullopt)) {
        if (auto answered = handleSphere(request, *found, response, fields, bound)) return answered;
    }
    return std::nullopt;
}

// The system's thumbnail of a file the decoders could not read, cut to the region and encoded.
Result<std::pair<Picture, std::vector<std::uint8_t>>, DecodeError> systemThumbnail(
    const std::filesystem::path& path, std::int64_t edge, const std::optional<ThumbnailCrop::Rect>& rect,
    std::int64_t bound, float quality) {
    // With beyondCeiling true, QuickLookFallback asks the system at its ceiling when the edge
    // exceeds that ceiling.
    auto thumbnail = QuickLookFallback::thumbnail(path, static_cast<int>(edge), /*beyondCeiling*/ true);
    if (!thumbnail) return fail(thumbnail.error());
    Picture picture = std::move(thumbnail).value();
    // The same region is cut from the system thumbnail, so a fallback answer shows the part of the
    // picture the request asked for.
    if (rect) {
        auto cut = ThumbnailCrop::crop(picture, *rect, bound);
        if (!cut) return fail(cut.error());
        picture = std::move(cut).value();
    }
    auto encoded = WebPEncoder::encode(picture, quality);
    if (!encoded) return fail(encoded.error());
    return std::pair{std::move(picture), std::move(encoded).value()};
}

Result<Road, DecodeError> decodePicture(const DecodeRequest& request, std::int64_t edge, bool legacy,
                                        const std::optional<Sidecar::Fields>& fields) {
    if (legacy) {
        auto decoded = PICTDecoder::decode(request.path, static_cast<int>(edge), /*enlarge*/ true);
        if (!decoded) return fail(decoded.error());
        // The PICT road keeps Road's defaults, so the summary reports the picture's own size.
        return Road{std::move(decoded->picture), std::move(decoded->properties), std::move(decoded->format)};
    }
    const std::optional<std::int64_t> orientation = fields ? fields->orientation : std::nullopt;
    if (request.source) {
        // The rendition's pixels with the facts of the picture it was developed from.
        const DecodeSource& source = *request.source;
        PropertyMap properties = DevelopedSource::properties(source);
        // Orientation from the sidecar or the request comes first. Only without one is the stored
        // Orientation property used.
        std::optional<std::int64_t> turn = orientation;
        if (!turn) {
            double stored = 0;
            auto found = properties.find("Orientation");
            // The stored number must be finite and under 1e9 in magnitude before the cast, so a
            // NaN or a huge value leaves the turn unset instead of overflowing the int64. For
            // example, 6.0 becomes 6.
            if (found != properties.end() && found->second.number(stored) && std::isfinite(stored) &&
                std::fabs(stored) < 1e9)
                turn = static_cast<std::int64_t>(stored);
        }
        auto decoded = ImageDecoder::decode(request.path, edge, turn, std::nullopt, false, false);
        if (!decoded) return fail(decoded.error());
        // The format is named from the source file's extension, not the rendition's, to match the
        // properties taken from it.
        const std::filesystem::path sourcePath(source.path);
        std::string format = ContentType::formatName(
            ContentType::forExtension(ContentType::extensionOf(sourcePath)), sourcePath);
        return Road{std::move(decoded->picture), std::move(properties), std::move(format)};
    }
    auto decoded = ImageDecoder::decodeDrawingVectors(request.path, edge, orientation, request.stereo);
    if (!decoded) return fail(decoded.error());
    auto& document = decoded.value();
    Road road{std::move(document.decoded.picture), std::move(document.decoded.properties),
              std::move(document.decoded.format)};
    // Only a drawing with a natural size reports that size. Every other picture reports its own
    // size after the crop.
    if (document.natural) {
        road.summaryWidth = document.natural->width, road.summaryHeight = document.natural->height;
        road.summarySizeIsPicture = false;
    }
    return road;
}

}  // namespace

DecodeResponse handle(const DecodeRequest& request) {
    DecodeResponse response;
    // usedFallback starts false, so the member appears in every answer. Only the system-thumbnail
    // road sets it true.
    response.id = request.id;
    response.usedFallback = false;
    // For example, maxPixel 0 becomes 16, 20000 becomes 8192, and any value in between stays as
    // given.
    const std::int64_t bound = std::clamp(request.maxPixel, smallestEdge, largestEdge);
    const std::filesystem::path path(request.path);
    const bool legacy = PICTDecoder::handles(path);

    std::optional<Sidecar::Fields> fields;
    if (request.sidecar) {
        // A sidecar that fails to read is reported with its message and contributes no fields. A
        // sidecar that reads is reported as read, with merged left unset.
        auto outcome = Sidecar::read(*request.sidecar);
        if (auto* message = std::get_if<std::string>(&outcome)) {
            response.sidecar = SidecarReport{std::nullopt, std::nullopt, *message};
        } else {
            auto& parsed = std::get<Sidecar::Parsed>(outcome);
            response.sidecar = SidecarReport{true, std::nullopt, std::nullopt};
            fields = parsed.fields;
            const auto& marks = parsed.marks;
            // Marks are passed on only when at least one is set, so an empty set leaves the member
            // out.
            if (marks.rating || marks.reject || marks.label) response.sidecarMarks = marks;
        }
    }
    // The request's orientation overrides the sidecar's, but only the EXIF values 1 through 8
    // count. A 0 or a 9 is ignored and the sidecar's value stays.
    if (request.orientation && *request.orientation >= 1 && *request.orientation <= 8) {
        if (!fields) fields = Sidecar::Fields{};
        fields->orientation = *request.orientation;
    }

    // Each handler works on its own copy of response, so a road that declines leaves this response
    // untouched.
    if (auto answered = specialRoad(request, response, legacy, fields, bound)) return *answered;

    const std::optional<ThumbnailCrop::Rect> rect = ThumbnailCrop::clamped(request.crop);
    const std::int64_t edge = rect ? ThumbnailCrop::decodeEdge(bound, *rect) : bound;

    auto road = decodePicture(request, edge, legacy, fields);
    std::vector<std::uint8_t> webp;
    std::optional<DecodeError> failure;
    // A crop failure becomes the failure, and no encoding is attempted after it.
    if (road && rect) {
        auto cut = ThumbnailCrop::crop(road->picture, *rect, bound);
        if (cut) road->picture = std::move(cut).value();
        else failure = cut.error();
    }
    if (road && !failure) {
        // The sidecar is merged only into a decoded and cropped picture's properties, never into a
        // fallback's.
        if (fields) road->properties = Sidecar::merge(*fields, std::move(road->properties), !legacy);
        auto encoded = WebPEncoder::encode(road->picture, request.quality);
        if (encoded) webp = std::move(encoded).value();
        else failure = encoded.error();
    } else if (!road) {
        failure = road.error();
    }

    if (!failure) {
        response.webpBase64 = Base64::encode(webp);
        // A vector drawing reports its natural size here, and any other picture its size after the
        // crop.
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
    // The fallback is asked at the same edge, with the same crop region, as the decode that
    // failed.
    auto fallback = systemThumbnail(path, edge, rect, bound, request.quality);
    if (!fallback) {
        // A picture the decoder read but found empty says more than the system's refusal.
        response.error = description(*failure == DecodeError::drewNothing ? *failure : fallback.error());
        response.sidecarMarks.reset();
        return response;
    }
    auto& [picture, bytes] = fallback.value();
    response.webpBase64 = Base64::encode(bytes);
    // The fallback summary carries only the size and a format named from the file's extension. No
    // exif is set.
    Summary summary;
    summary.width = picture.width(), summary.height = picture.height();
    summary.format = ContentType::formatName(ContentType::forExtension(ContentType::extensionOf(path)), path);
    response.summary = summary;
    describe(response, picture, bytes, request);
    response.usedFallback = true;
    // A sidecar that was read is reported as not merged, because the fallback answer carries none
    // of its properties.
    if (response.sidecar && response.sidecar->read.value_or(false)) response.sidecar->merged = false;
    return response;
}

}  // namespace Router
