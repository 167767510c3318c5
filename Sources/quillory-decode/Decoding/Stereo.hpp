// Stereo pictures: which eye of a stereo pair to show, and the facts of the pair, carried in the
// property map under "{Stereo}". Knows multi-picture files (MPO), stereo JPEGs (a "_JPSJPS_"
// descriptor, or the "jps" extension), HEIF stereo pair groups, and frames packed side by side
// or top to bottom as the host describes them. The left eye is shown whenever the file tells.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Protocol/DecodeRecords.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace PlatformImage {
class PictureSource;
}

namespace Stereo {

// A part of an image, as fractions of its width and height from its top-left corner.
struct Window {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
    bool operator==(const Window&) const = default;
};

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const Size&) const = default;
};

struct Eye {
    std::size_t index = 0;  // the image in the file
    Window window;
    double stretchX = 1;  // 2 for an eye stored at half width
    double stretchY = 1;
    PropertyMap facts;
    // Where the eye's own JPEG stream starts in a multi-picture file, for loaders that see only
    // the first picture of such a file; 0 for the first picture and every other kind.
    std::uint64_t offset = 0;

    // Whether the eye is a whole image that needs no cut.
    bool isUnit() const;
    // The size the eye displays at, cut from an image of width x height and stretched.
    Size size(std::int64_t width, std::int64_t height) const;
    // The eye cut out of a picture of the whole image and stretched. Fails with noImage.
    Result<PlatformImage::Picture, DecodeError> crop(const PlatformImage::Picture& picture) const;
    // The map with "{Stereo}" set to the facts; for an eye that needs a cut, its pixel size
    // becomes the eye's and the facts keep the full size.
    PropertyMap annotate(PropertyMap properties) const;
};

// One entry of a multi-picture index.
struct MPEntry {
    std::uint32_t type = 0;    // the 24-bit type code
    std::uint32_t offset = 0;  // from the index's byte-order header; 0 for the first image
};

// The eye of a stereo file, or nothing for a picture that is not one (or cannot be read).
std::optional<Eye> read(const PlatformImage::PictureSource& source, const std::filesystem::path& path,
                        const std::string& identifier);

// The bytes of the eye's own JPEG stream in a multi-picture file (from its offset to the end of
// the file, at most 256 MiB); nothing when the eye has no offset or the file cannot be read.
std::optional<std::vector<std::uint8_t>> eyeStream(const std::filesystem::path& path, const Eye& eye);

// The eye of a frame packed as the host describes it; nothing for a layout that is neither
// "side-by-side" nor "top-bottom".
std::optional<Eye> framePacked(const FramePacking& packing);

// The window of an eye ("left" or any other name for the right) in a packed layout.
std::optional<Window> window(const std::string& layout, bool leftFirst, const std::string& eye);

// The unit eye of the first stereo pair group of a HEIF file: the file-wide "Groups" list as the
// picture layer keys it, and the number of images in the file.
std::optional<Eye> heifPair(const PropertyArray& groups, std::size_t count);

// Steps of reading JPEG files, open for tests.
//
// Whether the segments before the picture data fit in the bytes (true also for non-JPEG bytes).
bool reachesPicture(std::span<const std::uint8_t> bytes);
// The eye of a multi-picture file from its head; the head may be replaced by the whole file when
// a later image's index lies beyond it.
std::optional<Eye> mpo(std::vector<std::uint8_t>& head, const std::filesystem::path& path);
// The eye of a stereo JPEG from its head: its descriptor, else the "jps" extension.
std::optional<Eye> jps(std::span<const std::uint8_t> head, const std::filesystem::path& path);
// The multi-picture index of the first image.
std::optional<std::vector<MPEntry>> mpEntries(std::span<const std::uint8_t> bytes);

}  // namespace Stereo
