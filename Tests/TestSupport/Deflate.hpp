// Raw DEFLATE streams (no zlib or gzip wrapper) written by zlib, for the readers of zip archives
// and compressed headers.
#pragma once
#include "TestSupport/FileBytes.hpp"

namespace TestSupport {

// The whole of `plain` at zlib's best compression, ended with a final block.
Bytes deflateRaw(const Bytes& plain);

}  // namespace TestSupport
