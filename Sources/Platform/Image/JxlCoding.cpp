#include "Platform/Image/JxlCoding.hpp"

#include <jxl/decode.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace PlatformImage::JxlCoding {

namespace {

enum class Outcome { found, needMore, failed };

// Hands `head` to a fresh decoder until it gives the basic facts; `usesOriginalProfile` is set
// from them.
Outcome readHead(const std::vector<std::uint8_t>& head, bool whole, bool& usesOriginalProfile) {
    const std::unique_ptr<JxlDecoder, decltype(&JxlDecoderDestroy)> decoder(JxlDecoderCreate(nullptr), JxlDecoderDestroy);
    if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(decoder.get(), head.data(), head.size()) != JXL_DEC_SUCCESS)
        return Outcome::failed;
    if (whole) JxlDecoderCloseInput(decoder.get());
    switch (JxlDecoderProcessInput(decoder.get())) {
    case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        if (JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS) return Outcome::failed;
        usesOriginalProfile = info.uses_original_profile;
        return Outcome::found;
    }
    case JXL_DEC_NEED_MORE_INPUT:
        return whole ? Outcome::failed : Outcome::needMore;
    default:
        return Outcome::failed;
    }
}

// Whether the file is a container with a `jbrd` box among its first maxBoxes top-level boxes. A
// bare codestream (starting 0xFF 0x0A) has no boxes. The walk reads each box's header alone and
// stops at the first that is cut short, runs past the file or is smaller than its header.
bool hasReconstructionBox(const Files::ByteSource& source) {
    static constexpr std::uint8_t signature[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    std::uint8_t head[16];
    if (source.readInto(0, head, sizeof signature) != sizeof signature || !std::equal(signature, signature + 12, head))
        return false;
    const auto number = [&head](std::size_t at, int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | head[at + static_cast<std::size_t>(i)];
        return value;
    };
    const std::uint64_t end = source.size();
    std::uint64_t offset = 0;
    for (std::size_t n = 0; n < maxBoxes && end - offset >= 8; ++n) {
        const std::size_t got = source.readInto(offset, head, static_cast<std::size_t>(std::min<std::uint64_t>(16, end - offset)));
        if (got < 8) return false;
        std::uint64_t size = number(0, 4), headerSize = 8;
        const std::uint64_t type = number(4, 4);
        if (size == 1) {
            if (got < 16) return false;
            size = number(8, 8);
            headerSize = 16;
        } else if (size == 0) {
            size = end - offset;  // the last box, running to the end of the file
        }
        if (type == 0x6A627264) return true;  // 'jbrd'
        if (size < headerSize || size > end - offset) return false;
        offset += size;
    }
    return false;
}

}  // namespace

std::optional<Facts> read(const Files::ByteSource& source) {
    // The head is read in growing pieces: most files give their facts in the first kilobytes.
    for (std::uint64_t wanted = 64u << 10;; wanted *= 4) {
        const std::uint64_t limit = std::min({wanted, maxHeadBytes, source.size()});
        const std::vector<std::uint8_t> head = source.read(0, static_cast<std::size_t>(limit));
        if (head.size() != limit) return std::nullopt;
        bool usesOriginalProfile = true;
        const Outcome outcome = readHead(head, limit == source.size(), usesOriginalProfile);
        if (outcome == Outcome::found) {
            Facts facts;
            // A recompressed JPEG keeps the JPEG's own colour (uses_original_profile = 1): its
            // reconstruction box, not its profile, tells it from a lossless picture.
            facts.jpegReconstruction = hasReconstructionBox(source);
            facts.coding = facts.jpegReconstruction ? Coding::recompressed : usesOriginalProfile ? Coding::original : Coding::xyb;
            return facts;
        }
        if (outcome == Outcome::failed || limit == maxHeadBytes) return std::nullopt;
    }
}

}  // namespace PlatformImage::JxlCoding
