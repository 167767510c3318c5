// Picture export: renders a picture or a catalog thumbnail at the asked size, with an optional
// watermark, and writes it as JPEG, PNG, TIFF or WebP in place of a target file.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Image/PictureDestination.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace PlatformImage {
class PictureSource;
}

namespace ImageEncoder {

enum class ExportFormat { jpeg, png, tiff, webp };

// The format a request names: upper-cased without regard to locale, then matched exactly against
// "JPEG", "PNG", "TIFF" and "WEBP". Abbreviations ("jpg", "tif") name nothing.
std::optional<ExportFormat> exportFormat(const std::string& requested);
// The format's name as responses carry it.
std::string name(ExportFormat format);

enum class ErrorKind {
    unknownFormat,
    pictureFailed,
    movieFailed,
    writeFailed,
    renderFailed,
    destinationFailed,
    tooLarge,  // the picture at its output size would pass maxExportBytes
};

// An export whose decoded picture would hold more than this is refused before it is decoded: the
// picture, its scaled copy and the encoder's rows together must stay well under a gigabyte.
constexpr std::uint64_t maxExportBytes = std::uint64_t{512} << 20;

struct Error {
    ErrorKind kind;
    std::string detail;  // the requested format, what the system said of a failed write, the movie's or
                         // panorama's failure, or what could not be read of a QuickDraw picture
    DecodeError pictureError = DecodeError::noImage;  // pictureFailed: from decoding the source or encoding WebP
    std::int64_t width = 0, height = 0;  // tooLarge: the output size
    // The text the host receives as "error".
    std::string description() const;
};

// The longest side at which an unbounded source is decoded: a stand-in for "no limit" that
// still bounds memory.
constexpr std::int64_t unboundedEdge = 30000;

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// A bound counts only when it is above 0.
struct Bounds {
    std::optional<std::int64_t> maxWidth;
    std::optional<std::int64_t> maxHeight;
};

// The scale that fits a picture of this size into the bounds, never above 1 (1 for a side below 1).
double fittingScale(Size size, Bounds bounds);
// The longest side to decode at: the fitted long side of a known size (never above
// unboundedEdge), else the larger bound that counts, else unboundedEdge. At least 1.
std::int64_t decodeEdge(std::optional<Size> size, Bounds bounds);
// The size written for a picture of this size: each side scaled, rounded (halves away from zero),
// at least 1.
Size outputSize(Size size, Bounds bounds);

struct Rendered {
    PlatformImage::Picture picture;
    std::optional<std::string> watermarkMessage;  // why the asked-for watermark was not drawn
    bool frameBlank = false;
};

// Writes the request's picture to its target and answers; never fails: every failure becomes the
// response's error, and a failed export leaves an existing target as it was. With encodedSource
// (the bytes of a catalog thumbnail) the source path is never read.
ExportResponse exportPicture(const ExportRequest& request, const std::optional<std::vector<std::uint8_t>>& encodedSource);

// The picture to encode: decoded at the edge the bounds need, scaled to the output size, on white
// for JPEG when it has alpha, with the watermark drawn.
Result<Rendered, Error> renderForExport(const ExportRequest& request, ExportFormat format,
                                              std::optional<std::int64_t> orientation,
                                              const std::optional<std::vector<std::uint8_t>>& encodedSource);

// The pixel size of the first picture of a source, when both sides are known and above 0.
std::optional<Size> pixelSize(const PlatformImage::PictureSource& source);

// The first picture of a source, upright, at most maxPixel on its longest side. Fails with
// DecodeError::unreadable.
Result<PlatformImage::Picture, DecodeError> decodeStored(const PlatformImage::PictureSource& source, std::int64_t maxPixel);

// The picture as a file of the format. quality runs from 0 to 100 (clamped); WebP at 100 or more
// is lossless, and WebP never carries metadata. xmp, when not empty, is embedded.
Result<std::vector<std::uint8_t>, Error> encode(const PlatformImage::Picture& picture, ExportFormat format,
                                                      float quality, const std::string& xmp = {});

// Writes the picture as PNG or TIFF straight into a hidden temporary file beside target, then
// renames it onto target; the temporary file never remains. Returns the written file's size.
Result<std::int64_t, Error> encodeToFile(const PlatformImage::Picture& picture,
                                               PlatformImage::DestinationFormat format, const std::string& xmp,
                                               const std::filesystem::path& target);

// Writes bytes into a hidden temporary file beside target and renames it onto target, so target
// is either left as it was or replaced whole.
Result<Unit, Error> writeAtomically(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& target);

}  // namespace ImageEncoder
