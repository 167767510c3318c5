// Vector documents drawn at the size asked: the first page of PDF and Illustrator documents, and
// SVG drawings. Never fails: whatever cannot be drawn is absent, and the caller takes another road.
//
// Pages are drawn by poppler and librsvg, which know no bound of time or memory (forms that draw
// forms fan out without end; an embedded picture is decoded at its full size). Once install() has
// run, every drawing of a document, here and by the picture layer, is made in a worker process of
// this program (BoundedChild) with an address space of `childMemory`, ended after
// `childProcessorSeconds` of processor time or `childSeconds` on the clock for the drawing; a
// drawing it does not finish is absent, as one that fails.
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Platform/Image/PictureSource.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace VectorRender {

inline constexpr int childProcessorSeconds = 8;
inline constexpr double childSeconds = 30;
inline constexpr std::uint64_t childMemory = std::uint64_t{1} << 30;

// The largest a whole document is drawn at. No side past the drawing library's image surfaces
// (PlatformGraphics::BitmapContext::maxSurfaceSide). No more pixels than a worker holds within
// childMemory beside what the libraries take themselves (drawingRoom): the surface and the copy
// of it handed over, 8 bytes a pixel, while the service reads what it was handed into as many
// bytes. And no more than it draws, hands over and writes out within half its processor time on a
// busy machine: up to 125 ns a pixel there (4.8 to 6.7 s for 53.7 megapixels beside three test
// suites, nearly all of it the memory the pixels pass through), so drawnPixelsInTime take at most
// about 4 s of its 8. A document whose picture is larger is drawn at the largest within them, in
// its shape.
inline constexpr std::int64_t largestDrawnSide = 32767;
inline constexpr std::uint64_t drawingRoom = std::uint64_t{384} << 20;
inline constexpr std::uint64_t drawnPixelsInTime = std::uint64_t{32} << 20;
inline constexpr std::uint64_t largestDrawnPixels = std::min((childMemory - drawingRoom) / 8, drawnPixelsInTime);

// Draws documents in bounded children from now on (the service calls it once at start).
void install();

// Has the picture layer draw documents with this renderer in this process from now on, as its
// children draw them: a worker whose memory is measured as it works (an export's), whose drawing's
// memory is its own and whose time is held to childProcessorSeconds and childSeconds by the caller.
void installHere();

// What a document worker maps beside what it touches for a drawing (its libraries, stacks and
// arenas): an idle one maps 156 MB, of which 38 MB are resident, after a drawing. What it does
// touch of them is among the bytes a road of its own holds, which the mark it draws is counted with.
inline constexpr std::uint64_t childUntouchedBytes = std::uint64_t{128} << 20;

// While one lives, every document drawn in a child is drawn in one held to `bytes`
// of memory (its address space that much more than it maps untouched, and never more than
// `childMemory`): a drawing that would take more, its filters' surfaces included, fails as one
// that cannot be drawn. An export holds a watermark's drawing to what it has left beside the
// picture so.
class MemoryHeld {
public:
    explicit MemoryHeld(std::uint64_t bytes);
    ~MemoryHeld();
    MemoryHeld(const MemoryHeld&) = delete;
    MemoryHeld& operator=(const MemoryHeld&) = delete;

private:
    std::uint64_t before_;
};

// The worker's side of one job: draws what the arguments ask for from the file on
// BoundedChild::fileDescriptor and writes it to standard output. Answers the job's status.
int childMain(int argc, char** argv);

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Whether files of a content type are drawn as PDF pages.
bool isPage(std::string_view identifier);

// The displayed size of the first page in whole points (each side rounded down); nothing when the
// document cannot be read, is locked, has no page or a page side below one point. Measured in this
// process; the document is read through a descriptor, never handed to poppler by name. The file
// at `path` is opened as every file we parse is (regular only, without waiting); a descriptor
// given is the file already opened and checked by the caller, whatever its name names since.
std::optional<Size> pageSize(const std::filesystem::path& path);
std::optional<Size> pageSize(int descriptor);

// The first page over opaque white, maxPixel on its long side (enlarged as well as reduced), from
// the file at `path` or from the one open on `descriptor`, as pageSize reads them.
std::optional<PlatformImage::Picture> page(const std::filesystem::path& path, std::int64_t maxPixel);
std::optional<PlatformImage::Picture> page(int descriptor, std::int64_t maxPixel);

// An SVG drawing, maxPixel on its long side, over a transparent background.
std::optional<PlatformImage::Picture> svg(const std::filesystem::path& path, std::int64_t maxPixel);

// Picture `index` of a document of `kind` ("pdf" for PDF and Illustrator, "svg") read once,
// measured, and drawn as `fit` says (the document renderer of the picture layer). A picture drawn
// to fit is scaled by (its long side asked) / (its long side in whole pixels), so each side is its
// size in points (a drawing's pixels) times that scale, rounded: RGB with straight alpha, a page
// over opaque white, never larger than drawnAtMost allows. Fails with noPicture for an index past
// the pages, and undecodable for a document that cannot be read or measured (a side that rounds to
// no pixel). An SVG drawing is stretched to fill
// its rounded size. With a part, only that rectangle of the picture drawn at its own size is drawn,
// into a picture of the part's size (the pixels of the whole drawn so, cut), whatever its whole
// size; undecodable where the part leaves the picture.
Result<PlatformImage::DocumentDrawing, PlatformImage::ThumbnailError> document(
    const std::filesystem::path& path, const std::string& kind, std::size_t index, int maxPixelSize,
    PlatformImage::DocumentFit fit, const std::optional<PlatformImage::DocumentPart>& part = std::nullopt);

// The size of width x height scaled so that its long side is maxPixel, each side at least 1.
Size fitted(double width, double height, std::int64_t maxPixel);

// The size a document's picture of this size is drawn at, at most: its own where its long side is
// within a bitmap's side (PlatformGraphics::BitmapContext::maxSide, where documents were always
// drawn at their size), or within largestDrawnSide and largestDrawnPixels; else the largest within
// both in its shape (the long
// side scaled down, the other side rounded, at least 1). A picture's size is never above the
// largest side a picture has (PlatformImage::maxStoredSide): a document declaring more is
// measured at that, in its shape.
Size drawnAtMost(Size size);

}  // namespace VectorRender
