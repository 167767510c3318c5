// A failed platform call's text: apart from the decoder, so that a program can show it without
// loading FFmpeg.
#include "VideoDecoder.hpp"

namespace Media {

std::string CallError::description() const {
    return "Error Domain=" + call + " Code=" + std::to_string(status) + " \"" + message + "\"";
}

}  // namespace Media
