/*
 * Reads the catalog at the request's path, copies its name, counts, thumbnail ids and header into
 * the response, then draws the contact sheet as PNG. A read failure returns at once with only the
 * id and error set; a drawing failure keeps the facts and sets the error instead.
 */
#include "Operations/Preview.hpp"

#include "CatalogPreview/CatalogPreview.hpp"
#include "CatalogPreview/ContactSheet.hpp"

namespace Preview {

namespace {

constexpr int defaultWidth = 800;
constexpr int defaultHeight = 600;

}  // namespace

PreviewResponse answer(const PreviewRequest& request) {
    PreviewResponse response;
    response.id = request.id;
    auto preview = CatalogPreview::read(request.path);
    if (!preview) {
        response.error = preview.error().description();
        return response;
    }

    // An absent size is passed as 0, along with the default, for ContactSheet::clamped to settle.
    int width = ContactSheet::clamped(request.width.value_or(0), defaultWidth);
    int height = ContactSheet::clamped(request.height.value_or(0), defaultHeight);
    response.name = preview->name;
    response.imageCount = preview->imageCount;
    response.sectionCount = preview->sectionCount;
    response.thumbnails = static_cast<std::int64_t>(preview->thumbnails.size());
    response.thumbIds = preview->thumbIds;
    response.header = preview->header();
    // An empty catalog still gets a sheet drawn; the note only explains it.
    if (preview->thumbnails.empty()) response.note = ContactSheet::emptyNote;
    response.width = width;
    response.height = height;

    auto png = ContactSheet::drawPNG(*preview, width, height);
    if (png)
        response.pngBase64 = Base64Bytes{std::move(*png)};
    else
        response.error = CatalogPreviewError(CatalogPreviewError::Case::drawFailed).description();
    return response;
}

}  // namespace Preview
