// The last resort of the decode road and of exports: the system's thumbnail of a file that our
// own decoders could not read.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Thumbnails/ThumbnailGenerator.hpp"
#include "Support/Result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace QuickLookFallback {

// The largest side the system is asked for on the decode road: beyond it the system's
// thumbnailers are slow and their pictures no better.
constexpr int ceiling = 2048;

// A picture's natural size in pixels.
struct Size {
    int width = 0;
    int height = 0;
};

// The longest stretch of a file's head the header readers of declaredSize look at: a text header
// (XBM, XPM) that names no size within it names none that is read.
constexpr std::size_t maxDeclaredHeadBytes = 16 * 1024;
// The most icon directory entries looked at: bounds the reads of an icon's entries (its directory
// of that many entries lies within the head read) and the walk of an icon family's.
constexpr std::size_t maxIconEntries = 1000;

// The natural pixel size a picture's own header tells, for the kinds only the catch-all loader or
// the system's thumbnailer reads: BMP, ICO and Apple icon families (the largest entry, as the
// thumbnailer draws it; a PNG entry by its own header), Targa (by its extension, as it has no
// signature), XBM and XPM. Bounded reads from the file's first bytes only (and an icon entry's own
// first bytes). Nothing for any other file, a header that does not read, or a side that is not
// above 0.
std::optional<Size> declaredSize(const std::filesystem::path& path);

// Whether a request above the ceiling is asked at the ceiling (the decode road) or as it is.
enum class Ceiling { capped, none };

// The system's thumbnail of a file, no larger than maxPixel on its longest side, nor than the
// picture's natural size where its header tells it (declaredSize): the system is asked at no more,
// and a larger picture it gives anyway is brought down. With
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
// bytes, made of the file at `path`, read back as thumbnail() reads them: the same picture, or the
// same failure.
std::optional<std::vector<std::uint8_t>> systemPng(const std::filesystem::path& path, int maxPixel);
Result<PlatformImage::Picture, DecodeError> fromPng(std::span<const std::uint8_t> png, int maxPixel,
                                                    const std::filesystem::path& path);

// Has every later thumbnail() of this process refuse, the system never asked: a worker process
// (BoundedChild) calls it as it starts. A thumbnailer started there would run beneath the worker,
// where neither its memory watch nor the service's count of its workers sees it; the service makes
// the system's thumbnail of what a worker could not read (Export::SourceFallback).
void refuseInThisProcess();
bool refusedInThisProcess();

}  // namespace QuickLookFallback
