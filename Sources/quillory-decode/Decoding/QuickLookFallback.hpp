// The last resort of the decode road and of exports: the system's thumbnail of a file that our
// own decoders could not read.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Thumbnails/ThumbnailGenerator.hpp"
#include "Support/Result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace QuickLookFallback {

// The largest side the system is asked for on the decode road: beyond it the system's
// thumbnailers are slow and their pictures no better.
constexpr int ceiling = 2048;

// Whether a request above the ceiling is asked at the ceiling (the decode road) or as it is.
enum class Ceiling { capped, none };

// The system's thumbnail of a file, no larger than maxPixel on its longest side. With
// Ceiling::capped, a maxPixel above the ceiling asks the system at the ceiling instead (an SVG
// file is drawn at the full size asked). Fails with
// DecodeError::unreadable when the system has no thumbnail within its time (20 seconds) or gives
// no picture, and with DecodeError::drewNothing for an opaque picture in which nothing was drawn;
// with DecodeError::unreadable at once in a process that refuses it.
// The options point the system's cache and thumbnailers elsewhere, for tests.
Result<PlatformImage::Picture, DecodeError> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                      Ceiling limit,
                                                      const ThumbnailGenerator::Options& options = {});

// The system's thumbnail of a file at maxPixel (Ceiling::none) as the PNG bytes it made, for a
// process that hands them to another to read (systemPng refuses as thumbnail() does), and those
// bytes read back as thumbnail() reads them: the same picture, or the same failure.
std::optional<std::vector<std::uint8_t>> systemPng(const std::filesystem::path& path, int maxPixel);
Result<PlatformImage::Picture, DecodeError> fromPng(std::span<const std::uint8_t> png, int maxPixel);

// Has every later thumbnail() of this process refuse, the system never asked: a worker process
// (BoundedChild) calls it as it starts. A thumbnailer started there would run beneath the worker,
// where neither its memory watch nor the service's count of its workers sees it; the service makes
// the system's thumbnail of what a worker could not read (Export::SourceFallback).
void refuseInThisProcess();
bool refusedInThisProcess();

}  // namespace QuickLookFallback
