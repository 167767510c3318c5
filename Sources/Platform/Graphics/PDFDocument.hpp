// The first page of a PDF document (or of an Illustrator file, which carries one), measured and
// drawn into a bitmap.
#pragma once
#include "Platform/Graphics/BitmapContext.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

namespace PlatformGraphics {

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
    // rotation applied). Nothing when there is no page or no bitmap of that size.
    std::optional<Bitmap> renderFirstPage(int width, int height) const;

    std::size_t pageCount() const;
    // The displayed size of page index (counted from 0); nothing when there is no such page.
    std::optional<PageSize> pageSize(std::size_t index) const;
    // Page index drawn over opaque white at `scale` pixels a point, from its top-left corner, into
    // a bitmap of width x height pixels. Nothing when there is no such page or bitmap.
    std::optional<Bitmap> renderPage(std::size_t index, double scale, int width, int height) const;

private:
    struct State;
    explicit PDFDocument(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace PlatformGraphics
