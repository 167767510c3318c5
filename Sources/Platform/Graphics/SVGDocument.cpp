#include "Platform/Graphics/SVGDocument.hpp"

#include "Platform/Files/ReadAt.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace PlatformGraphics {
namespace {

// The whole file, read with pread (a file cut while mapped would kill the process), or nothing
// when it is not a regular file or larger than the cap.
std::optional<std::vector<std::uint8_t>> readCapped(const std::filesystem::path& path, std::uintmax_t cap) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return std::nullopt;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::uintmax_t>(status.st_size) > cap) {
        close(descriptor);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    const std::size_t done = ReadAt::read(descriptor, bytes.data(), bytes.size()).count;
    close(descriptor);
    bytes.resize(done);
    return bytes;
}

}  // namespace

struct SVGDocument::State {
    RsvgHandle* handle = nullptr;
    ~State() {
        if (handle) g_object_unref(handle);
    }
};

SVGDocument::SVGDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
SVGDocument::~SVGDocument() = default;

std::unique_ptr<SVGDocument> SVGDocument::open(const std::filesystem::path& path) {
    auto bytes = readCapped(path, maxFileBytes);
    if (!bytes || bytes->empty()) return nullptr;
    GError* error = nullptr;
    // Read without a base location, so the drawing cannot reach other files on this machine.
    RsvgHandle* handle = rsvg_handle_new_from_data(bytes->data(), bytes->size(), &error);
    g_clear_error(&error);
    if (!handle) return nullptr;
    auto state = std::make_unique<State>();
    state->handle = handle;
    return std::unique_ptr<SVGDocument>(new SVGDocument(std::move(state)));
}

std::optional<PageSize> SVGDocument::size() const {
    PageSize size;
    if (rsvg_handle_get_intrinsic_size_in_pixels(state_->handle, &size.width, &size.height)) {
        if (std::isfinite(size.width) && std::isfinite(size.height)) return size;
        return std::nullopt;
    }
    // Width and height given in percent, or not at all: the view box tells the proportions.
    gboolean hasWidth = false, hasHeight = false, hasViewBox = false;
    RsvgLength width{}, height{};
    RsvgRectangle viewBox{};
    rsvg_handle_get_intrinsic_dimensions(state_->handle, &hasWidth, &width, &hasHeight, &height, &hasViewBox, &viewBox);
    if (!hasViewBox || !std::isfinite(viewBox.width) || !std::isfinite(viewBox.height)) return std::nullopt;
    return PageSize{viewBox.width, viewBox.height};
}

std::optional<Bitmap> SVGDocument::render(int width, int height) const {
    auto context = BitmapContext::create(width, height);
    if (!context) return std::nullopt;
    context->saveState();
    cairo_t* cairo = context->native();
    cairo_identity_matrix(cairo);
    RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
    GError* error = nullptr;
    const bool drawn = rsvg_handle_render_document(state_->handle, cairo, &viewport, &error);
    g_clear_error(&error);
    context->restoreState();
    if (!drawn || !context->isValid()) return std::nullopt;
    return context->bitmap();
}

}  // namespace PlatformGraphics
