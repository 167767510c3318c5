// A JPEG recompressed into JPEG XL the way libjxl's own transcoding does it: the JPEG's
// coefficients kept and the data to reconstruct the file stored, in a container.
#pragma once
#include "TestSupport/FileBytes.hpp"

namespace TestSupport {

// Empty when libjxl refuses the JPEG. `effort` is libjxl's (1 fastest to 9).
Bytes recompressedJpeg(const Bytes& jpeg, int effort = 7);

}  // namespace TestSupport
