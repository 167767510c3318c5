// libjpeg's error manager, scan-line loop and source set-up, shared by the readers that decode
// JPEG data into a packed buffer.
// Include after <jpeglib.h>.
#pragma once
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <jerror.h>

namespace PlatformImage {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to where
// `jump` was set, and nothing with a destructor may live between the two. Warnings are never
// printed, only counted, and the one that tells of a short file is remembered.
struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    int warnings = 0;
    bool truncated = false;
};

namespace JpegErrorCalls {
inline void exit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
inline void message(j_common_ptr info, int level) {
    if (level >= 0) return;
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    ++errors->warnings;
    if (info->err->msg_code == JWRN_JPEG_EOF) errors->truncated = true;
}
inline void output(j_common_ptr) {}
}  // namespace JpegErrorCalls

inline void useErrors(jpeg_decompress_struct& info, JpegErrors& errors) {
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = JpegErrorCalls::exit;
    errors.base.emit_message = JpegErrorCalls::message;
    errors.base.output_message = JpegErrorCalls::output;
}

// The smallest of libjpeg's fast DCT scales, as the denominator of 1/1, 1/2, 1/4 or 1/8, that
// still gives a long side of `target` pixels from a stored long side of `longer`.
inline unsigned fastScaleDenominator(int longer, int target) {
    int denominator = 8;
    while (denominator > 1 && (longer + denominator - 1) / denominator < target) denominator /= 2;
    return static_cast<unsigned>(denominator);
}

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

namespace JpegSource {
inline void nothing(j_decompress_ptr) {}
}  // namespace JpegSource

// Readies a source manager that libjpeg fills through `fill` and skips through `skip`, starting
// empty, with libjpeg's own resynchronisation at restart markers.
inline void prepareSource(jpeg_source_mgr& source, boolean (*fill)(j_decompress_ptr),
                          void (*skip)(j_decompress_ptr, long)) {
    source.init_source = JpegSource::nothing;
    source.fill_input_buffer = fill;
    source.skip_input_data = skip;
    source.resync_to_restart = jpeg_resync_to_restart;
    source.term_source = JpegSource::nothing;
    source.bytes_in_buffer = 0;
    source.next_input_byte = nullptr;
}

}  // namespace PlatformImage
