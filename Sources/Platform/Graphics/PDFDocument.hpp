// The first page of a PDF document (or of an Illustrator file, which carries one), measured and
// drawn into a bitmap.
#pragma once
#include "Platform/Graphics/BitmapContext.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

namespace PlatformGraphics {

// The rows of a document's picture drawn at a time for a part of it (PDFDocument::renderPagePart,
// SVGDocument::renderPart): a band of at most this many bytes, or one row.
constexpr std::size_t documentBandBytes = std::size_t{32} << 20;

struct PageSize {
    double width = 0;   // points, as the page displays: its crop box turned by its rotation
    double height = 0;
};

class PDFDocument {
public:
    // The document read from an open file, or nothing when it cannot be read or is encrypted and
    // needs a password. poppler reads an open of its own of the same file (the caller's descriptor
    // keeps its position); it is never handed a name to open.
    static std::unique_ptr<PDFDocument> open(int descriptor);
    // The same for the file at `path`, opened as every file we parse is opened (regular only, and
    // without waiting), then read through its descriptor.
    static std::unique_ptr<PDFDocument> open(const std::filesystem::path& path);
    ~PDFDocument();
    PDFDocument(const PDFDocument&) = delete;
    PDFDocument& operator=(const PDFDocument&) = delete;

    // The displayed size of the first page; nothing when there is no page.
    std::optional<PageSize> firstPageSize() const;

    // The first page drawn over opaque white, stretched to fill width x height pixels (its own
    // rotation applied), up to BitmapContext::maxSurfaceSide a side. Nothing when there is no page
    // or no bitmap of that size.
    std::optional<Bitmap> renderFirstPage(int width, int height) const;

    std::size_t pageCount() const;
    // The displayed size of page index (counted from 0); nothing when there is no such page.
    std::optional<PageSize> pageSize(std::size_t index) const;
    // Page index drawn over opaque white at `scale` pixels a point, from its top-left corner, into
    // a bitmap of width x height pixels (up to BitmapContext::maxSurfaceSide a side). Nothing when
    // there is no such page or bitmap.
    std::optional<Bitmap> renderPage(std::size_t index, double scale, int width, int height) const;
    // The rectangle `part` alone of page index drawn so into width x height pixels, in a bitmap of the
    // part's size: the pixels renderPage() gives there, with no more of the page held than bands of
    // its rows. Nothing when there is no such page, or the part is empty or leaves the bitmap.
    std::optional<Bitmap> renderPagePart(std::size_t index, double scale, int width, int height, PixelRect part) const;

private:
    struct State;
    explicit PDFDocument(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace PlatformGraphics
