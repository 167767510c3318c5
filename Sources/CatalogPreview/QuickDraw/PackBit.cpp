#include "CatalogPreview/QuickDraw/PackBit.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"

namespace QuickDraw {

std::string PackbitError::description() const {
    using CaseText::render;
    switch (kind) {
    case Kind::mismatchedLength:
        return render("mismatchedLength",
                      {{"expectedLength", std::to_string(first)}, {"actualLength", std::to_string(second)}});
    case Kind::outOfBoundRunStart:
        return render("outOfBoundRunStart", {{"start", std::to_string(first)}, {"dataSize", std::to_string(second)}});
    case Kind::outOfBoundRunEnd:
        return render("outOfBoundRunEnd", {{"end", std::to_string(first)}, {"data", CaseText::byteList(data)}});
    case Kind::emptySlice: return render("emptySlice", {});
    }
    return {};
}

Result<std::vector<std::uint8_t>, PackbitError> decompressPackBit(ByteSlice data, std::size_t unpackedSize,
                                                                  std::size_t byteNum, bool checkSize) {
    const auto& bytes = data.bytes;
    auto index = [&](std::size_t at) { return static_cast<std::int64_t>(data.startIndex + at); };
    auto runEnd = [&](std::size_t from, std::size_t end) {
        return PackbitError{PackbitError::Kind::outOfBoundRunEnd, index(end), 0,
                            std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end())};
    };
    std::vector<std::uint8_t> out;
    out.reserve(unpackedSize);
    std::size_t at = 0;
    // Each step consumes at least two bytes, so the walk ends; the output grows at most 129 units
    // for every two bytes of input.
    while (at < bytes.size()) {
        auto header = static_cast<std::int8_t>(bytes[at]);
        ++at;
        if (at >= bytes.size()) {
            return fail(PackbitError{PackbitError::Kind::outOfBoundRunStart, index(at), index(bytes.size())});
        }
        if (header >= 0) {
            std::size_t length = (static_cast<std::size_t>(header) + 1) * byteNum;
            if (length > bytes.size() - at) return fail(runEnd(at, at + length));
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
        } else {
            if (byteNum > bytes.size() - at) return fail(runEnd(at, at + byteNum));
            std::size_t copies = static_cast<std::size_t>(1 - header);
            for (std::size_t i = 0; i < copies; ++i) {
                out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + byteNum));
            }
            at += byteNum;
        }
    }
    if (checkSize && out.size() != unpackedSize) {
        return fail(PackbitError{PackbitError::Kind::mismatchedLength, static_cast<std::int64_t>(unpackedSize),
                                 static_cast<std::int64_t>(out.size())});
    }
    return out;
}

}  // namespace QuickDraw
