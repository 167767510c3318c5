// The writing side of the picture layer: pictures encoded as JPEG, PNG or TIFF, into memory or
// into a file, through the vips savers (a TIFF file through libtiff).
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PlatformImage {

enum class DestinationFormat { jpeg, png, tiff };

enum class DestinationError {
    refused,  // the encoder did not take the picture, or could not finish the file
    written,  // writing into the file failed (writePicture's systemError, when given, gets the error number)
};
std::string description(DestinationError error);

struct DestinationOptions {
    // JPEG only: the compression quality from 0 (smallest) to 1 (best); nothing means the
    // encoder's own default. Other formats are lossless and ignore it.
    std::optional<double> quality;
    // An XMP packet to embed; empty embeds none. Nothing else of any source is ever written.
    std::string xmp;
};

// The picture as a file of the format, held in memory. The picture's bit depth and colour
// profile are kept where the format can hold them; JPEG drops alpha (callers that care put the
// picture on a background first) and holds 8 bits.
Result<std::vector<std::uint8_t>, DestinationError> encodePicture(const Picture& picture, DestinationFormat format,
                                                                  const DestinationOptions& options = {});

// The same, written straight into a file the caller has opened for reading and writing (and still
// owns: it is left open, its contents flushed), a strip of rows at a time: the file's bytes are
// never held. A TIFF file (of any picture but one with premultiplied alpha) is written by libtiff
// straight from the picture's rows, as the same file the saver makes, with no rows held beside them.
// Callers that need an atomic replacement write to a fresh file and rename it; a failed write may
// leave part of a file behind.
Result<Unit, DestinationError> writePicture(const Picture& picture, DestinationFormat format, int descriptor,
                                            const DestinationOptions& options = {}, int* systemError = nullptr);

}  // namespace PlatformImage
