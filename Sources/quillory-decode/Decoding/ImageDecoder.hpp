// Still pictures: decodes a picture file to an upright picture no larger than a requested long
// side, with its property map and a short format name.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace PlatformImage {
class PictureSource;
}

namespace ImageDecoder {

// The property keys that describe the picture itself rather than the file.
inline constexpr const char* pictureKeys[] = {"PixelWidth", "PixelHeight", "Orientation", "ColorModel",
                                              "Depth",      "HasAlpha",    "ProfileName"};

struct Decoded {
    PlatformImage::Picture picture;
    PropertyMap properties;  // the orientation in it is the file's; the picture is already upright
    std::string format;
    // The XMP packet of the file's first picture and, when there is one, that picture's property
    // map: read from the same opening of the file as the pixels, so that facts made of them
    // describe these pixels whatever has taken the file's name since.
    std::vector<std::uint8_t> xmp;
    PropertyMap firstProperties;
};

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool document = false;  // displaySize: the picture of a document, drawn by its renderer
};

struct DecodedDocument {
    Decoded decoded;
    Size natural;  // the document's first page, in whole points
};

// What of a stereo picture's stored frame a decode shows.
enum class Frame { shownEye, whole };
// The samples of a picture that a decode turns: reduced to 8 bits, or kept as they are.
enum class Depth { eightBits, keep };

struct Options {
    Frame frame = Frame::shownEye;
    Depth depth = Depth::eightBits;
    // Deep integer samples reduced to 8-bit sRGB while they are decoded (for a caller that writes
    // 8 bits): the picture is never held whole at 16 bits.
    bool eightBitSRGB = false;
    // With eightBitSRGB, reduced only where that gives the pixels the caller would make of the deep
    // picture as toSRGB8 brings it to 8 bits (a JPEG writer): an opaque picture that is not turned
    // or cut once decoded.
    bool eightBitSRGBWhereSame = false;
    // Deep CMYK samples reduced to 8-bit sRGB as they are decoded (for a caller that writes the
    // picture untouched as PNG), where the picture is not turned or cut once decoded.
    bool cmykEightBitSRGB = false;
    // What the caller keeps of the decoded picture once the decoder has let go, at most and, where
    // the content decides, at least: held to the whole-decode bound with the decode
    // (PlatformImage::ThumbnailOptions).
    PlatformImage::KeptBytes kept;
    std::optional<PlatformImage::KeptBytes> keptAtLeast;
    // The caller measures a picture that must be measured by running its whole work where its
    // memory is bounded: such a picture fails with measuredWhole, nothing decoded.
    bool callerMeasures = false;
    // What the caller holds beside the decoded picture for a moment of its own once the decoder has
    // let go, in bytes (PlatformImage::ThumbnailOptions).
    std::uint64_t heldBeside = 0;
};

// Decodes a file at most maxPixel on its longest side, never enlarged. A requested orientation
// of 1 to 8 that differs from the file's replaces it; otherwise the file's own is applied.
// Fails with unreadable (no picture file), noImage (nothing decodes), cutShort or drewNothing;
// tooLarge past what a request may hold, decoderStopped when the worker decoding it was ended
// otherwise (never a verdict on the file), measuredWhole as Options::callerMeasures says.
Result<Decoded, DecodeError> decode(const std::filesystem::path& path, std::int64_t maxPixel,
                                    std::optional<std::int64_t> orientation,
                                    const std::optional<FramePacking>& packing, Options options = {});

// Whether decode() with the same arguments fails with measuredWhole at once, nothing decoded (a
// caller that measures a picture that must be measured: Options::callerMeasures), as far as its
// file's header tells: for a caller that would look at more than the picture before it decodes it.
bool measuredWhole(const std::filesystem::path& path, std::int64_t maxPixel, std::optional<std::int64_t> orientation,
                   const std::optional<FramePacking>& packing, const Options& options);

// The pixels of a rectangle of a picture file at its natural size, upright by its own orientation
// (x, y, width and height in the upright picture's pixels), read from there alone where its loader
// gives rows (PlatformImage::PictureSource::uprightRegion): the pixels decode() gives there at its
// natural size. Nothing where the picture is not read so, nor where decode() would judge it by more
// than the rectangle (a stereo picture's eye, a loader that met damaged data, a file that ends early,
// told by the file itself): the caller decodes it whole. A flat rectangle of a whole file is read as
// any other. A document's rectangle is drawn alone by its renderer, whatever the size of its page.
std::optional<PlatformImage::Picture> decodeRegion(const std::filesystem::path& path, int x, int y, int width, int height);

// What reading a rectangle of a picture file at its natural size holds at its peak, forecast from
// its header before any pixel is decoded, at most whatever the content: `region` by decodeRegion
// (the rectangle, its turned copy, and what the loader holds of the whole picture beside the rows it
// gives: a progressive JPEG's coefficients, the whole picture of a loader that decodes whole), and
// `whole` by decode() at the natural size, cut (the whole picture, its turned copy or tone-mapped
// working copy, what its decoder holds, and the rectangle cut from it). `region` is `whole` where
// decodeRegion does not take the file; `pixelBytes`, what a pixel of the rectangle takes as read.
// Nothing where the header does not tell (no picture vips' loaders read, or one that may not be
// decoded at all).
struct RegionCost {
    std::uint64_t region = 0;
    std::uint64_t whole = 0;
    std::uint64_t pixelBytes = 0;
};
std::optional<RegionCost> regionCost(const std::filesystem::path& path, int x, int y, int width, int height);

// A vector page document (PDF, Illustrator) with its natural page size: drawn by the page
// renderer when the page is smaller than maxPixel (the loader would stop at the page's size in
// points), else decoded as decode does; with a document renderer, measured and drawn in one of
// its jobs. No document, and no error, when the file is no page document or its page is smaller
// than a point (decode then takes it as any other picture); noImage when it cannot be read.
Result<std::optional<DecodedDocument>, DecodeError> decodeVectorPage(const std::filesystem::path& path,
                                                                     std::int64_t maxPixel,
                                                                     std::optional<std::int64_t> orientation,
                                                                     const std::optional<FramePacking>& packing);

// The size at which a picture displays, after its orientation (the requested one when it is
// 1 to 8). Decodes nothing; nothing when the file cannot be opened or has no pixel size.
std::optional<Size> displaySize(const std::filesystem::path& path, std::optional<std::int64_t> orientation,
                                const std::optional<FramePacking>& packing);

// The requested orientation when it is 1 to 8 and differs from the map's (1 when it has none).
std::optional<std::int64_t> override(std::optional<std::int64_t> requested, const PropertyMap& properties);

// The properties of picture `index`: file-wide facts from the first picture, picture facts
// (pictureKeys) from the picture itself.
PropertyMap eyeProperties(const PlatformImage::PictureSource& source, std::size_t index);

}  // namespace ImageDecoder
