/*
 * Exports the request's source file directly, or fetches the single catalog thumbnail it names and
 * exports those bytes instead.
 */
#include "Operations/ExportOperation.hpp"

#include "Encoding/ImageEncoder.hpp"
#include "Operations/ThumbnailFetch.hpp"

namespace ExportOperation {

ExportResponse answer(const ExportRequest& request) {
    if (!request.sourceThumb) return ImageEncoder::exportPicture(request, std::nullopt);
    const std::optional<std::vector<std::optional<ThumbRef>>> thumbs{{request.sourceThumb}};
    auto fetched = ThumbnailFetch::thumbnailBytes(thumbs, 1);
    // Only a fetch of exactly one entry that holds bytes is exported; any other outcome is
    // answered with the request's id and the not-in-catalog error.
    if (fetched && fetched->size() == 1 && (*fetched)[0]) return ImageEncoder::exportPicture(request, (*fetched)[0]);
    ExportResponse response;
    response.id = request.id;
    response.error = std::string(ThumbnailFetch::notInCatalog);
    return response;
}

}  // namespace ExportOperation
