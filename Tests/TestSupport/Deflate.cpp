/*
 * Compresses a whole buffer into raw DEFLATE with zlib in a single call.
 */
#include "TestSupport/Deflate.hpp"

#include <zlib.h>

namespace TestSupport {

Bytes deflateRaw(const Bytes& plain) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room is deflateBound plus slack so that one Z_FINISH call can complete the stream; total_out
    // then trims the excess.
    Bytes out(deflateBound(&stream, static_cast<uLong>(plain.size())) + 16);
    stream.next_in = const_cast<Bytef*>(plain.data());
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace TestSupport
