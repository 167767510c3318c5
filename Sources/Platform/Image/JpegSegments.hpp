// Private to the picture layer: a large sequential JPEG scan cut into runs of whole MCU rows that
// libjpeg decodes on several threads at once, each run from a small JPEG of its own, with the very
// pixels one pass over the whole scan gives.
#pragma once
#include "Platform/Image/HeifBoxes.hpp"

#include <cstddef>
#include <cstdint>
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

namespace PlatformImage::JpegSegments {

using ReadAt = HeifBoxes::ReadAt;

// Scans with fewer entropy-coded bytes than this decode faster in one pass than the threads and
// the extra reading cost.
constexpr std::uint64_t minScanBytes = 1u << 20;

// At most this many threads share one picture.
constexpr unsigned maxThreads = 8;

enum class Size { large, any };  // `any`: split scans of every size (tests)

// Decodes the scan of `header` (a decompression whose header was read up to the start of scan
// and whose output dimensions were calculated at the scale asked) into `pixels`, rows
// `rowBytes` apart, when the picture is one this road takes: sequential Huffman, 8-bit, gray or
// three colour components in one scan, no sampling that looks at neighbouring rows at this
// scale, and a scan that decodes cleanly from `scanStart` to an end-of-image marker right after
// it. False whenever it is not, or on any doubt (a warning of libjpeg, no thread to be had, data
// that ends early): the caller then decodes in one pass, which answers for damaged data as it
// always has. `read` is called from several threads at once. Never throws; touches nothing of
// `header`'s state.
bool decode(const jpeg_decompress_struct& header, const ReadAt& read, std::uint64_t length, std::uint64_t scanStart,
            Size size, std::uint8_t* pixels, std::size_t rowBytes);

}  // namespace PlatformImage::JpegSegments
