#include "Decoding/VectorRender.hpp"

#include "Execution/BoundedChild.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Support/ByteReader.hpp"

#include "Platform/Graphics/PDFDocument.hpp"
#include "Platform/Graphics/SVGDocument.hpp"
#include "Platform/Types/ContentType.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstring>
#include <string>

namespace VectorRender {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;
using PlatformImage::ThumbnailError;

std::atomic<bool> bounded{false};

// What a child writes: "P" and a picture, or "E" and a thumbnail error's number.
std::vector<std::uint8_t> serialized(const Picture& picture) {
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
    out.insert(out.end(), picture.icc().begin(), picture.icc().end());
    out.insert(out.end(), picture.pixels().begin(), picture.pixels().end());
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

bool writeAll(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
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

std::optional<Size> pageSize(const std::filesystem::path& path) {
    auto document = PlatformGraphics::PDFDocument::open(path);
    if (!document) return std::nullopt;
    auto size = firstPage(*document);
    if (!size) return std::nullopt;
    return Size{static_cast<std::int64_t>(std::floor(size->width)), static_cast<std::int64_t>(std::floor(size->height))};
}

namespace {

std::optional<Picture> drawPage(const std::filesystem::path& path, std::int64_t maxPixel) {
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    auto document = PlatformGraphics::PDFDocument::open(path);
    if (!document) return std::nullopt;
    auto size = firstPage(*document);
    if (!size) return std::nullopt;
    const Size bitmap = fitted(size->width, size->height, maxPixel);
    auto drawn = document->renderFirstPage(static_cast<int>(bitmap.width), static_cast<int>(bitmap.height));
    if (!drawn) return std::nullopt;
    return pictureOf(std::move(*drawn), Alpha::none);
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
    if (!bounded) return drawPage(path, maxPixel);
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    return fileInChild("page", path, maxPixel);
}

std::optional<Picture> svg(const std::filesystem::path& path, std::int64_t maxPixel) {
    if (!bounded) return drawSVG(path, maxPixel);
    if (maxPixel < 1 || maxPixel > largestSide) return std::nullopt;
    return fileInChild("svg", path, maxPixel);
}

void install() {
    bounded = true;
    PlatformImage::setDocumentRenderer([](const PlatformImage::DocumentRequest& request) {
        return inChild({"thumbnail", request.extension, std::to_string(request.index),
                        std::to_string(request.options.maxPixelSize), request.options.withTransform ? "1" : "0"},
                       request.descriptor);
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
        drawn = arguments[0] == "page" ? drawPage(file, *maxPixel) : drawSVG(file, *maxPixel);
        if (!drawn) return 1;
    } else if (arguments.size() == 5 && arguments[0] == "thumbnail") {
        auto index = number(arguments[2]), maxPixelSize = number(arguments[3]);
        if (!index || !maxPixelSize || *index < 0 || *maxPixelSize > PlatformImage::maxSide) return 2;
        auto source = PlatformImage::PictureSource::adopt(BoundedChild::fileDescriptor, arguments[1]);
        if (!source) return writeAll({'E', static_cast<std::uint8_t>(ThumbnailError::undecodable)}) ? 0 : 1;
        auto thumbnail = source->thumbnail(static_cast<std::size_t>(*index),
                                           {static_cast<int>(*maxPixelSize), arguments[4] == "1"});
        if (!thumbnail) return writeAll({'E', static_cast<std::uint8_t>(thumbnail.error())}) ? 0 : 1;
        drawn = std::move(thumbnail).value();
    } else {
        return 2;
    }
    return writeAll(serialized(*drawn)) ? 0 : 1;
}

}  // namespace VectorRender
