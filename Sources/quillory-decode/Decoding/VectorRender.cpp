#include "Decoding/VectorRender.hpp"

#include "Decoding/WorkerJob.hpp"
#include "Execution/BoundedChild.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Support/ByteReader.hpp"

#include "Platform/Graphics/PDFDocument.hpp"
#include "Platform/Graphics/SVGDocument.hpp"
#include "Platform/Types/ContentType.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <string>

namespace VectorRender {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;
using PlatformImage::ThumbnailError;
using WorkerJob::deserialized;
using WorkerJob::number;
using WorkerJob::writeAll;
using WorkerJob::writeError;
using WorkerJob::writePicture;

std::atomic<bool> bounded{false};

// The memory documents are drawn within while a MemoryHeld lives (the renderer of the picture layer
// may be called on another thread than the one that holds it); none above childMemory.
std::atomic<std::uint64_t> heldTo{childMemory};

// The limits of one drawing: an address space held to what drawings are held to, in steps of 16 MiB
// so that workers of near limits are one.
BoundedChild::Limits childLimits() {
    constexpr std::uint64_t step = std::uint64_t{16} << 20;
    const std::uint64_t held = heldTo.load();
    const std::uint64_t addressSpace = held >= childMemory ? childMemory
                                                           : std::min(childMemory, (childUntouchedBytes + held) / step * step);
    return {childProcessorSeconds, childSeconds, addressSpace};
}

using PlatformImage::DocumentDrawing;
using PlatformImage::DocumentFacts;
using PlatformImage::DocumentFit;
using PlatformImage::DocumentPart;

// What a child writes for a document: "D", the facts, whether it was enlarged and whether a
// picture follows, then the picture as a "P" answer; or "E" and a thumbnail error.
std::vector<std::uint8_t> drawingHeader(const DocumentDrawing& drawing) {
    std::vector<std::uint8_t> out{'D'};
    auto put = [&out](std::uint64_t value) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const DocumentFacts& facts = drawing.facts;
    put(static_cast<std::uint64_t>(facts.width));
    put(static_cast<std::uint64_t>(facts.height));
    put(facts.count);
    put(std::bit_cast<std::uint64_t>(facts.pointWidth));
    put(std::bit_cast<std::uint64_t>(facts.pointHeight));
    put(drawing.enlarged ? 1 : 0);
    put(drawing.picture ? 1 : 0);
    return out;
}

Result<DocumentDrawing, ThumbnailError> deserializedDrawing(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != 'D') {
        auto picture = deserialized(bytes);  // an error, or no answer of this kind
        if (!picture) return fail(picture.error());
        return fail(ThumbnailError::undecodable);
    }
    ByteCursor cursor(bytes.subspan(1), ByteOrder::little);
    DocumentDrawing drawing;
    DocumentFacts& facts = drawing.facts;
    const std::uint64_t width = cursor.u64(), height = cursor.u64(), count = cursor.u64(),
                        pointWidth = cursor.u64(), pointHeight = cursor.u64(), enlarged = cursor.u64(),
                        hasPicture = cursor.u64();
    if (!cursor.ok() || width > static_cast<std::uint64_t>(PlatformImage::maxStoredSide) ||
        height > static_cast<std::uint64_t>(PlatformImage::maxStoredSide) || count > (std::uint64_t{1} << 31) ||
        enlarged > 1 || hasPicture > 1)
        return fail(ThumbnailError::undecodable);
    facts = {static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), static_cast<std::size_t>(count),
             std::bit_cast<double>(pointWidth), std::bit_cast<double>(pointHeight)};
    if (!std::isfinite(facts.pointWidth) || !std::isfinite(facts.pointHeight)) return fail(ThumbnailError::undecodable);
    drawing.enlarged = enlarged != 0;
    if (hasPicture) {
        auto picture = deserialized(bytes.subspan(1 + 7 * 8));
        if (!picture) return fail(picture.error());
        drawing.picture = std::move(picture).value();
    } else if (cursor.remaining() != 0) {
        return fail(ThumbnailError::undecodable);
    }
    return drawing;
}

// Draws in a bounded child; any failure of the child is the undecodable picture.
Result<Picture, ThumbnailError> inChild(const std::vector<std::string>& arguments, int descriptor) {
    auto output = BoundedChild::run(arguments, descriptor, {childProcessorSeconds, childSeconds, childMemory});
    if (!output) return fail(ThumbnailError::undecodable);
    return deserialized(*output);
}

std::optional<Picture> fileInChild(const std::string& kind, const std::filesystem::path& path, std::int64_t maxPixel) {
    auto file = Files::BoundedFile::open(path.string(), 0);
    if (!file) return std::nullopt;
    auto drawn = inChild({kind, std::to_string(maxPixel)}, file->descriptor());
    if (!drawn) return std::nullopt;
    return std::move(drawn).value();
}

// The largest side drawn: the decode road never asks for more, and it bounds memory.
constexpr std::int64_t largestSide = 8192;

std::optional<PlatformGraphics::PageSize> firstPage(const PlatformGraphics::PDFDocument& document) {
    auto size = document.firstPageSize();
    if (!size || !(size->width >= 1) || !(size->height >= 1)) return std::nullopt;
    return size;
}

// A drawn bitmap as a picture; the bitmap's rows are premultiplied RGBA.
std::optional<Picture> pictureOf(PlatformGraphics::Bitmap bitmap, Alpha alpha) {
    const int width = bitmap.width, height = bitmap.height;
    if (alpha == Alpha::none) {
        // An opaque page keeps no alpha channel, so it stays opaque on every later redraw.
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
        for (std::size_t pixel = 0, count = rgb.size() / 3; pixel < count; ++pixel)
            for (int c = 0; c < 3; ++c) rgb[pixel * 3 + c] = bitmap.pixels[pixel * 4 + c];
        auto made = Picture::make(width, height, {ColorModel::rgb, Sample::uint8, Alpha::none},
                                  static_cast<std::size_t>(width) * 3, std::move(rgb));
        if (!made) return std::nullopt;
        return std::move(made).value();
    }
    auto made = Picture::make(width, height, {ColorModel::rgb, Sample::uint8, Alpha::premultiplied},
                              static_cast<std::size_t>(width) * 4, std::move(bitmap.pixels));
    if (!made) return std::nullopt;
    return std::move(made).value();
}

}  // namespace

bool isPage(std::string_view identifier) {
    if (identifier == "com.adobe.illustrator.ai-image") return true;
    auto type = ContentType::byIdentifier(identifier);
    return type && !type->dynamic && type->conforms("com.adobe.pdf");
}

Size fitted(double width, double height, std::int64_t maxPixel) {
    const PlatformImage::FittedSize size = PlatformImage::fitLongSide(width, height, static_cast<double>(maxPixel));
    return {size.width, size.height};
}

Size drawnAtMost(Size size) {
    const std::int64_t longSide = std::max(size.width, size.height), shortSide = std::min(size.width, size.height);
    if (shortSide < 1) return size;
    const auto within = [](std::int64_t a, std::int64_t b) {
        return static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b) <= largestDrawnPixels;
    };
    // A document within a bitmap's side is drawn at its own size, as it always was, however many
    // pixels that is: where its drawing passes the worker's bounds it goes the way it went before.
    if (longSide <= PlatformGraphics::BitmapContext::maxSide) return size;
    if (longSide <= largestDrawnSide && within(longSide, shortSide)) return size;
    const double ratio = static_cast<double>(shortSide) / static_cast<double>(longSide);
    std::int64_t target = std::min(longSide, largestDrawnSide);
    target = std::min(target, static_cast<std::int64_t>(std::sqrt(static_cast<double>(largestDrawnPixels) / ratio)));
    const auto other = [&](std::int64_t side) {
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(static_cast<double>(side) * ratio + 0.5)));
    };
    while (target > 1 && !within(target, other(target))) --target;
    target = std::max<std::int64_t>(target, 1);
    return size.width >= size.height ? Size{target, other(target)} : Size{other(target), target};
}

namespace {

std::optional<Size> measuredPage(std::unique_ptr<PlatformGraphics::PDFDocument> document) {
    if (!document) return std::nullopt;
    auto size = firstPage(*document);
    if (!size) return std::nullopt;
    return Size{static_cast<std::int64_t>(std::floor(size->width)), static_cast<std::int64_t>(std::floor(size->height))};
}

}  // namespace

std::optional<Size> pageSize(const std::filesystem::path& path) {
    return measuredPage(PlatformGraphics::PDFDocument::open(path));
}

std::optional<Size> pageSize(int descriptor) { return measuredPage(PlatformGraphics::PDFDocument::open(descriptor)); }

namespace {

std::optional<Picture> drawPage(std::unique_ptr<PlatformGraphics::PDFDocument> document, std::int64_t maxPixel) {
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    if (!document) return std::nullopt;
    auto size = firstPage(*document);
    if (!size) return std::nullopt;
    const Size bitmap = fitted(size->width, size->height, maxPixel);
    auto drawn = document->renderFirstPage(static_cast<int>(bitmap.width), static_cast<int>(bitmap.height));
    if (!drawn) return std::nullopt;
    return pictureOf(std::move(*drawn), Alpha::none);
}

// The long side a picture of long side `stored` is drawn at to fit maxPixelSize (never enlarged),
// and the scale that takes it there, computed as vips computes its shrink so that sizes agree.
struct Fit {
    std::int64_t target = 0;
    double scale = 1;
};
Fit fitDown(std::int64_t stored, int maxPixelSize) {
    const std::int64_t target = maxPixelSize > 0 ? std::min<std::int64_t>(maxPixelSize, stored) : stored;
    return {target, 1.0 / (static_cast<double>(stored) / static_cast<double>(target))};
}

// A document's picture size: its declared size in whole pixels where no side passes the largest a
// picture has, else that size fitted within it, in its shape. With the factor that takes the
// declared size there (1 where it is the declared size).
struct Measured {
    std::int64_t width = 0;
    std::int64_t height = 0;
    double toPicture = 1;
};
template <typename Rounding>
Measured measured(double declaredWidth, double declaredHeight, Rounding rounded) {
    constexpr double largest = PlatformImage::maxStoredSide;
    if (declaredWidth < largest + 1 && declaredHeight < largest + 1) {
        const std::int64_t width = rounded(declaredWidth), height = rounded(declaredHeight);
        if (width <= largest && height <= largest) return {width, height};
    }
    const Size within = fitted(declaredWidth, declaredHeight, PlatformImage::maxStoredSide);
    return {within.width, within.height, largest / std::max(declaredWidth, declaredHeight)};
}

// The long side a document's picture is drawn at to fit maxPixelSize: no larger than drawnAtMost
// allows, whatever is asked.
int drawnBound(const DocumentFacts& facts, int maxPixelSize) {
    const Size largest = drawnAtMost({facts.width, facts.height});
    const std::int64_t longest = std::max(largest.width, largest.height);
    return static_cast<int>(maxPixelSize > 0 ? std::min<std::int64_t>(maxPixelSize, longest) : longest);
}

// A drawn bitmap (premultiplied RGBA) as a picture of straight RGBA, unpremultiplied as vips
// unpremultiplies what cairo draws (each channel 255 x c / a, rounded down).
std::optional<Picture> straightPictureOf(PlatformGraphics::Bitmap bitmap) {
    std::uint8_t* pixel = bitmap.pixels.data();
    for (std::size_t i = 0, count = bitmap.pixels.size() / 4; i < count; ++i, pixel += 4) {
        const unsigned alpha = pixel[3];
        if (alpha == 0 || alpha == 255) continue;
        for (int c = 0; c < 3; ++c) pixel[c] = static_cast<std::uint8_t>(std::min(255u, 255u * pixel[c] / alpha));
    }
    const int width = bitmap.width, height = bitmap.height;
    auto made = Picture::make(width, height, {ColorModel::rgb, Sample::uint8, Alpha::straight},
                              static_cast<std::size_t>(width) * 4, std::move(bitmap.pixels));
    if (!made) return std::nullopt;
    return std::move(made).value();
}

// Whether a part lies within a picture of width x height and is no larger than a picture may be.
bool isWithin(const DocumentPart& part, std::int64_t width, std::int64_t height) {
    return part.width >= 1 && part.height >= 1 && part.x >= 0 && part.y >= 0 && part.x <= width - part.width &&
           part.y <= height - part.height && part.width <= PlatformImage::maxStoredSide &&
           part.height <= PlatformImage::maxStoredSide &&
           std::int64_t{part.width} * part.height <= PlatformImage::maxStoredPixels;
}

PlatformGraphics::PixelRect rectOf(const DocumentPart& part) { return {part.x, part.y, part.width, part.height}; }

Result<DocumentDrawing, ThumbnailError> drawPDFHere(const std::filesystem::path& path, std::size_t index,
                                                    int maxPixelSize, DocumentFit fit,
                                                    const std::optional<DocumentPart>& part) {
    auto document = PlatformGraphics::PDFDocument::open(path);
    if (!document) return fail(ThumbnailError::undecodable);
    const std::size_t count = document->pageCount();
    if (count == 0) return fail(ThumbnailError::undecodable);
    if (index >= count) return fail(ThumbnailError::noPicture);
    auto size = document->pageSize(index);
    if (!size || !(size->width > 0) || !(size->height > 0)) return fail(ThumbnailError::undecodable);
    DocumentDrawing drawing;
    // Whole pixels at 72 dpi, rounded to the nearest (halves to even). A page side below half a
    // point measures one pixel but cannot be drawn.
    // A page past the largest side a picture has measures that, in its shape.
    const Measured picture = measured(size->width, size->height, [](double side) { return std::llrint(side); });
    const std::int64_t width = picture.width, height = picture.height;
    drawing.facts = {std::max<std::int64_t>(1, width), std::max<std::int64_t>(1, height), count, size->width, size->height};
    if (fit == DocumentFit::measure) return drawing;
    if (width < 1 || height < 1) return fail(ThumbnailError::undecodable);
    // A part of the page at its own size (the scale 1 the whole page is drawn at when it fits).
    if (part) {
        if (!isWithin(*part, width, height)) return fail(ThumbnailError::undecodable);
        auto drawn = document->renderPagePart(index, picture.toPicture, static_cast<int>(width), static_cast<int>(height),
                                              rectOf(*part));
        if (!drawn) return fail(ThumbnailError::undecodable);
        drawing.picture = straightPictureOf(std::move(*drawn));
        if (!drawing.picture) return fail(ThumbnailError::undecodable);
        return drawing;
    }
    if (fit == DocumentFit::enlargedPages && index == 0 && maxPixelSize <= largestSide && size->width >= 1 &&
        size->height >= 1 && std::max(std::floor(size->width), std::floor(size->height)) < maxPixelSize) {
        const Size bitmap = fitted(size->width, size->height, maxPixelSize);
        if (auto drawn = document->renderFirstPage(static_cast<int>(bitmap.width), static_cast<int>(bitmap.height)))
            if (auto picture = pictureOf(std::move(*drawn), Alpha::none)) {
                drawing.picture = std::move(*picture);
                drawing.enlarged = true;
                return drawing;
            }
    }
    const Fit scaled = fitDown(std::max(drawing.facts.width, drawing.facts.height), drawnBound(drawing.facts, maxPixelSize));
    const double scale = scaled.scale * picture.toPicture;
    const auto drawnWidth = std::max<std::int64_t>(1, std::llrint(size->width * scale));
    const auto drawnHeight = std::max<std::int64_t>(1, std::llrint(size->height * scale));
    auto drawn = document->renderPage(index, scale, static_cast<int>(drawnWidth), static_cast<int>(drawnHeight));
    if (!drawn) return fail(ThumbnailError::undecodable);
    drawing.picture = straightPictureOf(std::move(*drawn));
    if (!drawing.picture) return fail(ThumbnailError::undecodable);
    return drawing;
}

// Lengths in physical units are measured at 72 dpi, as vips measures them.
constexpr double drawingResolution = 72;

Result<DocumentDrawing, ThumbnailError> drawSVGHere(const std::filesystem::path& path, std::size_t index,
                                                    int maxPixelSize, DocumentFit fit,
                                                    const std::optional<DocumentPart>& part) {
    auto document = PlatformGraphics::SVGDocument::open(path, drawingResolution);
    if (!document) return fail(ThumbnailError::undecodable);
    if (index > 0) return fail(ThumbnailError::noPicture);
    auto size = document->measuredSize();
    if (!size) return fail(ThumbnailError::undecodable);
    DocumentDrawing drawing;
    // Rounded to the nearest, halves up; a side that rounds to nothing cannot be drawn.
    auto rounded = [](double value) { return static_cast<std::int64_t>(std::floor(value + 0.5)); };
    // A drawing past the largest side a picture has measures that, in its shape.
    const Measured picture = measured(size->width, size->height, rounded);
    drawing.facts = {picture.width, picture.height, 1, size->width, size->height};
    if (drawing.facts.width < 1 || drawing.facts.height < 1) return fail(ThumbnailError::undecodable);
    if (fit == DocumentFit::measure) return drawing;
    // A part of the drawing filling its rounded size, as the whole of it is drawn at its own size.
    if (part) {
        if (!isWithin(*part, drawing.facts.width, drawing.facts.height) ||
            drawing.facts.width > PlatformImage::maxStoredSide || drawing.facts.height > PlatformImage::maxStoredSide)
            return fail(ThumbnailError::undecodable);
        auto drawn = document->renderPart(static_cast<int>(drawing.facts.width), static_cast<int>(drawing.facts.height),
                                          rectOf(*part));
        if (!drawn) return fail(ThumbnailError::undecodable);
        drawing.picture = straightPictureOf(std::move(*drawn));
        if (!drawing.picture) return fail(ThumbnailError::undecodable);
        return drawing;
    }
    const Fit scaled = fitDown(std::max(drawing.facts.width, drawing.facts.height), drawnBound(drawing.facts, maxPixelSize));
    const double scale = scaled.scale * picture.toPicture;
    const auto width = std::max<std::int64_t>(1, rounded(size->width * scale));
    const auto height = std::max<std::int64_t>(1, rounded(size->height * scale));
    // The drawing fills the rounded size, as vips draws it.
    auto drawn = document->render(static_cast<int>(width), static_cast<int>(height));
    if (!drawn) return fail(ThumbnailError::undecodable);
    drawing.picture = straightPictureOf(std::move(*drawn));
    if (!drawing.picture) return fail(ThumbnailError::undecodable);
    return drawing;
}

Result<DocumentDrawing, ThumbnailError> drawDocumentHere(const std::filesystem::path& path, const std::string& kind,
                                                         std::size_t index, int maxPixelSize, DocumentFit fit,
                                                         const std::optional<DocumentPart>& part) {
    if (maxPixelSize > PlatformImage::maxSide) return fail(ThumbnailError::undecodable);
    if (kind == "pdf") return drawPDFHere(path, index, maxPixelSize, fit, part);
    if (kind == "svg") return drawSVGHere(path, index, maxPixelSize, fit, part);
    return fail(ThumbnailError::undecodable);
}

const char* fitName(DocumentFit fit) {
    switch (fit) {
    case DocumentFit::measure: return "measure";
    case DocumentFit::down: return "down";
    case DocumentFit::enlargedPages: return "enlargedPages";
    }
    return "down";
}

std::optional<DocumentFit> fitNamed(const std::string& name) {
    for (DocumentFit fit : {DocumentFit::measure, DocumentFit::down, DocumentFit::enlargedPages})
        if (name == fitName(fit)) return fit;
    return std::nullopt;
}

Result<DocumentDrawing, ThumbnailError> documentInChild(const std::string& kind, std::size_t index, int maxPixelSize,
                                                        DocumentFit fit, const std::optional<DocumentPart>& part,
                                                        int descriptor) {
    std::vector<std::string> arguments{"document", kind, std::to_string(index), std::to_string(maxPixelSize), fitName(fit)};
    if (part)
        for (int value : {part->x, part->y, part->width, part->height}) arguments.push_back(std::to_string(value));
    auto output = BoundedChild::run(arguments, descriptor, childLimits());
    if (!output) return fail(ThumbnailError::undecodable);
    return deserializedDrawing(*output);
}

std::optional<Picture> drawSVG(const std::filesystem::path& path, std::int64_t maxPixel) {
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    auto document = PlatformGraphics::SVGDocument::open(path);
    if (!document) return std::nullopt;
    auto size = document->size();
    if (!size || !(size->width > 0) || !(size->height > 0)) return std::nullopt;
    const Size bitmap = fitted(size->width, size->height, maxPixel);
    auto drawn = document->render(static_cast<int>(bitmap.width), static_cast<int>(bitmap.height));
    if (!drawn) return std::nullopt;
    return pictureOf(std::move(*drawn), Alpha::premultiplied);
}

}  // namespace

std::optional<Picture> page(const std::filesystem::path& path, std::int64_t maxPixel) {
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    if (!bounded) return drawPage(PlatformGraphics::PDFDocument::open(path), maxPixel);
    return fileInChild("page", path, maxPixel);
}

std::optional<Picture> page(int descriptor, std::int64_t maxPixel) {
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    if (!bounded) return drawPage(PlatformGraphics::PDFDocument::open(descriptor), maxPixel);
    auto drawn = inChild({"page", std::to_string(maxPixel)}, descriptor);
    if (!drawn) return std::nullopt;
    return std::move(drawn).value();
}

std::optional<Picture> svg(const std::filesystem::path& path, std::int64_t maxPixel) {
    if (!bounded) return drawSVG(path, maxPixel);
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    return fileInChild("svg", path, maxPixel);
}

Result<DocumentDrawing, ThumbnailError> document(const std::filesystem::path& path, const std::string& kind,
                                                 std::size_t index, int maxPixelSize, DocumentFit fit,
                                                 const std::optional<DocumentPart>& part) {
    if (!bounded) return drawDocumentHere(path, kind, index, maxPixelSize, fit, part);
    auto file = Files::BoundedFile::open(path.string(), 0);
    if (!file) return fail(ThumbnailError::undecodable);
    return documentInChild(kind, index, maxPixelSize, fit, part, file->descriptor());
}

MemoryHeld::MemoryHeld(std::uint64_t bytes) : before_(heldTo.load()) {
    heldTo = std::min(bytes, before_);
    // A drawing held lower goes to a worker of its own limit: one kept idle at another (the worker
    // that told the mark's size) would stay beside it, its program and libraries in the memory the
    // drawing is held within.
    if (heldTo.load() != before_) BoundedChild::endIdleBeside(childLimits());
}

MemoryHeld::~MemoryHeld() { heldTo = before_; }

void install() {
    bounded = true;
    PlatformImage::setDocumentRenderer([](const PlatformImage::DocumentRequest& request) {
        return documentInChild(request.kind, request.index, request.maxPixelSize, request.fit, request.part,
                               request.descriptor);
    });
}

void installHere() {
    PlatformImage::setDocumentRenderer([](const PlatformImage::DocumentRequest& request) {
        const std::filesystem::path file = "/proc/self/fd/" + std::to_string(request.descriptor);
        return drawDocumentHere(file, request.kind, request.index, request.maxPixelSize, request.fit, request.part);
    });
}

int childMain(int argc, char** argv) {
    PlatformImage::silenceLibraries();
    const std::vector<std::string> arguments(argv, argv + argc);
    const std::filesystem::path file = "/proc/self/fd/" + std::to_string(BoundedChild::fileDescriptor);
    std::optional<Picture> drawn;
    if (arguments.size() == 2 && (arguments[0] == "page" || arguments[0] == "svg")) {
        auto maxPixel = number(arguments[1]);
        if (!maxPixel) return 2;
        drawn = arguments[0] == "page" ? drawPage(PlatformGraphics::PDFDocument::open(BoundedChild::fileDescriptor), *maxPixel)
                                       : drawSVG(file, *maxPixel);
        if (!drawn) return 1;
    } else if ((arguments.size() == 5 || arguments.size() == 9) && arguments[0] == "document") {
        auto index = number(arguments[2]), maxPixelSize = number(arguments[3]);
        auto fit = fitNamed(arguments[4]);
        if (!index || !maxPixelSize || !fit || *index < 0 || *maxPixelSize > PlatformImage::maxSide) return 2;
        // A part: four numbers, each within a picture's side.
        std::optional<DocumentPart> part;
        if (arguments.size() == 9) {
            int values[4];
            for (int i = 0; i < 4; ++i) {
                auto value = number(arguments[5 + i]);
                if (!value || *value < 0 || *value > PlatformImage::maxStoredSide) return 2;
                values[i] = static_cast<int>(*value);
            }
            part = DocumentPart{values[0], values[1], values[2], values[3]};
        }
        auto drawing = drawDocumentHere(file, arguments[1], static_cast<std::size_t>(*index),
                                        static_cast<int>(*maxPixelSize), *fit, part);
        if (!drawing) return writeError(drawing.error()) ? 0 : 1;
        if (!writeAll(drawingHeader(*drawing))) return 1;
        return !drawing->picture || writePicture(*drawing->picture) ? 0 : 1;
    } else {
        return 2;
    }
    return writePicture(*drawn) ? 0 : 1;
}

}  // namespace VectorRender
