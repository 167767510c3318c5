// libjpeg's scan-line loop, shared by the readers that decode JPEG data into a packed buffer.
// Include after <jpeglib.h>.
#pragma once
#include <algorithm>
#include <cstddef>

namespace PlatformImage {

// Reads the remaining scan lines of a started decompression into `pixels`, `rowBytes` apart,
// up to four lines per call. Stops early when the data ends (libjpeg then fills nothing more);
// rows past the end are never addressed.
inline void readScanlines(jpeg_decompress_struct& info, unsigned char* pixels, std::size_t rowBytes) {
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[4];
        for (std::size_t i = 0; i < 4; ++i)
            rows[i] = pixels + rowBytes * std::min<std::size_t>(info.output_scanline + i, info.output_height - 1);
        if (jpeg_read_scanlines(&info, rows, 4) == 0) break;
    }
}

}  // namespace PlatformImage
