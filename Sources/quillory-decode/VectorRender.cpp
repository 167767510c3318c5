/*
 * Draws the first page of a PDF-conforming document, or an SVG, into a bitmap whose long side is
 * fitted to a requested maximum, and wraps that bitmap as a Picture. `page` and `svg` follow the
 * same path. They reject a maximum outside 1 to `largestSide`, open the document and need a usable
 * size. They then fit that size through `fitted`, render at the fitted integer dimensions and hand
 * the bitmap to `pictureOf`. PDF pages are stored as three-channel RGB with the alpha bytes
 * dropped, while SVGs keep premultiplied RGBA. `pageSize` reports the floored first-page size
 * without drawing, and `isPage` decides which type identifiers take the page route.
 */
#include "VectorRender.hpp"

#include "Platform/Image/PictureTransform.hpp"

#include "Platform/Graphics/PDFDocument.hpp"
#include "Platform/Graphics/SVGDocument.hpp"
#include "Platform/Types/ContentType.hpp"

#include <algorithm>
#include <cmath>

namespace VectorRender {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;

// The largest side drawn: the decode road never asks for more, and it bounds memory.
constexpr std::int64_t largestSide = 8192;

std::optional<PlatformGraphics::PageSize> firstPage(const PlatformGraphics::PDFDocument& document) {
    auto size = document.firstPageSize();
    // The negated comparisons also turn away NaN sides, since any comparison with NaN is false; a
    // page smaller than 1 on either side is treated as having no first page.
    if (!size || !(size->width >= 1) || !(size->height >= 1)) return std::nullopt;
    return size;
}

// A drawn bitmap as a picture; the bitmap's rows are premultiplied RGBA.
std::optional<Picture> pictureOf(PlatformGraphics::Bitmap bitmap, Alpha alpha) {
    const int width = bitmap.width, height = bitmap.height;
    if (alpha == Alpha::none) {
        // An opaque page keeps no alpha channel, so it stays opaque on every later redraw.
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
        // Keeps the first three of every four bytes. For example, a 2×1 bitmap has 8 bytes, so
        // `rgb` has 6 and `count` is 2, and pixel 1 reads bytes 4 to 6.
        for (std::size_t pixel = 0, count = rgb.size() / 3; pixel < count; ++pixel)
            for (int c = 0; c < 3; ++c) rgb[pixel * 3 + c] = bitmap.pixels[pixel * 4 + c];
        // Rows are packed with no padding, so the stride is exactly three bytes per pixel.
        auto made = Picture::make(width, height, {ColorModel::rgb, Sample::uint8, Alpha::none},
                                  static_cast<std::size_t>(width) * 3, std::move(rgb));
        if (!made) return std::nullopt;
        return std::move(made).value();
    }
    // The bitmap's four-byte-per-pixel buffer is handed over whole, with a stride of `width * 4`.
    auto made = Picture::make(width, height, {ColorModel::rgb, Sample::uint8, Alpha::premultiplied},
                              static_cast<std::size_t>(width) * 4, std::move(bitmap.pixels));
    if (!made) return std::nullopt;
    return std::move(made).value();
}

}  // namespace

bool isPage(std::string_view identifier) {
    // This identifier is accepted by name before any lookup. Every other identifier must name a
    // known, non-dynamic type that conforms to PDF.
    if (identifier == "com.adobe.illustrator.ai-image") return true;
    auto type = ContentType::byIdentifier(identifier);
    return type && !type->dynamic && type->conforms("com.adobe.pdf");
}

Size fitted(double width, double height, std::int64_t maxPixel) {
    const PlatformImage::FittedSize size = PlatformImage::fitLongSide(width, height, static_cast<double>(maxPixel));
    return {size.width, size.height};
}

// Opens the document only to read its size, so nothing is drawn. Because `firstPage` demands sides
// of at least 1, the floored values are at least 1; a 612.7 × 792.3 page reports 612 × 792.
std::optional<Size> pageSize(const std::filesystem::path& path) {
    auto document = PlatformGraphics::PDFDocument::open(path);
    if (!document) return std::nullopt;
    auto size = firstPage(*document);
    if (!size) return std::nullopt;
    return Size{static_cast<std::int64_t>(std::floor(size->width)), static_cast<std::int64_t>(std::floor(size->height))};
}

std::optional<Picture> page(const std::filesystem::path& path, std::int64_t maxPixel) {
    // The range check comes before the file is opened, so a maximum of 0 or 8193 costs no I/O.
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    auto document = PlatformGraphics::PDFDocument::open(path);
    if (!document) return std::nullopt;
    auto size = firstPage(*document);
    if (!size) return std::nullopt;
    const Size bitmap = fitted(size->width, size->height, maxPixel);
    auto drawn = document->renderFirstPage(static_cast<int>(bitmap.width), static_cast<int>(bitmap.height));
    if (!drawn) return std::nullopt;
    // The page is drawn opaque, so its alpha is dropped here.
    return pictureOf(std::move(*drawn), Alpha::none);
}

std::optional<Picture> svg(const std::filesystem::path& path, std::int64_t maxPixel) {
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    auto document = PlatformGraphics::SVGDocument::open(path);
    if (!document) return std::nullopt;
    auto size = document->size();
    // An SVG needs only positive sides, so a 0.5 × 0.5 drawing passes here, although a PDF page
    // that small would fail `firstPage`.
    if (!size || !(size->width > 0) || !(size->height > 0)) return std::nullopt;
    const Size bitmap = fitted(size->width, size->height, maxPixel);
    auto drawn = document->render(static_cast<int>(bitmap.width), static_cast<int>(bitmap.height));
    if (!drawn) return std::nullopt;
    // Alpha is kept premultiplied so that transparent areas of the drawing stay transparent.
    return pictureOf(std::move(*drawn), Alpha::premultiplied);
}

}  // namespace VectorRender
