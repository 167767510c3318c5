// The catalog preview: a catalog read once into its summary, and the 800 x 600 contact sheet drawn
// from it when asked, also scaled down as a file browser's thumbnail.
#pragma once
#include "CatalogPreview/CatalogPreview.hpp"
#include "Platform/Graphics/BitmapContext.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <string>
#include <vector>

// A reply holds its own copy of the catalog's summary: the thumbnails are decoded and laid out
// only when it draws.
class QuilloryPreviewReply {
public:
    static constexpr int width = 800;
    static constexpr int height = 600;

    explicit QuilloryPreviewReply(CatalogPreview preview) : preview_(std::move(preview)) {}

    // The contact sheet at 800 x 600; drawFailed when no bitmap could be made or drawn.
    Result<PlatformGraphics::Bitmap, CatalogPreviewError> draw() const;

private:
    CatalogPreview preview_;
};

class QuilloryPreviewProvider {
public:
    // Reads the catalog at a path (bundle, portable archive or catalog database); the reader's
    // failure comes back unchanged, and nothing is written.
    static Result<QuilloryPreviewReply, CatalogPreviewError> providePreview(const std::string& path);

    // The drawn sheet as a PNG whose longer side is the given size, the shorter in the sheet's
    // proportion, never enlarged past 800 x 600. drawFailed for a size below 1, or when the sheet
    // cannot be scaled or encoded.
    static Result<std::vector<std::uint8_t>, CatalogPreviewError> thumbnailPNG(const QuilloryPreviewReply& reply, int size);
};
