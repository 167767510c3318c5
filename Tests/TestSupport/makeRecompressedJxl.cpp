// Writes a JPEG file into JPEG XL as libjxl's own transcoding does: the JPEG's coefficients kept
// with the data to reconstruct the file, in a container whose codestream's head comes before the
// reconstruction box. For the protocol tests, which need photos of tens of megapixels coded so.
//   make-recompressed-jxl IN.jpg OUT.jxl
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-recompressed-jxl IN.jpg OUT.jxl\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (jpeg.empty()) return 1;
    JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
    if (JxlEncoderUseContainer(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
        JxlEncoderStoreJPEGMetadata(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS)
        return 1;
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    // The fastest effort: the coefficients are kept as they are whatever the effort.
    JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1);
    if (JxlEncoderAddJPEGFrame(settings, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS) return 1;
    JxlEncoderCloseInput(encoder.get());
    std::vector<std::uint8_t> out(1 << 20);
    std::uint8_t* next = out.data();
    std::size_t left = out.size();
    for (;;) {
        const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder.get(), &next, &left);
        if (status == JXL_ENC_SUCCESS) break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT) return 1;
        const std::size_t used = static_cast<std::size_t>(next - out.data());
        out.resize(out.size() * 2);
        next = out.data() + used;
        left = out.size() - used;
    }
    out.resize(static_cast<std::size_t>(next - out.data()));
    std::ofstream written(argv[2], std::ios::binary);
    written.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return written ? 0 : 1;
}
