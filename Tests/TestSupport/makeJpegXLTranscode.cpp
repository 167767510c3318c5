// Recompresses a JPEG into JPEG XL as libjxl's own transcoding does, for the protocol tests:
//   make-jpegxl-transcode INPUT.jpg OUTPUT.jxl [EFFORT]
#include "TestSupport/FileBytes.hpp"
#include "TestSupport/JpegXLTranscode.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make-jpegxl-transcode INPUT.jpg OUTPUT.jxl [EFFORT]\n");
        return 2;
    }
    const TestSupport::Bytes jpeg = TestSupport::readBytes(argv[1]);
    const TestSupport::Bytes recompressed = TestSupport::recompressedJpeg(jpeg, argc > 3 ? std::stoi(argv[3]) : 7);
    if (jpeg.empty() || recompressed.empty()) {
        std::fprintf(stderr, "make-jpegxl-transcode: libjxl could not recompress %s\n", argv[1]);
        return 1;
    }
    TestSupport::writeBytes(argv[2], recompressed);
    return 0;
}
