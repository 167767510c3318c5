#include "Platform/Image/JxlCoding.hpp"

#include <jxl/decode.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace PlatformImage::JxlCoding {

namespace {

enum class Outcome { found, needMore, failed };

// Hands `head` to a fresh decoder until it gives the basic facts.
Outcome readHead(const std::vector<std::uint8_t>& head, bool whole, Facts& facts) {
    const std::unique_ptr<JxlDecoder, decltype(&JxlDecoderDestroy)> decoder(JxlDecoderCreate(nullptr), JxlDecoderDestroy);
    // Reconstruction data is announced when its box is met, before the codestream that follows it.
    if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_JPEG_RECONSTRUCTION) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(decoder.get(), head.data(), head.size()) != JXL_DEC_SUCCESS)
        return Outcome::failed;
    if (whole) JxlDecoderCloseInput(decoder.get());
    bool jpeg = false;
    for (;;) {
        switch (JxlDecoderProcessInput(decoder.get())) {
        case JXL_DEC_JPEG_RECONSTRUCTION:
            jpeg = true;
            break;
        case JXL_DEC_BASIC_INFO: {
            JxlBasicInfo info;
            if (JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS) return Outcome::failed;
            facts.jpegReconstruction = jpeg;
            facts.coding = info.uses_original_profile && !jpeg ? Coding::modular : Coding::transformed;
            return Outcome::found;
        }
        case JXL_DEC_NEED_MORE_INPUT:
            return whole ? Outcome::failed : Outcome::needMore;
        default:
            return Outcome::failed;
        }
    }
}

}  // namespace

std::optional<Facts> read(const Files::ByteSource& source) {
    // The head is read in growing pieces: most files give their facts in the first kilobytes.
    for (std::uint64_t wanted = 64u << 10;; wanted *= 4) {
        const std::uint64_t limit = std::min({wanted, maxHeadBytes, source.size()});
        const std::vector<std::uint8_t> head = source.read(0, static_cast<std::size_t>(limit));
        if (head.size() != limit) return std::nullopt;
        Facts facts;
        const Outcome outcome = readHead(head, limit == source.size(), facts);
        if (outcome == Outcome::found) return facts;
        if (outcome == Outcome::failed || limit == maxHeadBytes) return std::nullopt;
    }
}

}  // namespace PlatformImage::JxlCoding
