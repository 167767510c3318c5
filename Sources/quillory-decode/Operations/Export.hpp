// The "export" operation: a picture file, or a thumbnail of a catalog, rendered at the asked size
// with an optional watermark and written as JPEG, PNG, TIFF or WebP in place of a target file.
#pragma once
#include "Decoding/Sphere.hpp"
#include "Encoding/ImageEncoder.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Export {

// Exports the request's source, or the catalog thumbnail it names in sourceThumb; a thumbnail
// the catalog does not hold is answered "the thumbnail is not in the catalog". Never fails.
ExportResponse answer(ExportRequest&& request);

// Writes the request's picture to its target and answers; never fails: every failure becomes the
// response's error, and a failed export leaves an existing target as it was. With encodedSource
// (the bytes of a catalog thumbnail) the source path is never read.
ExportResponse exportPicture(ExportRequest& request, const std::optional<std::vector<std::uint8_t>>& encodedSource);

// What an export renders before it encodes, whether its movie frame looked blank, and the photo
// sphere its pixels were decoded from (read from the same opening of the file).
struct Rendered {
    PlatformImage::Picture picture;
    std::optional<std::string> watermarkMessage;  // why the asked-for watermark was not drawn
    bool frameBlank = false;
    std::optional<Sphere::Found> sphere;
};

// What an export wrote, as its answer tells it.
struct Written {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::string> watermarkMessage;
    bool frameBlank = false;
};

// The file an export writes into, made once the picture is ready to be written: its descriptor.
using OpenTarget = std::function<Result<int, ImageEncoder::Error>()>;

// The system's thumbnail of a source file none of the picture decoders could read, where a picture
// worker leaves it to the service: the worker starts no other process (QuickLookFallback refuses
// there). write() in a worker keeps here the failure of the source's picture road that called for
// the thumbnail, and fails with it; write() in the service, given that failure, goes from it
// straight to the system's thumbnail, as after meeting it itself, without decoding the file again.
// So it is with the watermark's picture: a worker whose read of it calls for the system's thumbnail
// says so (`markLeft`) and fails; the service has the system make that thumbnail, and hands its
// PNG bytes to the worker that exports again (`markThumbnail`, empty where the system had none),
// which reads them where it would have asked the system. A worker that ran out of its memory with
// a watermark's picture to read exports again without reading it (`markOmitted`): the picture is
// written unmarked, the mark as one that cannot be opened.
struct SourceFallback {
    std::optional<DecodeError> failure;
    bool markLeft = false;
    std::int64_t markEdge = 0;  // the longer side the worker asks the mark's thumbnail at
    std::optional<std::vector<std::uint8_t>> markThumbnail;
    bool markOmitted = false;
};

// Renders the request's picture (or the catalog thumbnail's) and writes it into the file `open`
// gives. Fails with ErrorKind::measured, nothing decoded, when the picture must be measured and
// a worker can export it whole (WholeExport), which calls this where the system bounds its memory.
Result<Written, ImageEncoder::Error> write(const ExportRequest& request, ImageEncoder::ExportFormat format,
                                           const std::optional<std::vector<std::uint8_t>>& encodedSource,
                                           const OpenTarget& open, SourceFallback* fallback = nullptr);

// The picture to encode: read by the road that takes the source, decoded at the edge the bounds
// need, turned flat when it is a 360-degree source, then rendered for the format.
Result<Rendered, ImageEncoder::Error> renderForExport(const ExportRequest& request, ImageEncoder::ExportFormat format,
                                                      std::optional<std::int64_t> orientation,
                                                      const std::optional<std::vector<std::uint8_t>>& encodedSource);

}  // namespace Export
