// Still pictures: decodes a picture file to an upright picture no larger than a requested long
// side, with its property map and a short format name.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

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
};

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct DecodedDocument {
    Decoded decoded;
    std::optional<Size> natural;  // a vector document's first page, in whole points
};

// Decodes a file at most maxPixel on its longest side, never enlarged. A requested orientation
// of 1 to 8 that differs from the file's replaces it; otherwise the file's own is applied.
// wholeFrame shows the whole stored frame of a stereo picture; keepDepth turns without
// reducing the picture to 8 bits. Fails with unreadable (no picture file), noImage (nothing
// decodes), cutShort or drewNothing.
Result<Decoded, DecodeError> decode(const std::filesystem::path& path, std::int64_t maxPixel,
                                    std::optional<std::int64_t> orientation,
                                    const std::optional<FramePacking>& packing, bool wholeFrame, bool keepDepth);

// As decode, but vector documents get their natural page size and, when that is larger than
// the decoder's own thumbnail would be, a sharper rendering of the page.
Result<DecodedDocument, DecodeError> decodeDrawingVectors(const std::filesystem::path& path, std::int64_t maxPixel,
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
