// Picture export's pixels and bytes: a decoded picture brought to the asked size, with an
// optional watermark, and encoded as JPEG, PNG, TIFF or WebP.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Encoding/Watermark.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Image/PictureDestination.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
    pastFormat,  // the output's side passes what its format holds (detail: the format, width x height: the output)
    pastReading,  // a source's side passes the largest side the service reads (width x height: the source)
    // What the export holds is told only by measuring it: nothing was decoded, and the export is
    // run whole where the system bounds its memory. Never an answer.
    measured,
};

// An export whose decoded picture would hold more than this is refused before it is decoded: the
// picture, its scaled copy and the encoder's rows together must stay well under a gigabyte.
constexpr std::uint64_t maxExportBytes = std::uint64_t{512} << 20;

// Rows of the canvas a band of a watermark is drawn in at a time: a window of about this many bytes.
constexpr std::size_t markBandBytes = std::size_t{4} << 20;
// What drawing a watermark holds beside the picture, apart from a mark picture's part: one band's
// window, the watermark's layer over it, the band read back and its colour, with room to spare.
constexpr std::uint64_t markBandsBytes = 6 * std::uint64_t{markBandBytes};

struct Error {
    ErrorKind kind;
    std::string detail;  // the requested format, what the system said of a failed write, the movie's or
                         // panorama's failure, or what could not be read of a QuickDraw picture
    DecodeError pictureError = DecodeError::noImage;  // pictureFailed: from decoding the source or encoding WebP
    std::int64_t width = 0, height = 0;  // tooLarge: the output size
    // The text the host receives as "error".
    std::string description() const;
};

// A write that failed with an errno value.
Error writeFailed(int error);
// A picture that could not be read or encoded.
Error pictureFailed(DecodeError error);

// The longest side at which a source whose size is not known is decoded where no bound counts (nor
// beyond, however large a bound): a stand-in for "no limit" that still bounds memory. A source whose
// size is known is decoded at that size, whatever it is: only its decoder's limits, the memory its
// export holds and its format's encoder hold it.
constexpr std::int64_t unboundedEdge = 30000;

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The largest side a format holds: JPEG 65,500 and WebP 16,383 pixels; nothing for PNG and TIFF,
// whose limits lie past the largest side a picture has.
std::optional<std::int64_t> largestSide(ExportFormat format);
// The refusal of an export of `output` pixels to a format that cannot hold them, known from the
// size alone; nothing where the format holds it.
std::optional<Error> pastFormat(ExportFormat format, Size output);
// The refusal of a source of `size` pixels past the largest side the service reads
// (PlatformImage::maxStoredSide); nothing where it is within.
std::optional<Error> pastReading(Size size);

// A bound counts only when it is above 0.
struct Bounds {
    std::optional<std::int64_t> maxWidth;
    std::optional<std::int64_t> maxHeight;
};

// The scale that fits a picture of this size into the bounds, never above 1 (1 for a side below 1).
double fittingScale(Size size, Bounds bounds);
// The longest side to decode at: the fitted long side of a known size (its own where no bound
// shrinks it), else the larger bound that counts (at most unboundedEdge), else unboundedEdge. At
// least 1.
std::int64_t decodeEdge(std::optional<Size> size, Bounds bounds);
// The size written for a picture of this size: each side scaled, rounded (halves away from zero),
// at least 1.
Size outputSize(Size size, Bounds bounds);

struct Rendered {
    PlatformImage::Picture picture;
    std::optional<std::string> watermarkMessage;  // why the asked-for watermark was not drawn
};

// The picture to encode from the decoded one, which it is handed: scaled to the output size, on
// white for JPEG when it has alpha, with the watermark drawn (markPicture is the part of the
// watermark's picture that lands on the output, nothing when it could not be opened or was left out:
// the picture is then rendered as it is unmarked, the reason beside it). Untouched,
// the picture keeps its depth and colour space; redrawn, it is 8-bit sRGB, made over the decoded
// picture's own rows where no one else holds them, the watermark drawn a band of rows at a time
// where its ink falls: no copy of the whole picture is held beside it. A text's layout is held to
// what the request's memory has left beside the picture and its band, and to `room` more than the
// picture handed in where given (what the process the export is measured in may still hold).
Result<Rendered, Error> render(PlatformImage::Picture picture, ExportFormat format, Bounds bounds,
                               const std::optional<Watermark::Options>& watermark,
                               const std::optional<Watermark::MarkPicture>& markPicture,
                               std::optional<std::uint64_t> room = std::nullopt);

// Writes the picture as a file of the format straight into a file open for reading and writing,
// as the encoder makes it: the file's bytes are never held whole. quality runs from 0 to 100
// (clamped); WebP at 100 or more is lossless, and WebP never carries metadata. xmp, when not empty,
// is embedded. A failed write of the file fails with writeFailed and the system's text; a picture
// past what its format holds (pastFormat) fails before anything is written, as the export would
// have been refused had its size been known before its decode.
Result<Unit, Error> writeInto(PlatformImage::Picture picture, ExportFormat format, float quality,
                              const std::string& xmp, int descriptor);

// The picture as writeInto writes it to the format without a copy of its own (a lossy WebP's sRGB
// copy of an opaque picture made here): a caller that holds the picture only to write it hands it
// over, and the picture is let go of once copied, never held beside the copy and the encoder.
PlatformImage::Picture readied(PlatformImage::Picture picture, ExportFormat format, float quality);

// What an export to the format holds of its decoded source once the decoder has let go, in bytes
// a pixel of the written picture, by the picture's samples: the decoded picture kept at that size
// (four samples a pixel, of two bytes when it is deep), the copies render and the encoder make of
// it, and what the encoder holds while it writes; at most, whatever the content, and at least,
// where the content decides (a WebP's encoder: none for the others, whose writers hold the same
// for any content). The decode is held to its bound with this counted in: a picture past the
// least is refused, one past the most measured. A deep picture is one decoded at more than 8 bits a
// sample (a WebP, and a JPEG written whole, are reduced to 8 as they are decoded).
PlatformImage::KeptBytes keptBytes(ExportFormat format, float quality);
std::optional<PlatformImage::KeptBytes> keptBytesAtLeast(ExportFormat format, float quality);

}  // namespace ImageEncoder
