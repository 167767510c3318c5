/*
 * Reads an SVG file into a librsvg handle owned by State, which every measuring and drawing call
 * then shares. size() and measuredSize() read the drawing's declared dimensions and differ only in
 * their fallbacks. render() draws the whole drawing into a fresh bitmap, and renderPart() gives
 * drawnPart a drawer for the bitmap of a part. Both draw with an identity matrix and a viewport of
 * the asked size, so the drawing is stretched to fill it.
 */
#include "Platform/Graphics/SVGDocument.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Graphics/DocumentPart.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <vector>

namespace PlatformGraphics {

// Holds the single reference to the handle that open() creates, and drops it when the document is
// destroyed.
struct SVGDocument::State {
    RsvgHandle* handle = nullptr;
    ~State() {
        if (handle) g_object_unref(handle);
    }
};

SVGDocument::SVGDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
SVGDocument::~SVGDocument() = default;

std::unique_ptr<SVGDocument> SVGDocument::open(const std::filesystem::path& path, double dpi) {
    // A failed read, or a file larger than maxFileBytes, ends here, as does an empty file, before
    // librsvg sees any bytes.
    auto bytes = Files::readWholeFile(path.string(), maxFileBytes);
    if (!bytes || bytes->empty()) return nullptr;
    GError* error = nullptr;
    // Read without a base location, so the drawing cannot reach other files on this machine.
    RsvgHandle* handle = rsvg_handle_new_from_data(bytes->data(), bytes->size(), &error);
    // The error's message is never used: it is freed whether or not parsing succeeded.
    g_clear_error(&error);
    if (!handle) return nullptr;
    // A dpi of 0 or less leaves librsvg's own resolution in place.
    if (dpi > 0) rsvg_handle_set_dpi(handle, dpi);
    auto state = std::make_unique<State>();
    state->handle = handle;
    return std::unique_ptr<SVGDocument>(new SVGDocument(std::move(state)));
}

std::optional<PageSize> SVGDocument::size() const {
    PageSize size;
    // This succeeds only when both width and height can be turned into pixels; a non-finite result
    // then gives nothing rather than falling back to the view box.
    if (rsvg_handle_get_intrinsic_size_in_pixels(state_->handle, &size.width, &size.height)) {
        if (std::isfinite(size.width) && std::isfinite(size.height)) return size;
        return std::nullopt;
    }
    // Width and height given in percent, or not at all: the view box tells the proportions.
    gboolean hasWidth = false, hasHeight = false, hasViewBox = false;
    RsvgLength width{}, height{};
    RsvgRectangle viewBox{};
    rsvg_handle_get_intrinsic_dimensions(state_->handle, &hasWidth, &width, &hasHeight, &height, &hasViewBox, &viewBox);
    // The view box's own width and height are returned in user units; the declared lengths read
    // beside it are ignored.
    if (!hasViewBox || !std::isfinite(viewBox.width) || !std::isfinite(viewBox.height)) return std::nullopt;
    return PageSize{viewBox.width, viewBox.height};
}

std::optional<PageSize> SVGDocument::measuredSize() const {
    PageSize size;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(state_->handle, &size.width, &size.height)) {
        // Without both lengths the library's own measure takes the view box, and its proportions
        // for a missing side.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        RsvgDimensionData dimensions{};
        rsvg_handle_get_dimensions(state_->handle, &dimensions);
        G_GNUC_END_IGNORE_DEPRECATIONS
        size = {static_cast<double>(dimensions.width), static_cast<double>(dimensions.height)};
        // The negated comparisons also catch NaN: a zero or NaN measure falls back to the ink
        // extent of the whole drawing, since a null element means the root.
        if (!(size.width > 0) || !(size.height > 0)) {
            RsvgRectangle ink{}, logical{};
            if (!rsvg_handle_get_geometry_for_element(state_->handle, nullptr, &ink, &logical, nullptr)) return std::nullopt;
            size = {ink.width, ink.height};
        }
    }
    if (!std::isfinite(size.width) || !std::isfinite(size.height)) return std::nullopt;
    return size;
}

std::optional<Bitmap> SVGDocument::render(int width, int height) const {
    auto context = BitmapContext::createWhole(width, height);
    if (!context) return std::nullopt;
    // The save and restore keep the reset matrix from outliving the draw.
    context->saveState();
    cairo_t* cairo = context->native();
    // Drops any transform the context carries, so the viewport maps straight onto the width x
    // height pixels.
    cairo_identity_matrix(cairo);
    RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
    GError* error = nullptr;
    const bool drawn = rsvg_handle_render_document(state_->handle, cairo, &viewport, &error);
    g_clear_error(&error);
    context->restoreState();
    // A context that became invalid while drawing also gives nothing, even when librsvg reports
    // success.
    if (!drawn || !context->isValid()) return std::nullopt;
    return context->bitmap();
}

std::optional<Bitmap> SVGDocument::renderPart(int width, int height, PixelRect part) const {
    // Like render(), the drawer reports whether librsvg drew the document.
    return drawnPart(width, height, part, false, [&](cairo_t* cairo) {
        cairo_identity_matrix(cairo);
        RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
        GError* error = nullptr;
        const bool drawn = rsvg_handle_render_document(state_->handle, cairo, &viewport, &error);
        g_clear_error(&error);
        return drawn;
    });
}

}  // namespace PlatformGraphics
