// Feature prints: the image-similarity vector of a picture, computed from a normalised 512 x 512
// canvas, and the per-item work of the "analyze" operation.
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Platform/Vision/Bitmap.hpp"
#include "Protocol/BatchRecords.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <string>
#include <vector>

namespace FeaturePrint {

// Every print is made from a canvas of this side holding the picture reduced to at most
// downsampleEdge on its long side and enlarged again, so the print sees the same detail whatever
// the picture's size.
constexpr int canvasSide = 512;
constexpr int downsampleEdge = 96;

struct Print {
    std::vector<std::uint8_t> data;
    std::int64_t sourceEdge = 0;  // the long side of the picture handed in, before any reduction
};

// A produced print, or none with the reason.
struct Outcome {
    std::optional<Print> print;
    std::string reason;
};

inline constexpr const char* notNormalized = "the image could not be normalized for Vision";

// Never fails: a failure is an outcome without a print. The print's source edge is the
// picture's long side, or `sourceEdge` when the picture was decoded reduced from a larger one.
Outcome generate(const PlatformImage::Picture& picture);
Outcome generate(const PlatformImage::Picture& picture, std::int64_t sourceEdge);

// The 512 x 512 canvas: the downsampled picture filling it on its long side, centred on the
// other, with mirrored bars in the margins. Nothing for an empty picture.
std::optional<PlatformVision::Bitmap> normalize(const PlatformVision::Bitmap& bitmap);

// The picture reduced to at most 96 pixels on its long side; smaller pictures unchanged.
std::optional<PlatformVision::Bitmap> downsample(const PlatformVision::Bitmap& bitmap);

// Draws beside each side of `rect` (top-left origin) that leaves a margin a copy of the placed
// picture mirrored about that side, clipped to the margin's bar.
void fillBars(PlatformVision::Bitmap& canvas, const PlatformVision::Bitmap& placed, PlatformVision::Rect rect);

// A file to analyse larger than this is refused: it is read whole into memory.
constexpr std::uintmax_t maxFileBytes = std::uintmax_t{1} << 30;

// The whole contents of a regular file of at most maxFileBytes.
Result<std::vector<std::uint8_t>, std::error_code> readWholeFile(const std::filesystem::path& path);

// The sizes pictures are decoded at for analysis: a print is made from 96 pixels, text is read
// from at most 4096. Decoding a huge picture at its full size would take gigabytes for nothing.
constexpr int printWorkingEdge = 2048;
constexpr int keywordsWorkingEdge = 4096;

struct Working {
    PlatformImage::Picture picture;
    std::int64_t storedEdge = 0;  // the long side the picture is stored at
};

// Picture 0 of the bytes no larger than workingEdge on its long side (never enlarged), no
// orientation applied; nothing when the bytes are no picture we read.
std::optional<Working> pictureFromBytes(std::span<const std::uint8_t> bytes, int workingEdge);

inline constexpr const char* bytesDidNotDecode = "the thumbnail bytes did not decode";
inline constexpr const char* couldNotRead = "the thumbnail could not be read: ";

}  // namespace FeaturePrint
