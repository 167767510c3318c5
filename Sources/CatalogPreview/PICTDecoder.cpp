// Recognising and decoding QuickDraw pictures. Files with the 512-byte header of the old file
// system are the usual form; picture resources copied out without it start at offset 0.
#include "CatalogPreview/PICTDecoder.hpp"

#include "CatalogPreview/PictureInspection.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawParser.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <vector>

namespace PICTDecoder {

namespace {

constexpr std::string_view pictType = "com.apple.pict";
constexpr std::size_t fileHeaderBytes = 512;

// The picture header at offset p: a frame of 1 to 32767 pixels each way, then the version 1
// opcode (with a size word that fits the file) or the version 2 opcode and header opcode.
bool headerAt(std::span<const std::uint8_t> head, std::uint64_t totalLength, std::size_t p) {
    if (head.size() < p + 12) return false;
    ByteCursor cursor(head.subspan(p));
    const std::uint32_t size = cursor.u16();
    const std::int32_t top = cursor.i16(), left = cursor.i16();
    const std::int32_t bottom = cursor.i16(), right = cursor.i16();
    std::int32_t height = bottom - top, width = right - left;
    if (height < 1 || height > 32767 || width < 1 || width > 32767) return false;
    if (head[p + 10] == 0x11 && head[p + 11] == 0x01) return size >= 12 && totalLength >= p && size <= totalLength - p;
    if (head.size() < p + 18) return false;
    static constexpr std::uint8_t version2[] = {0x00, 0x11, 0x02, 0xFF, 0x0C, 0x00, 0xFF};
    return std::equal(std::begin(version2), std::end(version2), head.begin() + static_cast<std::ptrdiff_t>(p + 10)) &&
           (head[p + 17] == 0xFE || head[p + 17] == 0xFF);
}

}  // namespace

bool signature(std::span<const std::uint8_t> head, std::uint64_t totalLength) {
    return headerAt(head, totalLength, fileHeaderBytes) || headerAt(head, totalLength, 0);
}

bool isUntyped(const ContentType::Type& type) {
    return type.dynamic || type.identifier == "public.data" || type.identifier == "public.unix-executable";
}

bool hasSignature(const std::filesystem::path& path) {
    // A NUL in the path is refused: the system would read the path only up to it, another file
    // than the one named.
    auto file = Files::BoundedFile::open(path.string(), signatureBytes);
    if (!file) return false;
    auto read = file->readHead(signatureBytes);
    if (!read) return false;
    const std::vector<std::uint8_t>& bytes = *read;
    const std::uint64_t totalLength = file->size();

    std::span<const std::uint8_t> head(bytes);
    if (!signature(head, totalLength)) return false;
    // Bytes that another picture format claims are that format, whatever their header says; bytes
    // no format claims count in favour of the picture.
    auto sniffed = ContentType::sniff(head.first(std::min(head.size(), ContentType::sniffLength)),
                                      ContentType::extensionOf(path));
    return !sniffed || *sniffed == pictType;
}

bool handles(const std::filesystem::path& path) {
    std::string extension = ContentType::extensionOf(path);
    if (std::find(contentCheckedExtensions.begin(), contentCheckedExtensions.end(), extension) !=
        contentCheckedExtensions.end())
        return hasSignature(path);
    // A file's content type comes from its extension, as macOS's file types name it.
    if (auto type = ContentType::forExtension(extension)) {
        if (type->conforms(pictType)) return true;
        if (isUntyped(*type)) return hasSignature(path);
        return false;
    }
    if (extension == "pict" || extension == "pct") return true;
    return extension.empty() && hasSignature(path);
}

namespace {

// Whether the picture's version opcode sits at an offset: 0x11 0x01 (version 1) or 0x0011 0x02FF
// (version 2).
bool hasVersionOpcode(std::span<const std::uint8_t> data, std::size_t offset) {
    if (data.size() >= offset + 2 && data[offset] == 0x11 && data[offset + 1] == 0x01) return true;
    return data.size() >= offset + 4 && data[offset] == 0x00 && data[offset + 1] == 0x11 && data[offset + 2] == 0x02 &&
           data[offset + 3] == 0xFF;
}

std::shared_ptr<const std::vector<std::uint8_t>> behindFileHeader(std::span<const std::uint8_t> picture) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(fileHeaderBytes + picture.size(), 0);
    std::copy(picture.begin(), picture.end(), bytes->begin() + fileHeaderBytes);
    return bytes;
}

// A file's bytes, with or without the file header, decoded; `keeper` holds them alive.
Result<Decoded, Error> decodeBytes(std::shared_ptr<const void> keeper, std::span<const std::uint8_t> bytes, int maxPixel,
                                   Enlarge enlarge, const std::optional<std::string>& label,
                                   std::optional<std::uint64_t> maxDrawnPixels);

// A frame side in whole pixels, halves rounded away from zero.
std::int64_t wholePixels(QuickDraw::FixedPoint side) {
    const double rounded = std::round(side.value());
    return std::isfinite(rounded) ? static_cast<std::int64_t>(rounded) : 0;
}

// The size a frame is drawn at: the frame itself, shrunk to maxPixel on its longer side, or
// enlarged to it when asked. The picture is drawn once at this size, never first at the frame's
// (a few bytes may declare a frame of 32767 x 32767).
std::pair<int, int> targetSize(std::int64_t width, std::int64_t height, int maxPixel, Enlarge enlarge) {
    const std::int64_t longer = std::max(width, height);
    if (longer <= maxPixel && (enlarge == Enlarge::never || longer == maxPixel))
        return {static_cast<int>(width), static_cast<int>(height)};
    const double scale = static_cast<double>(maxPixel) / static_cast<double>(longer);
    const auto side = [scale](std::int64_t length) {
        return static_cast<int>(std::max<double>(1, std::round(scale * static_cast<double>(length))));
    };
    return {side(width), side(height)};
}

// Bytes whose picture starts at offset 512 (held alive by `keeper`), parsed and drawn at the asked size.
Result<Decoded, Error> interpret(std::shared_ptr<const void> keeper, std::span<const std::uint8_t> data,
                                 const std::optional<std::string>& label, int maxPixel, Enlarge enlarge,
                                 std::optional<std::uint64_t> maxDrawnPixels = std::nullopt,
                                 std::optional<ProcessorTime::Deadline> deadline = std::nullopt) {
    // One clock for reading and drawing: a picture whose reading takes its time is drawn no further.
    if (!deadline) deadline = ProcessorTime::Deadline::after(drawingTime);
    auto reader = QuickDraw::QuickDrawDataReader::make(std::move(keeper), data, fileHeaderBytes, label);
    if (!reader) return fail(Error::unreadable(reader.error().description()));
    reader->setDeadline(deadline);
    QuickDraw::QDParser parser(std::move(reader).value());
    auto parsed = parser.parse();
    if (!parsed) return fail(Error::unreadable(parsed.error().description()));
    const QuickDraw::QDPicture& picture = *parsed;
    // A picture whose reading ran out of time ends where it stopped, before its end opcode.
    bool unfinished = picture.opcodes.empty() || !std::holds_alternative<QuickDraw::EndOp>(picture.opcodes.back());

    const std::int64_t width = wholePixels(picture.frame.width());
    const std::int64_t height = wholePixels(picture.frame.height());
    if (width < 1 || width > 32767 || height < 1 || height > 32767) return fail(DecodeError::invalidDimensions);
    const auto [targetWidth, targetHeight] = targetSize(width, height, std::max(maxPixel, 1), enlarge);
    if (maxDrawnPixels && static_cast<std::uint64_t>(targetWidth) * static_cast<std::uint64_t>(targetHeight) > *maxDrawnPixels)
        return fail(Error::tooLarge(width, height));

    auto context = PlatformGraphics::BitmapContext::create(targetWidth, targetHeight);
    if (!context) return fail(DecodeError::noImage);
    const PlatformGraphics::Rect whole{0, 0, static_cast<double>(targetWidth), static_cast<double>(targetHeight)};
    context->fill(whole, {1, 1, 1, 1});
    // Picture space, y downward, onto the whole context.
    if (!context->concatenate({static_cast<double>(targetWidth) / static_cast<double>(width), 0, 0,
                               -static_cast<double>(targetHeight) / static_cast<double>(height), 0,
                               static_cast<double>(targetHeight)}))
        return fail(DecodeError::noImage);
    QuickDraw::QuickdrawCGRenderer renderer(context.get());
    renderer.setDeadline(deadline);
    if (auto drawn = renderer.execute(picture, 1.0); !drawn) return fail(Error::unreadable(drawn.error().description()));
    // Opcodes left unread or undrawn at the deadline leave the picture unfinished, as if its file
    // ended there. An unfinished picture answers what it painted, in its colours, even one colour
    // over the whole canvas; one that painted nothing answers without a copy of its canvas.
    const bool outOfTime = parser.ranOutOfTime() || renderer.ranOutOfTime();
    unfinished = unfinished || outOfTime;

    // The canvas's red, green and blue straight into the picture: its fourth byte is not looked at.
    const bool flat = context->isFlat();
    if (flat && unfinished && !renderer.painted()) return fail(DecodeError::unfinishedPicture);
    std::vector<std::uint8_t> rgb = context->rgb();
    // White stands for a picture that drew nothing; one painted in a single colour (a black scan, a
    // swatch) keeps that colour.
    if (flat && !renderer.painted()) std::fill(rgb.begin(), rgb.end(), std::uint8_t{255});
    auto image = PlatformImage::Picture::make(targetWidth, targetHeight, {}, static_cast<std::size_t>(targetWidth) * 3,
                                              std::move(rgb));
    if (!image) return fail(DecodeError::noImage);
    PropertyMap properties{{"PixelWidth", width}, {"PixelHeight", height}};
    return Decoded{std::move(image).value(), std::move(properties), "PICT", !outOfTime};
}

}  // namespace

std::optional<Decoded> mislabeledFallback(std::span<const std::uint8_t> data, int maxPixel) {
    // The picture layer refuses QuickDraw pictures: a source it makes is some other format.
    auto source = PlatformImage::PictureSource::fromBytes(data);
    if (!source || source->type().empty()) return std::nullopt;
    PlatformImage::ThumbnailOptions options;
    options.maxPixelSize = std::max(maxPixel, 1);
    options.withTransform = true;
    auto thumbnail = source->thumbnail(0, options);
    if (!thumbnail || thumbnail->width() < 1 || thumbnail->height() < 1) return std::nullopt;
    if (!PictureInspection::showsSomething(*thumbnail)) return std::nullopt;
    std::string format = source->type();
    if (auto type = ContentType::byIdentifier(source->type()); type && !type->preferredExtension().empty()) {
        format = type->preferredExtension();
        std::transform(format.begin(), format.end(), format.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    return Decoded{std::move(thumbnail).value(), source->properties(0), std::move(format)};
}

namespace {

Result<Decoded, Error> decodeBytes(std::shared_ptr<const void> keeper, std::span<const std::uint8_t> bytes, int maxPixel,
                                   Enlarge enlarge, const std::optional<std::string>& label,
                                   std::optional<std::uint64_t> maxDrawnPixels) {
    const bool headerless = !hasVersionOpcode(bytes, fileHeaderBytes + 10) && hasVersionOpcode(bytes, 10);
    Result<Decoded, Error> decoded = fail(DecodeError::noImage);
    if (headerless) {
        auto padded = behindFileHeader(bytes);
        std::span<const std::uint8_t> view(*padded);
        decoded = interpret(std::move(padded), view, label, maxPixel, enlarge, maxDrawnPixels);
    } else {
        decoded = interpret(keeper, bytes, label, maxPixel, enlarge, maxDrawnPixels);
    }
    if (decoded) return decoded;
    // Tried on the bytes as read, never on the padded ones.
    if (auto other = mislabeledFallback(bytes, maxPixel)) return std::move(*other);
    return decoded;
}

}  // namespace

Result<Decoded, Error> decodeFile(std::vector<std::uint8_t> bytes, int maxPixel, Enlarge enlarge,
                                  const std::optional<std::string>& label, std::optional<std::uint64_t> maxDrawnPixels) {
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    std::span<const std::uint8_t> view(*held);
    return decodeBytes(std::move(held), view, maxPixel, enlarge, label, maxDrawnPixels);
}

Result<Decoded, Error> decode(const std::filesystem::path& path, int maxPixel, Enlarge enlarge,
                              std::optional<std::uint64_t> maxDrawnPixels) {
    // Read once into memory nothing clears first, and never copied: rows of its pixel maps are
    // unpacked from it as they are drawn.
    auto file = Files::readWholeFileUncleared(path.string(), QuickDraw::maxPictureFileBytes);
    if (!file) return fail(Error::unreadable(file.error().description()));
    auto held = std::make_shared<const Files::FileBytes>(std::move(file).value());
    const std::span<const std::uint8_t> view = held->bytes();
    return decodeBytes(std::move(held), view, maxPixel, enlarge, path.string(), maxDrawnPixels);
}

Result<Decoded, Error> decodeResource(std::span<const std::uint8_t> resource, int maxPixel,
                                      std::optional<ProcessorTime::Deadline> deadline) {
    auto padded = behindFileHeader(resource);
    std::span<const std::uint8_t> view(*padded);
    auto decoded = interpret(std::move(padded), view, std::nullopt, maxPixel, Enlarge::never, std::nullopt, deadline);
    if (decoded) return decoded;
    // Tried on the resource's own bytes: behind 512 zero bytes no other format would know them.
    if (auto other = mislabeledFallback(resource, maxPixel)) return std::move(*other);
    return decoded;
}

}  // namespace PICTDecoder
