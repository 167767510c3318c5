/*
 * Draws the contact sheet of a read catalog and makes a PNG thumbnail from it. providePreview
 * reads the catalog once into a reply. draw lays the summary out at 800 x 600 on every call.
 * thumbnailPNG draws, scales into a new bitmap context when the target size differs from the
 * sheet's, and encodes. Every drawing, scaling or encoding failure becomes drawFailed.
 */
#include "PreviewProvider.hpp"

#include "CatalogPreview/ContactSheet.hpp"

#include <algorithm>
#include <cmath>

namespace {

CatalogPreviewError drawFailed() {
    return CatalogPreviewError::Case::drawFailed;
}

}  // namespace

Result<PlatformGraphics::Bitmap, CatalogPreviewError> QuilloryPreviewReply::draw() const {
    auto sheet = ContactSheet::draw(preview_, width, height);
    if (!sheet) return fail(drawFailed());
    return std::move(*sheet);
}

Result<QuilloryPreviewReply, CatalogPreviewError> QuilloryPreviewProvider::providePreview(const std::string& path) {
    auto preview = CatalogPreview::read(path);
    if (!preview) return fail(preview.error());
    return QuilloryPreviewReply(std::move(*preview));
}

Result<std::vector<std::uint8_t>, CatalogPreviewError> QuilloryPreviewProvider::thumbnailPNG(const QuilloryPreviewReply& reply, int size) {
    // Refused before drawing, so an invalid size costs no layout work.
    if (size < 1) return fail(drawFailed());
    auto sheet = reply.draw();
    if (!sheet) return fail(sheet.error());

    // The sheet is always drawn at its own size, so its layout is the preview's; only the finished
    // picture is scaled.
    int width = std::min(size, QuilloryPreviewReply::width);
    // Size 256 gives width 256 and height lround(256 * 600 / 800) = 192. Size 1000 is capped at
    // 800 x 600.
    int height = std::max(1, static_cast<int>(std::lround(width * double(QuilloryPreviewReply::height) / QuilloryPreviewReply::width)));
    PlatformGraphics::Bitmap scaled;
    // Compares against the bitmap actually drawn, so scaling is skipped only when its size truly
    // matches.
    if (width == sheet->width && height == sheet->height) {
        scaled = std::move(*sheet);
    } else {
        auto context = PlatformGraphics::BitmapContext::create(width, height);
        if (!context) return fail(drawFailed());
        // Treats the sheet as rows of 4 bytes per pixel with no padding.
        std::size_t rowBytes = static_cast<std::size_t>(sheet->width) * 4;
        if (!context->drawImage(sheet->pixels, sheet->width, sheet->height, rowBytes, {0, 0, double(width), double(height)}) || !context->isValid())
            return fail(drawFailed());
        scaled = context->bitmap();
    }
    auto png = PlatformGraphics::encodePNG(scaled);
    if (!png) return fail(drawFailed());
    return std::move(*png);
}
