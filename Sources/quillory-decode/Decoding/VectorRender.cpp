#include "Decoding/VectorRender.hpp"

#include "Execution/BoundedChild.hpp"
#include "Execution/FreedMemory.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Support/ByteReader.hpp"

#include "Platform/Graphics/PDFDocument.hpp"
#include "Platform/Graphics/SVGDocument.hpp"
#include "Platform/Types/ContentType.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

namespace VectorRender {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;
using PlatformImage::ThumbnailError;

std::atomic<bool> bounded{false};

// What a child writes: "P" and a picture (its header, then its profile and pixels as they are),
// or "E" and a thumbnail error's number.
std::vector<std::uint8_t> pictureHeader(const Picture& picture) {
    std::vector<std::uint8_t> out{'P'};
    auto put = [&out](std::uint64_t value) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const auto& format = picture.format();
    put(static_cast<std::uint64_t>(picture.width()));
    put(static_cast<std::uint64_t>(picture.height()));
    put(static_cast<std::uint64_t>(format.model));
    put(static_cast<std::uint64_t>(format.sample));
    put(static_cast<std::uint64_t>(format.alpha));
    put(format.linear ? 1 : 0);
    put(picture.rowBytes());
    put(picture.icc().size());
    put(picture.pixels().size());
    return out;
}

Result<Picture, ThumbnailError> deserialized(std::span<const std::uint8_t> bytes) {
    ByteReader reader(bytes, ByteOrder::little);
    auto kind = reader.readUInt8();
    if (kind && *kind == 'E') {
        auto code = reader.readUInt8();
        if (code && *code <= static_cast<std::uint8_t>(ThumbnailError::undecodable))
            return fail(static_cast<ThumbnailError>(*code));
        return fail(ThumbnailError::undecodable);
    }
    if (!kind || *kind != 'P') return fail(ThumbnailError::undecodable);
    ByteCursor cursor(reader.rest(), ByteOrder::little);
    const std::uint64_t width = cursor.u64(), height = cursor.u64(), model = cursor.u64(), sample = cursor.u64(),
                        alpha = cursor.u64(), linear = cursor.u64(), rowBytes = cursor.u64(), iccSize = cursor.u64(),
                        pixelSize = cursor.u64();
    if (!cursor.ok() || width > PlatformImage::maxSide || height > PlatformImage::maxSide || model > 2 || sample > 2 ||
        alpha > 2 || iccSize > cursor.remaining() || pixelSize != cursor.remaining() - iccSize)
        return fail(ThumbnailError::undecodable);
    const auto icc = cursor.bytes(static_cast<std::size_t>(iccSize));
    const auto pixels = cursor.bytes(static_cast<std::size_t>(pixelSize));
    PlatformImage::PixelFormat format{static_cast<ColorModel>(model), static_cast<Sample>(sample),
                                      static_cast<Alpha>(alpha), linear != 0};
    auto made = Picture::make(static_cast<int>(width), static_cast<int>(height), format, static_cast<std::size_t>(rowBytes),
                              {pixels.begin(), pixels.end()}, {icc.begin(), icc.end()});
    if (!made) return fail(ThumbnailError::undecodable);
    return std::move(made).value();
}

using PlatformImage::DocumentDrawing;
using PlatformImage::DocumentFacts;
using PlatformImage::DocumentFit;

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

bool writeAll(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool writeError(ThumbnailError error) {
    const std::uint8_t answer[] = {'E', static_cast<std::uint8_t>(error)};
    return writeAll(answer);
}

// The picture's header, then its profile and pixels straight from where they are.
bool writePicture(const Picture& picture) {
    return writeAll(pictureHeader(picture)) && writeAll(picture.icc()) && writeAll(picture.pixels());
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

bool isAffordable(const DocumentFacts& facts) {
    return facts.width <= PlatformImage::maxStoredSide && facts.height <= PlatformImage::maxStoredSide &&
           facts.width * facts.height <= PlatformImage::maxStoredPixels;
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

Result<DocumentDrawing, ThumbnailError> drawPDFHere(const std::filesystem::path& path, std::size_t index,
                                                    int maxPixelSize, DocumentFit fit) {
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
    const std::int64_t width = std::llrint(size->width), height = std::llrint(size->height);
    drawing.facts = {std::max<std::int64_t>(1, width), std::max<std::int64_t>(1, height), count, size->width, size->height};
    if (fit == DocumentFit::measure) return drawing;
    if (width < 1 || height < 1) return fail(ThumbnailError::undecodable);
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
    if (!isAffordable(drawing.facts)) return fail(ThumbnailError::tooLarge);
    const Fit scaled = fitDown(std::max(drawing.facts.width, drawing.facts.height), maxPixelSize);
    const auto drawnWidth = std::max<std::int64_t>(1, std::llrint(size->width * scaled.scale));
    const auto drawnHeight = std::max<std::int64_t>(1, std::llrint(size->height * scaled.scale));
    auto drawn = document->renderPage(index, scaled.scale, static_cast<int>(drawnWidth), static_cast<int>(drawnHeight));
    if (!drawn) return fail(ThumbnailError::undecodable);
    drawing.picture = straightPictureOf(std::move(*drawn));
    if (!drawing.picture) return fail(ThumbnailError::undecodable);
    return drawing;
}

// Lengths in physical units are measured at 72 dpi, as vips measures them.
constexpr double drawingResolution = 72;

Result<DocumentDrawing, ThumbnailError> drawSVGHere(const std::filesystem::path& path, std::size_t index,
                                                    int maxPixelSize, DocumentFit fit) {
    auto document = PlatformGraphics::SVGDocument::open(path, drawingResolution);
    if (!document) return fail(ThumbnailError::undecodable);
    if (index > 0) return fail(ThumbnailError::noPicture);
    auto size = document->measuredSize();
    if (!size) return fail(ThumbnailError::undecodable);
    DocumentDrawing drawing;
    // Rounded to the nearest, halves up; a side that rounds to nothing cannot be drawn.
    auto rounded = [](double value) { return static_cast<std::int64_t>(std::floor(value + 0.5)); };
    drawing.facts = {rounded(size->width), rounded(size->height), 1, size->width, size->height};
    if (drawing.facts.width < 1 || drawing.facts.height < 1) return fail(ThumbnailError::undecodable);
    if (fit == DocumentFit::measure) return drawing;
    if (!isAffordable(drawing.facts)) return fail(ThumbnailError::tooLarge);
    const Fit scaled = fitDown(std::max(drawing.facts.width, drawing.facts.height), maxPixelSize);
    const auto width = std::max<std::int64_t>(1, rounded(size->width * scaled.scale));
    const auto height = std::max<std::int64_t>(1, rounded(size->height * scaled.scale));
    // The drawing fills the rounded size, as vips draws it.
    auto drawn = document->render(static_cast<int>(width), static_cast<int>(height));
    if (!drawn) return fail(ThumbnailError::undecodable);
    drawing.picture = straightPictureOf(std::move(*drawn));
    if (!drawing.picture) return fail(ThumbnailError::undecodable);
    return drawing;
}

Result<DocumentDrawing, ThumbnailError> drawDocumentHere(const std::filesystem::path& path, const std::string& kind,
                                                         std::size_t index, int maxPixelSize, DocumentFit fit) {
    if (maxPixelSize > PlatformImage::maxSide) return fail(ThumbnailError::undecodable);
    if (kind == "pdf") return drawPDFHere(path, index, maxPixelSize, fit);
    if (kind == "svg") return drawSVGHere(path, index, maxPixelSize, fit);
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
                                                        DocumentFit fit, int descriptor) {
    auto output = BoundedChild::run({"document", kind, std::to_string(index), std::to_string(maxPixelSize), fitName(fit)},
                                    descriptor, {childProcessorSeconds, childSeconds, childMemory});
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
                                                 std::size_t index, int maxPixelSize, DocumentFit fit) {
    if (!bounded) return drawDocumentHere(path, kind, index, maxPixelSize, fit);
    auto file = Files::BoundedFile::open(path.string(), 0);
    if (!file) return fail(ThumbnailError::undecodable);
    return documentInChild(kind, index, maxPixelSize, fit, file->descriptor());
}

namespace {

// A picture whose decode's cost its file cannot decide is decoded in a worker held to the
// request's gigabyte of resident memory: what the decoder touches, measured as it decodes. Its
// address space says too little and too much: the worker maps 270 MB it never touches (libraries,
// stacks, arenas), and libjxl reserves far more than it touches for a lossless picture (a smooth
// one of 49 megapixels: 1.1 GB of address space, 225 MB resident). The address space is bounded
// too, so that no allocation may take the machine, at three times the gigabyte. The service, which
// serves one request at a time, holds beside the worker what it held when it handed the picture over
// (its own pages, 35 to 130 MB, and what the request holds), and then the picture handed back whole
// as it comes: the worker has the gigabyte less those.
constexpr std::uint64_t requestResidentBytes = std::uint64_t{1} << 30;
const BoundedChild::Limits pictureLimits{pictureProcessorSeconds, pictureSeconds, 3 * requestResidentBytes};

// What a picture job writes: "R", the flags (1: the loader warned; 2: the bytes of image data read
// follow) and those bytes, then the picture as a "P" answer; or "E" and a thumbnail error.
constexpr std::size_t renderedHead = 1 + 8 + 8;
constexpr std::size_t pictureHead = 1 + 9 * 8;

// Reads a picture job's answer as it comes, its pixels straight into the picture's own buffer.
class PictureReceiver : public BoundedChild::Sink {
public:
    std::span<std::uint8_t> room() override {
        if (head_.size() < 1) return grow(1);
        if (head_[0] == 'E') return head_.size() < 2 ? grow(2) : std::span<std::uint8_t>{};
        if (head_[0] != 'R') return {};
        if (head_.size() < renderedHead + pictureHead) return grow(renderedHead + pictureHead);
        if (!sized_ && !size()) return {};
        if (iccRead_ < icc_.size()) return std::span(icc_).subspan(iccRead_);
        if (pixelsRead_ < pixels_.size()) return std::span(pixels_).subspan(pixelsRead_);
        return {};
    }
    void filled(std::size_t count) override {
        if (!sized_) {
            head_.resize(head_.size() - (wanted_ - count));
        } else if (iccRead_ < icc_.size()) {
            iccRead_ += count;
        } else {
            pixelsRead_ += count;
        }
    }

    // The answer once the job has ended: its error, else the picture when all of it came.
    Result<PlatformImage::RenderedPicture, ThumbnailError> answer() {
        if (head_.size() == 2 && head_[0] == 'E') {
            if (head_[1] <= static_cast<std::uint8_t>(ThumbnailError::undecodable))
                return fail(static_cast<ThumbnailError>(head_[1]));
            return fail(ThumbnailError::undecodable);
        }
        if (!sized_ || iccRead_ != icc_.size() || pixelsRead_ != pixels_.size()) return fail(ThumbnailError::undecodable);
        auto made = Picture::make(static_cast<int>(width_), static_cast<int>(height_), format_,
                                  static_cast<std::size_t>(rowBytes_), std::move(pixels_), std::move(icc_));
        if (!made) return fail(ThumbnailError::undecodable);
        return PlatformImage::RenderedPicture{std::move(made).value(), (flags_ & 1) != 0,
                                              (flags_ & 2) ? std::optional<std::uint64_t>(read_) : std::nullopt};
    }

private:
    // Room for the head up to `size` bytes.
    std::span<std::uint8_t> grow(std::size_t size) {
        const std::size_t used = head_.size();
        head_.resize(size);
        wanted_ = size - used;
        return std::span(head_).subspan(used);
    }

    // Reads the head and sets the icc and pixels aside at the sizes it gives.
    bool size() {
        ByteCursor cursor(std::span<const std::uint8_t>(head_).subspan(1), ByteOrder::little);
        flags_ = cursor.u64();
        read_ = cursor.u64();
        if (!cursor.ok() || head_[renderedHead] != 'P') return false;
        ByteCursor picture(std::span<const std::uint8_t>(head_).subspan(renderedHead + 1), ByteOrder::little);
        width_ = picture.u64();
        height_ = picture.u64();
        const std::uint64_t model = picture.u64(), sample = picture.u64(), alpha = picture.u64(), linear = picture.u64();
        rowBytes_ = picture.u64();
        const std::uint64_t iccSize = picture.u64(), pixelSize = picture.u64();
        if (!picture.ok() || width_ < 1 || height_ < 1 || width_ > PlatformImage::maxSide ||
            height_ > PlatformImage::maxSide || width_ * height_ > PlatformImage::maxPixels || model > 2 || sample > 2 ||
            alpha > 2 || linear > 1 || iccSize > (std::uint64_t{64} << 20))
            return false;
        format_ = {static_cast<ColorModel>(model), static_cast<Sample>(sample), static_cast<Alpha>(alpha), linear != 0};
        const std::uint64_t rowLength = width_ * static_cast<std::uint64_t>(format_.bytesPerPixel());
        if (rowBytes_ < rowLength || rowBytes_ > rowLength + 64 || pixelSize != rowBytes_ * height_) return false;
        try {
            icc_.resize(static_cast<std::size_t>(iccSize));
            pixels_.resize(static_cast<std::size_t>(pixelSize));
        } catch (const std::bad_alloc&) {
            return false;
        }
        sized_ = true;
        return true;
    }

    std::vector<std::uint8_t> head_;
    std::size_t wanted_ = 0;
    bool sized_ = false;
    std::uint64_t flags_ = 0, read_ = 0, width_ = 0, height_ = 0, rowBytes_ = 0;
    PlatformImage::PixelFormat format_;
    std::vector<std::uint8_t> icc_, pixels_;
    std::size_t iccRead_ = 0, pixelsRead_ = 0;
};

Result<PlatformImage::RenderedPicture, ThumbnailError> pictureInChild(const PlatformImage::PictureRequest& request) {
    const PlatformImage::ThumbnailOptions& options = request.options;
    PictureReceiver receiver;
    const auto failure = BoundedChild::run({"picture", request.extension, std::to_string(request.index),
                                            std::to_string(options.maxPixelSize), options.withTransform ? "1" : "0",
                                            options.eightBitSRGB ? "1" : "0", std::to_string(FreedMemory::residentBytes())},
                                           request.descriptor, pictureLimits, receiver);
    auto answer = receiver.answer();
    // A worker that said it ran out of memory before it ended answers so; any other failure of the
    // worker is the undecodable picture.
    if (!answer && answer.error() == ThumbnailError::tooLarge) return answer;
    if (failure) return fail(ThumbnailError::undecodable);
    return answer;
}

// The worker's side. The limit of its address space, read once a job starts (none in a sanitizer
// build, whose workers go without one: neither bound holds there).
std::uint64_t addressLimit = 0;
// The resident memory the job may hold: the request's gigabyte less what the service holds beside,
// and less what a decoder may touch between two looks (a few megabytes; a decode killed at the
// limit measured up to 2 MB past it).
constexpr std::uint64_t betweenLooks = std::uint64_t{16} << 20;
std::uint64_t residentAllowance = requestResidentBytes - betweenLooks;
// Its /proc/self/status, opened before the decode so that a signal handler can read it.
int statusFile = -1;
// How often the decode's resident memory is looked at: the decoder touches a few megabytes in it.
constexpr std::chrono::milliseconds residentWatch{4};
// How close to the limit the worker's peak must come for a failed decode to count as out of
// memory: one allocation of the decoder, as large as a 32-bit plane of the picture with its
// padding, may have been refused there.
constexpr std::uint64_t leastExhaustionMargin = std::uint64_t{128} << 20;
std::uint64_t exhaustionMargin = leastExhaustionMargin;

// The worker's peak address space (VmPeak) in bytes; 0 when it cannot be read. Safe in a signal
// handler: one read of a file already open, parsed by hand.
std::uint64_t peakAddressSpace() {
    if (statusFile < 0) return 0;
    char text[4096];
    const ssize_t count = ::pread(statusFile, text, sizeof text - 1, 0);
    if (count <= 0) return 0;
    text[count] = '\0';
    const char* found = std::strstr(text, "VmPeak:");
    if (!found) return 0;
    std::uint64_t kilobytes = 0;
    for (const char* at = found + 7; *at; ++at) {
        if (*at == ' ' || *at == '\t') continue;
        if (*at < '0' || *at > '9') break;
        kilobytes = kilobytes * 10 + static_cast<std::uint64_t>(*at - '0');
    }
    return kilobytes << 10;
}

bool exhausted() { return addressLimit > 0 && peakAddressSpace() + exhaustionMargin >= addressLimit; }

// Says the picture is too large and ends the worker: its memory ran out where the decoder could
// not go on.
[[noreturn]] void outOfMemory() {
    const std::uint8_t answer[] = {'E', static_cast<std::uint8_t>(ThumbnailError::tooLarge)};
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, answer, sizeof answer);
    ::_exit(1);
}

// A library that ends the process when an allocation fails ends it near the limit: GLib aborts,
// libjxl traps (an illegal instruction), and one that does not check dereferences nothing.
void endedBySignal(int signal) {
    if (exhausted()) outOfMemory();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

int decodePicture(const std::string& extension, std::size_t index, const PlatformImage::ThumbnailOptions& options,
                  std::uint64_t beside) {
    residentAllowance = requestResidentBytes - betweenLooks - std::min(beside, requestResidentBytes - betweenLooks);
    rlimit limit{};
    addressLimit = ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 0;
    if (statusFile < 0) statusFile = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    FreedMemory::residentBytes();  // opens what it reads, before the decode takes the memory
    std::set_new_handler(outOfMemory);
    struct sigaction action {};
    action.sa_handler = endedBySignal;
    ::sigaction(SIGABRT, &action, nullptr);
    ::sigaction(SIGSEGV, &action, nullptr);
    ::sigaction(SIGBUS, &action, nullptr);
    ::sigaction(SIGILL, &action, nullptr);
    ::sigaction(SIGTRAP, &action, nullptr);

    const int descriptor = ::fcntl(BoundedChild::fileDescriptor, F_DUPFD_CLOEXEC, 10);
    auto source = descriptor >= 0 ? PlatformImage::PictureSource::adopt(descriptor, extension)
                                  : Result<PlatformImage::PictureSource, PlatformImage::SourceError>(
                                        fail(PlatformImage::SourceError::unopenable));
    if (!source) return writeError(ThumbnailError::undecodable) ? 0 : 1;
    exhaustionMargin = leastExhaustionMargin;
    if (auto stored = source->storedSize(index))
        exhaustionMargin += static_cast<std::uint64_t>(stored->first) * static_cast<std::uint64_t>(stored->second) * 4;
    // The decode is watched from beside it: past its share of the gigabyte it ends with the worker.
    std::atomic<bool> decoded{false};
    std::thread watch;
    if (addressLimit > 0) {
        watch = std::thread([&decoded] {
            while (!decoded.load(std::memory_order_relaxed)) {
                if (FreedMemory::residentBytes() > residentAllowance) outOfMemory();
                std::this_thread::sleep_for(residentWatch);
            }
        });
    }
    auto picture = source->thumbnailWithinProcessBound(index, options);
    decoded = true;
    if (watch.joinable()) watch.join();
    if (!picture) {
        const ThumbnailError error = picture.error() == ThumbnailError::undecodable && exhausted() ? ThumbnailError::tooLarge
                                                                                                 : picture.error();
        return writeError(error) ? 0 : 1;
    }
    // While the picture goes over, the service holds all of it beside what this worker still holds.
    if (addressLimit > 0 && FreedMemory::residentBytes() + picture->pixels().size() + picture->icc().size() > residentAllowance)
        outOfMemory();
    std::vector<std::uint8_t> head{'R'};
    auto put = [&head](std::uint64_t value) {
        for (int i = 0; i < 8; ++i) head.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const auto read = source->imageDataRead();
    put((source->loaderWarned() ? 1 : 0) | (read ? 2 : 0));
    put(read.value_or(0));
    return writeAll(head) && writePicture(*picture) ? 0 : 1;
}

}  // namespace

void install() {
    bounded = true;
    PlatformImage::setPictureRenderer(pictureInChild);
    PlatformImage::setDocumentRenderer([](const PlatformImage::DocumentRequest& request) {
        return documentInChild(request.kind, request.index, request.maxPixelSize, request.fit, request.descriptor);
    });
}

int childMain(int argc, char** argv) {
    PlatformImage::silenceLibraries();
    const std::vector<std::string> arguments(argv, argv + argc);
    auto number = [](const std::string& text) -> std::optional<std::int64_t> {
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    const std::filesystem::path file = "/proc/self/fd/" + std::to_string(BoundedChild::fileDescriptor);
    std::optional<Picture> drawn;
    if (arguments.size() == 2 && (arguments[0] == "page" || arguments[0] == "svg")) {
        auto maxPixel = number(arguments[1]);
        if (!maxPixel) return 2;
        drawn = arguments[0] == "page" ? drawPage(PlatformGraphics::PDFDocument::open(BoundedChild::fileDescriptor), *maxPixel)
                                       : drawSVG(file, *maxPixel);
        if (!drawn) return 1;
    } else if (arguments.size() == 7 && arguments[0] == "picture") {
        auto index = number(arguments[2]), maxPixelSize = number(arguments[3]), beside = number(arguments[6]);
        if (!index || !maxPixelSize || !beside || *index < 0 || *maxPixelSize > PlatformImage::maxSide || *beside < 0) return 2;
        PlatformImage::ThumbnailOptions options;
        options.maxPixelSize = static_cast<int>(*maxPixelSize);
        options.withTransform = arguments[4] == "1";
        options.eightBitSRGB = arguments[5] == "1";
        return decodePicture(arguments[1], static_cast<std::size_t>(*index), options, static_cast<std::uint64_t>(*beside));
    } else if (arguments.size() == 5 && arguments[0] == "document") {
        auto index = number(arguments[2]), maxPixelSize = number(arguments[3]);
        auto fit = fitNamed(arguments[4]);
        if (!index || !maxPixelSize || !fit || *index < 0 || *maxPixelSize > PlatformImage::maxSide) return 2;
        auto drawing = drawDocumentHere(file, arguments[1], static_cast<std::size_t>(*index),
                                        static_cast<int>(*maxPixelSize), *fit);
        if (!drawing) return writeError(drawing.error()) ? 0 : 1;
        if (!writeAll(drawingHeader(*drawing))) return 1;
        return !drawing->picture || writePicture(*drawing->picture) ? 0 : 1;
    } else {
        return 2;
    }
    return writePicture(*drawn) ? 0 : 1;
}

}  // namespace VectorRender
