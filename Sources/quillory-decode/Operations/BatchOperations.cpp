/*
 * Carries out the three batch requests, print, analyze and signature, each walking the request's
 * paths in order and appending exactly one entry per path, so a failed item leaves an empty slot
 * (and, for print and analyze, a reason) instead of failing the batch. Catalog thumbnails are
 * fetched once up front; an item is taken from them when the request names a thumbnail for it,
 * else from its file. Every item starts by releasing the previous decode's deferred pipeline, so
 * one picture's decode is held at a time. Signature items find their picture by walking the
 * router's roads for the file, while print and analyze read the file whole.
 */
#include "Operations/BatchOperations.hpp"

#include "Analysis/FeaturePrint.hpp"
#include "Analysis/Keywords.hpp"
#include "Analysis/Signature.hpp"
#include "Decoding/Sphere.hpp"
#include "Execution/BoundedCall.hpp"
#include "Operations/Router.hpp"
#include "Operations/ThumbnailFetch.hpp"
#include "Support/Base64.hpp"

#include "Platform/Image/PictureSource.hpp"

#include <cassert>

namespace BatchOperations {
namespace {

// A per-item list of the request, or one absent value per path when it does not match "paths".
template <class T>
std::vector<std::optional<T>> perPath(const std::optional<std::vector<std::optional<T>>>& list, std::size_t count) {
    // A list whose length differs from the path count is dropped whole: 3 paths with 2
    // orientations give 3 empty values, so no item takes another's value by position.
    if (list && list->size() == count) return *list;
    return std::vector<std::optional<T>>(count);
}

// Whether an item is taken from the fetched catalog thumbnails rather than from its path.
template <class Fetched>
bool fromCatalog(const Fetched& fetched, const std::optional<std::vector<std::optional<ThumbRef>>>& thumbs,
                 std::size_t index) {
    // Only the request's naming a thumbnail decides this; a fetched slot that is empty still
    // counts as from the catalog and fails as not in the catalog, never falling back to the file.
    return fetched && index < fetched->size() && thumbs && index < thumbs->size() && (*thumbs)[index];
}

// The bytes print and analyze decode from a file: the road the router gives them reads it whole.
Result<std::vector<std::uint8_t>, std::error_code> readFile(Router::Operation operation, const std::string& path) {
    // The road is computed only to assert that the router sends print and analyze down the
    // whole-file road; with NDEBUG both the check and the value vanish.
    [[maybe_unused]] const auto road = Router::roadFor(operation, {path});
    assert(road == Router::Road::wholeFile && "print and analyze read a file whole");
    return FeaturePrint::readWholeFile(path);
}

// A picture from a still road is never marked blank; no picture stays no picture.
std::optional<Signature::Source> picked(std::optional<PlatformImage::Picture> picture) {
    if (!picture) return std::nullopt;
    return Signature::Source{std::move(*picture), false};
}

}  // namespace

// The first road that yields a picture wins; a road that yields none breaks to the next. The
// router is told whether a projection and a packing exist, and the dereferences on the
// sphere-frame and frame-packed roads rely on it offering those roads only then.
std::optional<Signature::Source> signatureSource(const std::filesystem::path& path, std::optional<std::int64_t> orientation,
                                                 const std::optional<FramePacking>& packing,
                                                 const std::optional<VideoProjection>& projection) {
    using Router::Road;
    Router::Walk roads(Router::Operation::signature, {path, projection.has_value(), packing.has_value()});
    while (auto road = roads.next()) {
        switch (*road) {
        // A QuickTime VR movie is signed by its poster or not at all: it is never tried as a movie.
        case Road::quickTimeVR: return Signature::quickTimeVRPoster(path);
        // A movie's answer is final even when it is empty: a movie is never tried as a still
        // picture.
        case Road::movie: return Signature::moviePoster(path, packing, projection);
        case Road::videoSphereFrame:
            // A spherical frame that cannot be drawn falls through to the later roads.
            if (auto poster = Signature::videoSpherePoster(path, orientation, packing, *projection)) return picked(poster);
            break;
        case Road::photoSphere:
            // A photo sphere is signed by its default poster view, or not at all.
            if (auto found = Sphere::read(path, orientation)) return picked(Signature::spherePoster(path, orientation, *found));
            break;
        // Frame-packed, QuickDraw and picture roads also end the walk whether or not they decode.
        case Road::framePacked: return picked(Signature::framePackedImage(path, orientation, *packing));
        case Road::quickDraw: return picked(Signature::quickDrawImage(path));
        case Road::picture: return picked(Signature::pictureImage(path, orientation));
        // These roads give signatures no picture of their own; the walk moves on.
        case Road::developedSource:
        case Road::vectorPage:
        case Road::wholeFile:
        case Road::systemFallback: break;
        }
    }
    return std::nullopt;
}

ThumbnailAnalysis analyzeItem(std::size_t index, const AnalyzeRequest& request,
                              const std::optional<std::vector<std::optional<std::vector<std::uint8_t>>>>& catalogBytes) {
    ThumbnailAnalysis analysis;
    std::vector<std::uint8_t> fileBytes;
    const std::vector<std::uint8_t>* bytes = nullptr;
    if (catalogBytes && index < catalogBytes->size() && request.thumbs && index < request.thumbs->size() &&
        (*request.thumbs)[index]) {
        const auto& stored = (*catalogBytes)[index];
        // A thumbnail named but missing from the catalog fails the item; its path is not read
        // instead.
        if (!stored) {
            analysis.error = std::string(ThumbnailFetch::notInCatalog);
            return analysis;
        }
        bytes = &*stored;
    } else {
        auto read = readFile(Router::Operation::analyze, request.paths[index]);
        if (!read) {
            analysis.error = FeaturePrint::couldNotRead + describeVisionError(read.error());
            return analysis;
        }
        fileBytes = std::move(*read);
        bytes = &fileBytes;
    }

    // The picture is decoded at the keywords' working edge here; the print below decodes again at
    // its own edge.
    auto picture = FeaturePrint::pictureFromBytes(*bytes, FeaturePrint::keywordsWorkingEdge);
    // The request would hold the decode's pipeline until its answer is written: for JPEG XL, HEIC
    // and AVIF the whole decoded picture, as large as the decode's peak. The keyword analyses and
    // the second decode run without it.
    PlatformImage::releaseDeferred();
    if (!picture) {
        analysis.error = FeaturePrint::bytesDidNotDecode;
        return analysis;
    }
    // An absent warmUp counts as false, giving the limited text wait.
    const auto wait = request.warmUp.value_or(false) ? Keywords::TextWait::warmUp : Keywords::TextWait::limited;
    Keywords::Outcome keywords = Keywords::generate(picture->picture, wait);
    analysis.keywords = std::move(keywords.keywords);
    analysis.keywordsReason = std::move(keywords.reason);
    // Nor does the first working picture stay beside the second decode.
    picture.reset();

    // A fresh decode keeps the print independent of whatever the keyword analyses did.
    auto again = FeaturePrint::pictureFromBytes(*bytes, FeaturePrint::printWorkingEdge);
    // Keywords already found stay in the answer; only the print's reason is set, not "error".
    if (!again) {
        analysis.featurePrintReason = FeaturePrint::bytesDidNotDecode;
        return analysis;
    }
    FeaturePrint::Outcome print = FeaturePrint::generate(again->picture, again->storedEdge);
    if (print.print) {
        analysis.featurePrint = Base64::encode(print.print->data);
        analysis.featurePrintSize = print.print->sourceEdge;
    } else {
        analysis.featurePrintReason = print.reason;
    }
    return analysis;
}

PrintResponse print(const PrintRequest& request) {
    const std::size_t count = request.paths.size();
    auto fetched = ThumbnailFetch::thumbnailBytes(request.thumbs, count);
    PrintResponse response;
    response.id = request.id;
    // Both lists are made present even for zero paths, so an empty batch answers empty arrays
    // rather than absent fields.
    response.prints.emplace();
    response.printSizes.emplace();
    std::vector<std::optional<std::string>> reasons;
    bool anyReason = false;
    for (std::size_t index = 0; index < count; ++index) {
        // The pictures are decoded one after another, each without the last one's pipeline.
        PlatformImage::releaseDeferred();
        FeaturePrint::Outcome outcome;
        std::vector<std::uint8_t> fileBytes;
        const std::vector<std::uint8_t>* bytes = nullptr;
        if (fromCatalog(fetched, request.thumbs, index)) {
            if ((*fetched)[index]) {
                bytes = &*(*fetched)[index];
            } else {
                outcome.reason = std::string(ThumbnailFetch::notInCatalog);
            }
        } else if (auto read = readFile(Router::Operation::print, request.paths[index])) {
            fileBytes = std::move(*read);
            bytes = &fileBytes;
        } else {
            outcome.reason = FeaturePrint::couldNotRead + describeVisionError(read.error());
        }
        // No bytes means a reason was already set above.
        if (bytes) {
            if (auto picture = FeaturePrint::pictureFromBytes(*bytes, FeaturePrint::printWorkingEdge)) {
                outcome = FeaturePrint::generate(picture->picture, picture->storedEdge);
            } else {
                outcome.reason = FeaturePrint::bytesDidNotDecode;
            }
        }
        // The prints, sizes and reasons lists grow together, keeping one entry per path at the
        // same index.
        if (outcome.print) {
            response.prints->push_back(Base64::encode(outcome.print->data));
            response.printSizes->push_back(outcome.print->sourceEdge);
            reasons.push_back(std::nullopt);
        } else {
            response.prints->push_back(std::nullopt);
            response.printSizes->push_back(std::nullopt);
            reasons.push_back(outcome.reason);
            anyReason = true;
        }
    }
    // Reasons appear only when some item failed: with three paths and the second failing,
    // printReasons is [null, reason, null]; with none failing the field is absent.
    if (anyReason) response.printReasons = std::move(reasons);
    return response;
}

AnalyzeResponse analyze(const AnalyzeRequest& request) {
    auto fetched = ThumbnailFetch::thumbnailBytes(request.thumbs, request.paths.size());
    AnalyzeResponse response;
    response.id = request.id;
    response.analyses.emplace();
    for (std::size_t index = 0; index < request.paths.size(); ++index) {
        PlatformImage::releaseDeferred();
        response.analyses->push_back(analyzeItem(index, request, fetched));
    }
    // The flag is only ever set to true; otherwise it stays absent.
    if (BoundedCall::abandoned() > 0) response.textRecognitionHeld = true;
    return response;
}

SignatureResponse signature(const SignatureRequest& request) {
    const std::size_t count = request.paths.size();
    const auto orientations = perPath(request.orientations, count);
    const auto stereos = perPath(request.stereos, count);
    const auto projections = perPath(request.projections, count);
    auto fetched = ThumbnailFetch::thumbnailBytes(request.thumbs, count);
    SignatureResponse response;
    response.id = request.id;
    response.signatures.emplace();
    std::vector<bool> blanks;
    bool anyBlank = false;
    for (std::size_t index = 0; index < count; ++index) {
        PlatformImage::releaseDeferred();
        std::optional<std::vector<std::uint8_t>> signature;
        bool blank = false;
        if (fromCatalog(fetched, request.thumbs, index)) {
            if (const auto& bytes = (*fetched)[index]) {
                // A catalog thumbnail that does not decode gives a null signature and is not
                // counted blank.
                if (auto picture = Signature::thumbnailImage(*bytes)) signature = Signature::grid(*picture);
            }
        } else if (auto source = signatureSource(request.paths[index], orientations[index], stereos[index],
                                                 projections[index])) {
            signature = Signature::grid(source->picture);
            blank = source->blank;
        }
        // Each signature is Base64 text, or null where no picture was found.
        response.signatures->push_back(signature ? std::optional(Base64::encode(*signature)) : std::nullopt);
        blanks.push_back(blank);
        anyBlank = anyBlank || blank;
    }
    // Blanks appear only when some item looked blank, with one flag per path.
    if (anyBlank) response.blanks = std::move(blanks);
    return response;
}

}  // namespace BatchOperations
