/*
 * Implements BitmapContext and Image on cairo surfaces. Each factory makes a surface (an image
 * surface, one over caller storage, an offset window, or a recording surface) and passes it to
 * started, which makes the cairo context and flips the y axis so callers' bottom-left origin
 * holds. Pictures are drawn by paint, which maps the picture's pixel rectangle onto `into` with an
 * upside-down placement matrix; drawImageRows first fills a temporary surface and, under nearest
 * sampling, writes only the rows that will be sampled. Every reader or writer of pixel memory
 * flushes the surface first, and every writer marks it dirty afterwards, so cairo's pending
 * drawing and its view of the memory stay in step.
 */
#include "Platform/Graphics/BitmapContext.hpp"

#include <cairo.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace PlatformGraphics {

// Non-finite entries are refused first. A determinant at or below 1e-12 in size also counts as
// singular: a = d = 1e-7 gives 1e-14 and is refused.
bool Matrix::isInvertible() const {
    for (double value : {a, b, c, d, tx, ty})
        if (!std::isfinite(value)) return false;
    double determinant = a * d - b * c;
    return std::isfinite(determinant) && std::fabs(determinant) > 1e-12;
}

namespace {

// cairo tells user data apart by the address of its key, so this object only has to exist.
const cairo_user_data_key_t mappingKey{};

// What munmap needs to give back a mapped surface's memory once cairo destroys the surface.
struct Mapping {
    void* memory;
    std::size_t length;
};

// A transparent ARGB surface. A large one whose every row will be written takes its memory in
// huge pages where the system has them: one page fault per 2 MB rather than per 4 kB. Any other
// is cairo's own, whose untouched pages cost nothing.
cairo_surface_t* imageSurface(int width, int height, bool writtenThroughout) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    // cairo reports a width it cannot hold with a negative stride; zero bytes then sends the
    // request on to cairo's own surface, which reports the failure itself.
    const std::size_t bytes = stride > 0 ? static_cast<std::size_t>(stride) * static_cast<std::size_t>(height) : 0;
    // The threshold is four huge pages (8 MB). 1024 x 1024 is 4 MB and gets cairo's memory; 2048 x
    // 1024 is exactly 8 MB and is mapped.
    if (!writtenThroughout || bytes < 4 * hugePage) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Rounds up to whole huge pages, so 9 MB of rows maps 10 MB.
    const std::size_t length = (bytes + hugePage - 1) / hugePage * hugePage;
    // Anonymous memory arrives zeroed, so this surface starts transparent, like one cairo
    // allocates.
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    ::madvise(memory, length, MADV_HUGEPAGE);  // a hint: without huge pages the memory is as good
    // The stride comes from cairo's own formula, so cairo accepts it for this memory.
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(static_cast<unsigned char*>(memory), CAIRO_FORMAT_ARGB32, width, height, stride);
    auto* mapping = new Mapping{memory, length};
    // Attached as the surface's destroy callback, it unmaps the region and frees its record when
    // cairo destroys the surface.
    const auto release = [](void* data) {
        auto* held = static_cast<Mapping*>(data);
        ::munmap(held->memory, held->length);
        delete held;
    };
    // When the surface failed, or the callback could not be attached, destroying the surface alone
    // would leave the mapping in place, so it is released by hand before falling back to cairo's
    // own surface.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(surface, &mappingKey, mapping, release) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        release(mapping);
        return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    }
    return surface;
}

}  // namespace

// A failed allocation shows up as a surface error, and started turns that into nothing.
std::unique_ptr<BitmapContext> BitmapContext::create(int width, int height) {
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) return nullptr;
    std::unique_ptr<BitmapContext> context(new BitmapContext());
    context->surface_ = imageSurface(width, height, true);
    return started(std::move(context), width, height);
}

// Same as create, but with the larger maxSurfaceSide bound.
std::unique_ptr<BitmapContext> BitmapContext::createWhole(int width, int height) {
    if (width < 1 || height < 1 || width > maxSurfaceSide || height > maxSurfaceSide) return nullptr;
    std::unique_ptr<BitmapContext> context(new BitmapContext());
    context->surface_ = imageSurface(width, height, true);
    return started(std::move(context), width, height);
}

// The surface draws straight into storage.data(), taken after assign has sized the vector and
// zeroed it (transparent). Resizing storage while the context lives would leave cairo writing to
// freed memory.
std::unique_ptr<BitmapContext> BitmapContext::create(int width, int height, std::vector<std::uint8_t>& storage) {
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) return nullptr;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    if (stride < 0) return nullptr;
    storage.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0);
    std::unique_ptr<BitmapContext> context(new BitmapContext());
    context->surface_ = cairo_image_surface_create_for_data(storage.data(), CAIRO_FORMAT_ARGB32, width, height, stride);
    return started(std::move(context), width, height);
}

// The bounds are written as x > canvasWidth - width rather than x + width > canvasWidth, so no sum
// can overflow. On a canvas 100 wide, a window 40 wide may start at x 0 to 60.
std::unique_ptr<BitmapContext> BitmapContext::window(int canvasWidth, int canvasHeight, const PixelRect& window) {
    if (canvasWidth < 1 || canvasHeight < 1 || canvasWidth > maxCanvasSide || canvasHeight > maxCanvasSide) return nullptr;
    if (window.width < 1 || window.height < 1 || window.width > maxSide || window.height > maxSide || window.x < 0 ||
        window.y < 0 || window.x > canvasWidth - window.width || window.y > canvasHeight - window.height)
        return nullptr;
    std::unique_ptr<BitmapContext> context(new BitmapContext());
    context->surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, window.width, window.height);
    // The window's first pixel is the canvas's (x, y): whole pixels, so what is drawn lands on the
    // same pixels, sampled the same way, as on the whole canvas.
    cairo_surface_set_device_offset(context->surface_, -window.x, -window.y);
    // Kept only for canvasPixels; cairo's device offset does the drawing side.
    context->windowX_ = window.x;
    context->windowY_ = window.y;
    return started(std::move(context), window.width, window.height, canvasWidth, canvasHeight);
}

// The recording surface is bounded by the canvas, so the ink it reports falls inside it.
std::unique_ptr<BitmapContext> BitmapContext::measuring(int canvasWidth, int canvasHeight) {
    if (canvasWidth < 1 || canvasHeight < 1 || canvasWidth > maxCanvasSide || canvasHeight > maxCanvasSide) return nullptr;
    std::unique_ptr<BitmapContext> context(new BitmapContext());
    const cairo_rectangle_t extents{0, 0, static_cast<double>(canvasWidth), static_cast<double>(canvasHeight)};
    context->surface_ = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    return started(std::move(context), canvasWidth, canvasHeight, canvasWidth, canvasHeight);
}

// For contexts whose pixels are the whole canvas.
std::unique_ptr<BitmapContext> BitmapContext::started(std::unique_ptr<BitmapContext> context, int width, int height) {
    return started(std::move(context), width, height, width, height);
}

std::unique_ptr<BitmapContext> BitmapContext::started(std::unique_ptr<BitmapContext> context, int width, int height,
                                                      int canvasWidth, int canvasHeight) {
    // On either failure the returned nothing drops the context, whose destructor destroys whatever
    // was made.
    if (cairo_surface_status(context->surface_) != CAIRO_STATUS_SUCCESS) return nullptr;
    context->cairo_ = cairo_create(context->surface_);
    if (cairo_status(context->cairo_) != CAIRO_STATUS_SUCCESS) return nullptr;
    context->width_ = width;
    context->height_ = height;
    context->canvasWidth_ = canvasWidth;
    context->canvasHeight_ = canvasHeight;
    // Our callers measure from the bottom-left corner, cairo from the top-left.
    cairo_translate(context->cairo_, 0, canvasHeight);
    // With canvasHeight 100, user y 0 lands on device row 100 and user y 100 on row 0. A window's
    // device offset then moves that onto its own rows.
    cairo_scale(context->cairo_, 1, -1);
    return context;
}

bool BitmapContext::measures() const { return cairo_surface_get_type(surface_) == CAIRO_SURFACE_TYPE_RECORDING; }

// True for image surfaces (from create, createWhole and window); a recording surface has no pixel
// memory.
bool BitmapContext::keepsPixels() const {
    return cairo_surface_get_type(surface_) == CAIRO_SURFACE_TYPE_IMAGE && cairo_image_surface_get_data(surface_);
}

// Rounds outward to whole pixels and clips to the canvas. Ink at x 2.3 with width 4.5 gives left 2
// and right ceil(6.8) = 7, so width 5.
std::optional<PixelRect> BitmapContext::inkExtent() const {
    if (!measures()) return std::nullopt;
    double x = 0, y = 0, width = 0, height = 0;
    cairo_recording_surface_ink_extents(surface_, &x, &y, &width, &height);
    // Negated comparisons also reject NaN.
    if (!(width > 0) || !(height > 0)) return std::nullopt;
    const double left = std::max(0.0, std::floor(x)), top = std::max(0.0, std::floor(y));
    const double right = std::min<double>(std::ceil(x + width), canvasWidth_),
                 bottom = std::min<double>(std::ceil(y + height), canvasHeight_);
    if (!(left < right) || !(top < bottom)) return std::nullopt;
    return PixelRect{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                     static_cast<int>(bottom - top)};
}

// The flush lands pending drawing in memory before the callback sees it. mark_dirty afterwards
// tells cairo the memory changed behind its back. Rows run to height_, so a window hands over its
// own rows only.
void BitmapContext::writeRows(const std::function<void(int y, std::uint32_t* row)>& write) {
    if (!keepsPixels()) return;
    cairo_surface_flush(surface_);
    unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    for (int y = 0; y < height_; ++y)
        write(y, reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y)));
    cairo_surface_mark_dirty(surface_);
}

void BitmapContext::readRows(const std::function<void(int y, const std::uint32_t* row)>& read) const {
    if (!keepsPixels()) return;
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    for (int y = 0; y < height_; ++y)
        read(y, reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y)));
}

// The context holds the surface, so it goes first.
BitmapContext::~BitmapContext() {
    if (cairo_) cairo_destroy(cairo_);
    if (surface_) cairo_surface_destroy(surface_);
}

// A non-finite rectangle is dropped so that cairo is never put into its lasting error state. Save
// and restore keep the colour from leaking into later drawing.
void BitmapContext::fill(const Rect& rect, const Color& color) {
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) || !std::isfinite(rect.height)) return;
    cairo_save(cairo_);
    cairo_set_source_rgba(cairo_, color.red, color.green, color.blue, color.alpha);
    cairo_rectangle(cairo_, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cairo_);
    cairo_restore(cairo_);
}

bool BitmapContext::drawImage(std::span<const std::uint8_t> pixels, int width, int height, std::size_t rowBytes, const Rect& into) {
    return drawImage(pixels, width, height, rowBytes, into, Interpolation::good);
}

bool BitmapContext::drawImage(std::span<const std::uint8_t> pixels, int width, int height, std::size_t rowBytes, const Rect& into,
                              Interpolation interpolation) {
    // rowBytes is at least width * 4 and so never zero here.
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) return false;
    // Division counts whole rows: with rowBytes 400 for width 100, 39999 bytes hold 99 rows, so a
    // 100-row image is refused.
    if (rowBytes < static_cast<std::size_t>(width) * 4 || pixels.size() / rowBytes < static_cast<std::size_t>(height)) return false;
    // cairo wants native-endian ARGB words; ours are RGBA bytes.
    return drawImageRows(width, height, into, interpolation, [&](int y, std::uint32_t* row) {
        // RGBA bytes (10, 20, 30, 255) become the word 0xFF0A141E, with alpha in the top byte.
        const std::uint8_t* source = pixels.data() + rowBytes * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x, source += 4)
            row[x] = (std::uint32_t{source[3]} << 24) | (std::uint32_t{source[0]} << 16) | (std::uint32_t{source[1]} << 8) | source[2];
    });
}

namespace {

// The rows of an image of `height` rows that nearest-pixel sampling under `toDevice` (image pixels,
// top row first, to the canvas's pixels) reads for a canvas of `canvasHeight` rows; nothing when
// the transform mixes rows with columns. Each canvas row samples at its centre; the sampler's
// fixed-point steps land within a hair of the exact position, so a row whose position falls that
// close to a boundary takes both neighbours.
std::optional<std::vector<bool>> sampledRows(const cairo_matrix_t& toDevice, int height, int canvasHeight) {
    // Only a transform with no rotation or shear maps each canvas row to one image row; a zero or
    // non-finite scale has no inverse.
    if (toDevice.xy != 0 || toDevice.yx != 0 || toDevice.yy == 0 || !std::isfinite(toDevice.yy) || !std::isfinite(toDevice.y0))
        return std::nullopt;
    // The device rows where the image's top and bottom edges land; either order is possible, since
    // flips are allowed.
    const double top = toDevice.y0, bottom = toDevice.yy * height + toDevice.y0;
    // One extra row on each side, clamped to the canvas, catches rows whose centres fall just
    // outside the edges.
    const double first = std::max(0.0, std::floor(std::min(top, bottom)) - 1);
    const double last = std::min(static_cast<double>(canvasHeight) - 1, std::ceil(std::max(top, bottom)) + 1);
    std::vector<bool> rows(static_cast<std::size_t>(height), false);
    constexpr double margin = 1.0 / 32;
    const auto mark = [&](double position) {
        // Positions past the image are clamped to its first or last row, the rows that paint's PAD
        // extend reads there.
        const double row = std::clamp(std::floor(position), 0.0, static_cast<double>(height - 1));
        rows[static_cast<std::size_t>(row)] = true;
    };
    for (double y = first; y <= last; ++y) {
        // Maps a canvas row's centre back into the image. An image of 400 rows drawn into 100 (yy
        // -0.25, y0 100): canvas row 0 gives (0.5 - 100) / -0.25 = 398, near the image's bottom.
        const double source = (y + 0.5 - toDevice.y0) / toDevice.yy;
        // A huge y0 against a tiny yy can overflow; the caller then writes every row.
        if (!std::isfinite(source)) return std::nullopt;
        mark(source - margin);
        mark(source + margin);
    }
    return rows;
}

}  // namespace

bool BitmapContext::drawImageRows(int width, int height, const Rect& into, Interpolation interpolation,
                                  const std::function<void(int y, std::uint32_t* row)>& writeRow) {
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) return false;
    // Image pixel (0, 0) is its top-left corner and lands on into's top-left, (x, y + height),
    // since user y grows upwards. A 200 x 100 image into (10, 20, 400, 50) gives a 2, d -0.5, ty
    // 70.
    Matrix placement{into.width / width, 0, 0, -into.height / height, into.x, into.y + into.height};
    if (!placement.isInvertible()) return false;

    // A measuring context learns where the picture's rectangle falls: its rows are never made.
    if (measures()) {
        paint(nullptr, width, height, into, interpolation);
        return true;
    }
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, placement.a, placement.b, placement.c, placement.d, placement.tx, placement.ty);
    std::optional<std::vector<bool>> rows;
    // Only nearest sampling reads exactly one row per sample; the good filter blends neighbours,
    // so every row is needed.
    if (interpolation == Interpolation::none) {
        cairo_matrix_t toDevice;
        cairo_get_matrix(cairo_, &toDevice);
        // cairo multiplies left operand first: image pixels go to user space, then to device
        // pixels.
        cairo_matrix_multiply(&toDevice, &matrix, &toDevice);
        rows = sampledRows(toDevice, height, canvasHeight_);
    }
    // A fresh surface's memory is the system's zero pages until written: rows never written cost
    // neither time nor memory.
    const bool everyRow = !rows || std::find(rows->begin(), rows->end(), false) == rows->end();
    // Huge pages are taken only when every row will be written; otherwise cairo's zeroed memory
    // leaves skipped rows untouched.
    cairo_surface_t* image = imageSurface(width, height, everyRow);
    // An error surface still has to be destroyed.
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return false;
    }
    // Flushed before the surface's memory is written directly.
    cairo_surface_flush(image);
    unsigned char* target = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < height; ++y) {
        if (rows && !(*rows)[static_cast<std::size_t>(y)]) continue;
        writeRow(y, reinterpret_cast<std::uint32_t*>(target + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y)));
    }
    // Marked dirty so cairo reads the rows just written.
    cairo_surface_mark_dirty(image);

    paint(image, width, height, into, interpolation);
    cairo_surface_destroy(image);
    return true;
}

// Works in image pixel units: after the transform, the rectangle (0, 0, width, height) covers
// exactly `into`.
void BitmapContext::paint(cairo_surface_t* image, int width, int height, const Rect& into, Interpolation interpolation) {
    const Matrix placement{into.width / width, 0, 0, -into.height / height, into.x, into.y + into.height};
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, placement.a, placement.b, placement.c, placement.d, placement.tx, placement.ty);
    cairo_save(cairo_);
    cairo_transform(cairo_, &matrix);
    if (measures()) {
        // The drawing library's recording keeps a copy of a picture drawn into it, made in full when
        // the picture goes, long after the measure: a measuring context is given the rectangle the
        // picture covers, which is the ink it records for the picture either way.
        cairo_set_source_rgb(cairo_, 0, 0, 0);
    } else {
        cairo_set_source_surface(cairo_, image, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cairo_),
                                 interpolation == Interpolation::none ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
        // PAD makes samples beyond the border repeat the edge pixels, so filtered edges do not
        // fade into transparency.
        cairo_pattern_set_extend(cairo_get_source(cairo_), CAIRO_EXTEND_PAD);
    }
    cairo_rectangle(cairo_, 0, 0, width, height);
    cairo_fill(cairo_);
    cairo_restore(cairo_);
}

// The same placement check as drawImageRows, so a degenerate `into` never reaches cairo. The
// image's surface is drawn directly each time.
bool BitmapContext::drawImage(const Image& image, const Rect& into, Interpolation interpolation) {
    if (!image.surface_) return false;
    const Matrix placement{into.width / image.width(), 0, 0, -into.height / image.height(), into.x, into.y + into.height};
    if (!placement.isInvertible()) return false;
    paint(image.surface_, image.width(), image.height(), into, interpolation);
    return true;
}

std::unique_ptr<Image> Image::make(int width, int height, const std::function<void(int y, std::uint32_t* row)>& writeRow) {
    if (width < 1 || height < 1 || width > BitmapContext::maxSide || height > BitmapContext::maxSide) return nullptr;
    std::unique_ptr<Image> image(new Image());
    image->surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // The destructor destroys the error surface.
    if (cairo_surface_status(image->surface_) != CAIRO_STATUS_SUCCESS) return nullptr;
    image->width_ = width;
    image->height_ = height;
    // Flushed before the fresh surface's memory is written; marked dirty afterwards.
    cairo_surface_flush(image->surface_);
    unsigned char* data = cairo_image_surface_get_data(image->surface_);
    const int stride = cairo_image_surface_get_stride(image->surface_);
    for (int y = 0; y < height; ++y)
        writeRow(y, reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y)));
    cairo_surface_mark_dirty(image->surface_);
    return image;
}

Image::~Image() {
    if (surface_) cairo_surface_destroy(surface_);
}

// The depth lets restoreState refuse an unbalanced restore, which would put cairo into its error
// state.
void BitmapContext::saveState() {
    cairo_save(cairo_);
    ++saveDepth_;
}

bool BitmapContext::restoreState() {
    if (saveDepth_ == 0) return false;
    cairo_restore(cairo_);
    --saveDepth_;
    return true;
}

// A singular matrix is refused here before cairo sees it.
bool BitmapContext::concatenate(const Matrix& matrix) {
    if (!matrix.isInvertible()) return false;
    cairo_matrix_t transform;
    cairo_matrix_init(&transform, matrix.a, matrix.b, matrix.c, matrix.d, matrix.tx, matrix.ty);
    cairo_transform(cairo_, &transform);
    return true;
}

// cairo's xx, yx, xy, yy map to a, b, c, d under Matrix's formula. The result includes the y flip
// set up in started.
Matrix BitmapContext::transform() const {
    cairo_matrix_t current;
    cairo_get_matrix(cairo_, &current);
    return {current.xx, current.yx, current.xy, current.yy, current.x0, current.y0};
}

// A surface without pixel memory answers false. The mask keeps red, green and blue: 0x80FFFFFF and
// 0xFFFFFFFF compare equal.
bool BitmapContext::isFlat() const {
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    if (!data) return false;
    const int stride = cairo_image_surface_get_stride(surface_);
    constexpr std::uint32_t colour = 0x00FFFFFF;
    const std::uint32_t first = *reinterpret_cast<const std::uint32_t*>(data) & colour;
    for (int y = 0; y < height_; ++y) {
        auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y));
        for (int x = 0; x < width_; ++x)
            if ((row[x] & colour) != first) return false;
    }
    return true;
}

// cairo's status holds its first error, so one failure makes this false for good.
bool BitmapContext::isValid() const {
    return cairo_status(cairo_) == CAIRO_STATUS_SUCCESS;
}

// Drops each word's alpha byte, keeping the colour premultiplied as drawn.
std::vector<std::uint8_t> BitmapContext::rgb() const {
    cairo_surface_flush(surface_);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    std::uint8_t* out = pixels.data();
    for (int y = 0; y < height_; ++y) {
        auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y));
        for (int x = 0; x < width_; ++x, out += 3) {
            std::uint32_t word = row[x];
            out[0] = static_cast<std::uint8_t>(word >> 16);
            out[1] = static_cast<std::uint8_t>(word >> 8);
            out[2] = static_cast<std::uint8_t>(word);
        }
    }
    return pixels;
}

// Reverses drawImage's packing: ARGB words back into RGBA bytes, with alpha last.
Bitmap BitmapContext::bitmap() const {
    cairo_surface_flush(surface_);
    Bitmap bitmap{width_, height_, std::vector<std::uint8_t>(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4)};
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    std::uint8_t* out = bitmap.pixels.data();
    for (int y = 0; y < height_; ++y) {
        auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y));
        for (int x = 0; x < width_; ++x, out += 4) {
            std::uint32_t word = row[x];
            out[0] = static_cast<std::uint8_t>(word >> 16);
            out[1] = static_cast<std::uint8_t>(word >> 8);
            out[2] = static_cast<std::uint8_t>(word);
            out[3] = static_cast<std::uint8_t>(word >> 24);
        }
    }
    return bitmap;
}

}  // namespace PlatformGraphics
