/*
 * Turns JPEG bytes into JPEG XL through libjxl's encoder with the JPEG reconstruction data kept,
 * returning an empty vector at the first failed step.
 */
#include "TestSupport/JpegXLTranscode.hpp"

#include <jxl/encode.h>

#include <memory>

namespace TestSupport {

Bytes recompressedJpeg(const Bytes& jpeg, int effort) {
    const std::unique_ptr<JxlEncoder, decltype(&JxlEncoderDestroy)> encoder(JxlEncoderCreate(nullptr), JxlEncoderDestroy);
    if (!encoder || JxlEncoderUseContainer(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS ||
        JxlEncoderStoreJPEGMetadata(encoder.get(), JXL_TRUE) != JXL_ENC_SUCCESS)
        return {};
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    if (!settings || JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort) != JXL_ENC_SUCCESS ||
        JxlEncoderAddJPEGFrame(settings, jpeg.data(), jpeg.size()) != JXL_ENC_SUCCESS)
        return {};
    // Closing input first tells the encoder that nothing more is coming, so output processing can
    // end in success.
    JxlEncoderCloseInput(encoder.get());
    Bytes out(64 << 10);
    std::size_t written = 0;
    for (;;) {
        // next is rebuilt from written on every pass because resizing out may move its storage.
        std::uint8_t* next = out.data() + written;
        std::size_t left = out.size() - written;
        const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder.get(), &next, &left);
        written = static_cast<std::size_t>(next - out.data());
        if (status == JXL_ENC_SUCCESS) break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT) return {};
        // Doubling from 64 KiB keeps the number of rounds logarithmic in the output size.
        out.resize(out.size() * 2);
    }
    out.resize(written);
    return out;
}

}  // namespace TestSupport
