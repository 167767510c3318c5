// The last resort of the decode road and of exports: the system's thumbnail of a file that our
// own decoders could not read.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Thumbnails/ThumbnailGenerator.hpp"
#include "Support/Result.hpp"

#include <filesystem>

namespace QuickLookFallback {

// The largest side the system is asked for on the decode road: beyond it the system's
// thumbnailers are slow and their pictures no better.
constexpr int ceiling = 2048;

// The system's thumbnail of a file, no larger than maxPixel on its longest side. With
// beyondCeiling, a maxPixel above the ceiling asks the system at the ceiling instead. Fails with
// DecodeError::unreadable when the system has no thumbnail within its time (20 seconds) or gives
// no picture, and with DecodeError::drewNothing for an opaque picture in which nothing was drawn.
// The options point the system's cache and thumbnailers elsewhere, for tests.
Result<PlatformImage::Picture, DecodeError> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                      bool beyondCeiling,
                                                      const ThumbnailGenerator::Options& options = {});

}  // namespace QuickLookFallback
