// The last resort of the decode road and of exports: the system's thumbnail of a file that our
// own decoders could not read.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Thumbnails/ThumbnailGenerator.hpp"
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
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
// The most chunks of an icon family's PNG entry walked to its end.
constexpr std::size_t maxPngChunks = 10000;
// The most the thumbnailer is asked to hold: the picture at its natural size, as it holds it (three
// bytes a pixel without alpha, four with), what its loader keeps of the file beside it, and the copy
// brought to the size asked. The rest of its address space (ThumbnailGenerator's
// maxThumbnailerBytes) holds its code and its heap: within it a bitmap of 24 bits is drawn at 1024
// up to about 520 MB of canvas (13200 x 13200), not at 530 MB; a 12000 x 12000 one (432 MB) is
// asked, one of 32 bits (576 MB) is not.
constexpr std::uint64_t maxDrawnCanvasBytes = std::uint64_t{480} << 20;

// The natural pixel size of the picture the system's thumbnailer draws of a file, as its header
// tells it, for the kinds only the thumbnailer reads, each known as the thumbnailer's loaders know
// it (by its first bytes, else by its name): BMP, ICO and cursors (the entry the thumbnailer draws:
// the largest by its directory whose bitmap header agrees with it; PNG entries are not drawn), Apple
// icon families (a whole PNG "ic08" or "ic09" entry at its own size, else the largest of the
// "it32", "ih32", "il32" and "is32" entries with a whole mask whose colour data the thumbnailer
// reads to the end of its square, however long), Targa (its kinds and depths the thumbnailer
// draws), XBM and XPM. Bounded reads of the file. Nothing for any other file, a header that does not
// read, a side that is not above 0, or an icon of which the thumbnailer draws no entry.
std::optional<Size> declaredSize(const std::filesystem::path& path);

// What having the system's thumbnailer draw a file's picture at its natural size holds at its
// costliest moment, for the kinds declaredSize reads: the thumbnailer's canvas as it holds it (three
// bytes a pixel without alpha, four with) with what its loader keeps of the file; or, once it has
// ended, the PNG it hands back (as large as the rows of a picture no deflate shrinks) with the
// picture read from it at four bytes a pixel. Nothing where declaredSize tells nothing.
std::optional<std::uint64_t> drawnBytes(const std::filesystem::path& path);

// Whether a thumbnail of this size is the picture of the natural size brought to it: no larger,
// and of the same proportions (to a pixel). A thumbnailer that drew another picture than the one a
// header tells gives another.
bool isDrawnAs(const Size& natural, const Size& thumbnail);

// Whether a request above the ceiling is asked at the ceiling (the decode road) or as it is.
enum class Ceiling { capped, none };

// The system's thumbnail of a file, no larger than maxPixel on its longest side, nor than the
// picture's natural size where its header tells it (declaredSize): the system is asked at no more,
// and a larger picture it gives anyway is brought down. With
// Ceiling::capped, a maxPixel above the ceiling asks the system at the ceiling instead (an SVG
// file is drawn at the full size asked). Fails with
// DecodeError::unreadable when the system gives no picture, with DecodeError::thumbnailerTimedOut
// when it has none within its time (20 seconds), with DecodeError::temporaryUnwritable where the temporary directory takes none of its
// files, and with DecodeError::drewNothing for an opaque picture in which nothing was drawn; with
// DecodeError::unreadable at once in a process that refuses it; with DecodeError::tooLarge at once
// where the header tells a picture the thumbnailer could not hold, or whose PNG and the picture
// read from it would pass the memory of a whole decode, or a Targa of 15-bit pixels (which the
// thumbnailer cannot draw) too large for the catch-all loader to read (TargaHeader::catchAllBytes).
// The options point the system's cache and thumbnailers elsewhere, for tests.
Result<PlatformImage::Picture, DecodeError> thumbnail(const std::filesystem::path& path, int maxPixel,
                                                      Ceiling limit,
                                                      const ThumbnailGenerator::Options& options = {});

// The system's thumbnail of a file at maxPixel (Ceiling::none) as the PNG bytes it made, for a
// process that hands them to another to read (systemPng refuses as thumbnail() does), and those
// bytes, made of the file at `path`, read back as thumbnail() reads them: the same picture, or the
// same failure.
Result<std::vector<std::uint8_t>, DecodeError> systemPng(const std::filesystem::path& path, int maxPixel);
Result<PlatformImage::Picture, DecodeError> fromPng(std::span<const std::uint8_t> png, int maxPixel,
                                                    const std::filesystem::path& path);

// Has every later thumbnail() of this process refuse, the system never asked: a worker process
// (BoundedChild) calls it as it starts. A thumbnailer started there would run beneath the worker,
// where neither its memory watch nor the service's count of its workers sees it; the service makes
// the system's thumbnail of what a worker could not read (Export::SourceFallback).
void refuseInThisProcess();
bool refusedInThisProcess();

}  // namespace QuickLookFallback
