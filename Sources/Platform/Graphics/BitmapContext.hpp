// A bitmap to draw into: 8-bit RGBA with premultiplied alpha, sRGB, coordinates with their origin
// at the bottom-left corner and y growing upwards.
//
// A cairo context that meets one bad call (an unbalanced restore, a singular matrix) falls into a
// permanent error state and silently drops every later drawing. This context keeps its own save
// depth and refuses such calls instead, so one bad request can never blank the rest of a picture.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace PlatformGraphics {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// An affine transform: x' = a x + c y + tx, y' = b x + d y + ty.
struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool isInvertible() const;
};

// A drawn picture: premultiplied RGBA rows, top row first, tightly packed.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// How drawn pixels meet those already there. `difference` with white inverts what it covers.
enum class BlendMode { normal, darken, difference, destinationAtop };
enum class FillRule { winding, evenOdd };
enum class LineCap { butt, square, round };
// How an image is sampled when drawn larger or smaller: `none` keeps its pixels sharp.
enum class Interpolation { none, good };

// A small premultiplied RGBA image (rows top first, tightly packed) repeated over a fill, its
// top-left corner at the origin of the coordinates in force when it is used.
struct Tile {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// A pixel rectangle of a canvas, rows counted from its top.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Premultiplied pixels made once and drawn many times (a watermark's picture, into each band of
// an export).
class Image {
public:
    // The rows `writeRow(y, row)` writes, each as `width` premultiplied native-endian ARGB words.
    // Nothing for a side outside 1 to BitmapContext::maxSide or when memory runs out.
    static std::unique_ptr<Image> make(int width, int height, const std::function<void(int y, std::uint32_t* row)>& writeRow);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    int width() const { return width_; }
    int height() const { return height_; }

private:
    friend class BitmapContext;
    Image() = default;
    int width_ = 0;
    int height_ = 0;
    cairo_surface_t* surface_ = nullptr;
};

class BitmapContext {
public:
    // The largest side a context is made with; it bounds memory.
    static constexpr int maxSide = 16384;
    // The largest side of the canvas a window or a measuring context stands for: its pixels are
    // never held, only a window of at most maxSide a side, and the drawing library's coordinates
    // reach far past it. As large as any picture's side.
    static constexpr int maxCanvasSide = 65535;
    // The largest side of the drawing library's image surfaces. Only a document drawn whole in a
    // worker bounded in memory (createWhole) is drawn on one larger than maxSide.
    static constexpr int maxSurfaceSide = 32767;

    // A transparent context, or nothing for a size outside 1 to maxSide or when memory runs out.
    static std::unique_ptr<BitmapContext> create(int width, int height);
    // The same up to maxSurfaceSide a side, for a drawing made whole and handed on as a picture.
    static std::unique_ptr<BitmapContext> createWhole(int width, int height);
    // The same, drawing into `storage` (resized as needed and cleared), which must outlive the
    // context: a caller that draws one picture after another keeps its pixel memory warm rather
    // than taking fresh pages from the system each time.
    static std::unique_ptr<BitmapContext> create(int width, int height, std::vector<std::uint8_t>& storage);
    // A context whose coordinates are those of a canvas of canvasWidth x canvasHeight, whose pixels
    // are only those of `window` (transparent, until writeRows): what is drawn there is drawn as on
    // the whole canvas, pixel for pixel, and the rest of the canvas is never held. Nothing for a
    // window that is empty, leaves the canvas or has a side past maxSide, or for a canvas side past
    // maxCanvasSide.
    static std::unique_ptr<BitmapContext> window(int canvasWidth, int canvasHeight, const PixelRect& window);
    // A context over a canvas of that size that keeps no pixels but what was drawn, to learn where
    // drawing would put ink (inkExtent); a side of the canvas may reach maxCanvasSide. A picture
    // drawn there is kept as the rectangle it covers, never its pixels.
    static std::unique_ptr<BitmapContext> measuring(int canvasWidth, int canvasHeight);
    ~BitmapContext();
    BitmapContext(const BitmapContext&) = delete;
    BitmapContext& operator=(const BitmapContext&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // The canvas pixels the context draws on: a window's, else the whole canvas.
    PixelRect canvasPixels() const { return {windowX_, windowY_, width_, height_}; }

    void fill(const Rect& rect, const Color& color);
    // Draws premultiplied RGBA pixels (rowBytes apart, top row first) upright into a rectangle,
    // scaled to fill it. Refused, and false, when the pixels are short or a side is empty.
    bool drawImage(std::span<const std::uint8_t> pixels, int width, int height, std::size_t rowBytes, const Rect& into);
    bool drawImage(std::span<const std::uint8_t> pixels, int width, int height, std::size_t rowBytes, const Rect& into,
                   Interpolation interpolation);
    // The same for an image whose rows the caller writes straight into the memory drawn from:
    // `writeRow(y, row)` writes row y (top first) as `width` premultiplied native-endian ARGB
    // words. Drawn without interpolation under a transform that keeps rows apart from columns,
    // only the rows the drawing samples are asked for (a large image drawn small unpacks a few).
    bool drawImageRows(int width, int height, const Rect& into, Interpolation interpolation,
                       const std::function<void(int y, std::uint32_t* row)>& writeRow);
    // Draws an image made before, upright and scaled to fill a rectangle.
    bool drawImage(const Image& image, const Rect& into, Interpolation interpolation);

    // The current path, in the coordinates in force when each piece is added. Pieces with a
    // non-finite number or an empty shape are left out rather than passed on.
    void beginPath();
    void moveTo(double x, double y);
    void lineTo(double x, double y);
    void closePath();
    void addRect(const Rect& rect);
    void addEllipse(const Rect& rect);
    // A rectangle with elliptic corners of the given width and height (each at most half a side).
    void addRoundedRect(const Rect& rect, double cornerWidth, double cornerHeight);
    // An arc of the circle of `radius` around (x, y), angles in radians.
    void addArc(double x, double y, double radius, double startAngle, double endAngle, bool clockwise);
    bool hasPath() const;

    // Each of these consumes the current path. With an interruption set, a costly one (many edges
    // over many device rows: a polygon whose edges cross one another, a wide pen's outline of one,
    // the outline of a glyph of thousands of pixels) is drawn a band of device rows at a time, and
    // the interruption is asked before each band. A colour fills each band with the pixels one call
    // gives there, and so does a tile drawn upright at its own size. A tile drawn at any other
    // scale (reduced, however slightly) or turned is sampled afresh in each band: near a band's
    // seam its samples may fall on neighbouring texels, and up to about 160 samples of a shape
    // may differ from what one call gives.
    void fillPath(const Color& color, FillRule rule);
    void fillPath(const Tile& tile, FillRule rule);
    void strokePath(const Color& color, double width, LineCap cap);
    void strokePath(const Tile& tile, double width, LineCap cap);
    // Intersects the clip with the path.
    void clipToPath(FillRule rule);
    // Lets drawing reach the whole bitmap again (within the current saved state's rules).
    void resetClip();
    void setBlendMode(BlendMode mode);

    // What a fill or stroke asks before each band of a costly drawing, given the processor time the
    // band is expected to take (seconds): true ends that drawing there, its path consumed, as if
    // the rest of it were never asked for. None (the default) draws every shape in one call to the
    // drawing library, however long that takes.
    void setInterruption(std::function<bool(double seconds)> stop) { stop_ = std::move(stop); }
    // Whether the interruption has cut a drawing short.
    bool interrupted() const { return interrupted_; }
    // Asks the interruption, when one is set, before a step of a drawing made of many (a glyph of
    // a line of text) expected to take `seconds`: true when the step is not to be begun, and
    // interrupted() from then on. Without an interruption, false.
    bool stopBefore(double seconds);
    // The work of scanning a shape: an edge stepped through one device row is one, and the
    // crossing of two edges is crossingWork. Below oneCallWork a shape is drawn in one call; a
    // costlier one in bands of about bandWork each; workPerSecond is what the slowest of them
    // (edges that cross in few rows) was measured to take, and more.
    static constexpr double oneCallWork = 1 << 18;
    static constexpr double bandWork = 1 << 16;
    static constexpr double crossingWork = 1.0 / 48;
    static constexpr double workPerSecond = 4e6;

    void saveState();
    // False, and nothing done, when there is no saved state left to restore.
    bool restoreState();
    // False, and nothing done, for a matrix that cannot be inverted (or holds a non-finite value).
    bool concatenate(const Matrix& matrix);
    // The transform from user space to the context's pixels, as the concatenations made it.
    Matrix transform() const;
    // Whether every pixel has the colour of the first (alpha aside), read in place: a large canvas
    // is not copied to learn it.
    bool isFlat() const;

    // Whether every drawing so far has reached the pixels.
    bool isValid() const;

    // The canvas pixels a measuring context's drawing would touch so far, rounded out to whole
    // pixels and clipped to the canvas; nothing when nothing was drawn there (or this context
    // keeps pixels).
    std::optional<PixelRect> inkExtent() const;

    // The pixel rows, top first, as premultiplied native-endian ARGB words, for a caller that fills
    // them or reads them in place (the window's rows for a window).
    void writeRows(const std::function<void(int y, std::uint32_t* row)>& write);
    void readRows(const std::function<void(int y, const std::uint32_t* row)>& read) const;

    // The pixels drawn so far.
    Bitmap bitmap() const;
    // Their red, green and blue bytes (premultiplied, as drawn), rows top first, tightly packed:
    // what an opaque picture keeps of bitmap(), without the copy in between.
    std::vector<std::uint8_t> rgb() const;
    // The pixels drawn so far as a PNG file, the same bytes as encodePNG(bitmap()) without the copy.
    std::optional<std::vector<std::uint8_t>> png() const;

    // For the text layer: the cairo context, to be used between saveState and restoreState only.
    cairo_t* native() const { return cairo_; }

private:
    BitmapContext() = default;
    // The context drawing on its surface, or nothing when either could not be made.
    static std::unique_ptr<BitmapContext> started(std::unique_ptr<BitmapContext> context, int width, int height);
    static std::unique_ptr<BitmapContext> started(std::unique_ptr<BitmapContext> context, int width, int height,
                                                  int canvasWidth, int canvasHeight);
    // Fills or strokes the current path with `draw` (which consumes it), in bands when it is costly
    // and an interruption is set; `strokeWidth` is the pen's width in user space, none for a fill.
    void drawPath(const std::function<void()>& draw, std::optional<double> strokeWidth);
    // Fills `into` with a surface of width x height pixels (a measuring context with its rectangle
    // alone, where `image` may be nothing).
    void paint(cairo_surface_t* image, int width, int height, const Rect& into, Interpolation interpolation);
    bool keepsPixels() const;
    bool measures() const;
    int width_ = 0;
    int height_ = 0;
    int canvasWidth_ = 0;  // the canvas's, of which a window holds only some pixels
    int canvasHeight_ = 0;
    int windowX_ = 0;  // where a window's first pixel lies on its canvas
    int windowY_ = 0;
    int saveDepth_ = 0;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cairo_ = nullptr;
    std::function<bool(double seconds)> stop_;
    bool interrupted_ = false;
};

// The bitmap as a PNG file: 8-bit RGB when it is opaque throughout, else 8-bit RGBA with straight
// alpha. Nothing for an empty or inconsistent bitmap.
std::optional<std::vector<std::uint8_t>> encodePNG(const Bitmap& bitmap);

}  // namespace PlatformGraphics
