#include "Platform/Graphics/PDFDocument.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Files/Descriptor.hpp"
#include "Platform/Graphics/DocumentPart.hpp"

#include <cairo.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <string>

namespace PlatformGraphics {

struct PDFDocument::State {
    PopplerDocument* document = nullptr;
    ~State() {
        if (document) g_object_unref(document);
    }
};

PDFDocument::PDFDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
PDFDocument::~PDFDocument() = default;

std::unique_ptr<PDFDocument> PDFDocument::open(int descriptor) {
    // A regular file only: poppler reads anything else (a FIFO, a terminal) as a stream it waits on.
    if (!Files::isRegularFile(descriptor)) return nullptr;
    // poppler moves the position of the descriptor it reads, and a duplicate shares the caller's:
    // it gets an open of its own of the same file, through the descriptor's own entry (never the
    // file's name, which may name another file by now).
    const std::string own = "/proc/self/fd/" + std::to_string(descriptor);
    auto file = Files::keepIfRegular(Files::Descriptor(::open(own.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)));
    if (!file) return nullptr;
    GError* error = nullptr;
    // poppler takes the descriptor over and closes it with the document, failure included.
    // Without a password an encrypted document that needs one fails to open here.
    PopplerDocument* document = poppler_document_new_from_fd(file->release(), nullptr, &error);
    g_clear_error(&error);
    if (!document) return nullptr;
    auto state = std::make_unique<State>();
    state->document = document;
    return std::unique_ptr<PDFDocument>(new PDFDocument(std::move(state)));
}

std::unique_ptr<PDFDocument> PDFDocument::open(const std::filesystem::path& path) {
    auto file = Files::openRegular(path.string());
    if (!file) return nullptr;
    return open(file->get());
}

std::optional<PageSize> PDFDocument::firstPageSize() const { return pageSize(0); }

std::size_t PDFDocument::pageCount() const {
    return static_cast<std::size_t>(std::max(poppler_document_get_n_pages(state_->document), 0));
}

std::optional<PageSize> PDFDocument::pageSize(std::size_t index) const {
    if (index >= pageCount()) return std::nullopt;
    PopplerPage* page = poppler_document_get_page(state_->document, static_cast<int>(index));
    if (!page) return std::nullopt;
    // The size of the crop box, already exchanged for pages turned a quarter.
    PageSize size;
    poppler_page_get_size(page, &size.width, &size.height);
    g_object_unref(page);
    if (!std::isfinite(size.width) || !std::isfinite(size.height)) return std::nullopt;
    return size;
}

std::optional<Bitmap> PDFDocument::renderFirstPage(int width, int height) const {
    auto size = firstPageSize();
    if (!size || !(size->width > 0) || !(size->height > 0)) return std::nullopt;
    auto context = BitmapContext::createWhole(width, height);
    if (!context) return std::nullopt;
    context->fill({0, 0, static_cast<double>(width), static_cast<double>(height)}, {1, 1, 1, 1});
    PopplerPage* page = poppler_document_get_page(state_->document, 0);
    if (!page) return std::nullopt;
    context->saveState();
    cairo_t* cairo = context->native();
    // The page draws from the top-left corner, as poppler measures.
    cairo_identity_matrix(cairo);
    cairo_scale(cairo, width / size->width, height / size->height);
    poppler_page_render(page, cairo);
    context->restoreState();
    g_object_unref(page);
    if (!context->isValid()) return std::nullopt;
    return context->bitmap();
}

std::optional<Bitmap> PDFDocument::renderPage(std::size_t index, double scale, int width, int height) const {
    if (index >= pageCount() || !std::isfinite(scale) || !(scale > 0)) return std::nullopt;
    auto context = BitmapContext::createWhole(width, height);
    if (!context) return std::nullopt;
    context->fill({0, 0, static_cast<double>(width), static_cast<double>(height)}, {1, 1, 1, 1});
    PopplerPage* page = poppler_document_get_page(state_->document, static_cast<int>(index));
    if (!page) return std::nullopt;
    context->saveState();
    cairo_t* cairo = context->native();
    cairo_identity_matrix(cairo);
    cairo_scale(cairo, scale, scale);
    poppler_page_render(page, cairo);
    context->restoreState();
    g_object_unref(page);
    if (!context->isValid()) return std::nullopt;
    return context->bitmap();
}

std::optional<Bitmap> PDFDocument::renderPagePart(std::size_t index, double scale, int width, int height,
                                                  PixelRect part) const {
    if (index >= pageCount() || !std::isfinite(scale) || !(scale > 0)) return std::nullopt;
    PopplerPage* page = poppler_document_get_page(state_->document, static_cast<int>(index));
    if (!page) return std::nullopt;
    auto drawn = drawnPart(width, height, part, true, [&](cairo_t* cairo) {
        cairo_identity_matrix(cairo);
        cairo_scale(cairo, scale, scale);
        poppler_page_render(page, cairo);
        return true;
    });
    g_object_unref(page);
    return drawn;
}

}  // namespace PlatformGraphics
