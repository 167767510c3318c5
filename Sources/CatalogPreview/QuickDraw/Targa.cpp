#include "CatalogPreview/QuickDraw/Targa.hpp"

#include <algorithm>
#include <cstring>

namespace {

enum class TargaImageType : std::uint8_t {
    noImageData = 0,
    colorMap = 1,
    trueColor = 2,
    grayScale = 3,
    rleColorMap = 9,
    rleTrueColor = 10,
    rleGrayScale = 11,
};

bool knownImageType(std::uint8_t value) {
    switch (value) {
    case 0: case 1: case 2: case 3: case 9: case 10: case 11: return true;
    default: return false;
    }
}

TargaImageError targaError(TargaImageError::Kind kind, std::int64_t first = 0, std::int64_t second = 0) {
    return TargaImageError{kind, {first, second}, {}};
}

struct Header {
    std::uint8_t idLength, colorMapType, imageType, entrySize, pixelDepth, descriptor;
    std::uint16_t firstEntry, mapLength, xOrigin, yOrigin, width, height;
};

}  // namespace

Result<TargaPackets, PackbitError> decompressPackbitTarga(std::span<const std::uint8_t> data, std::size_t maxSize,
                                                          std::size_t byteNum) {
    TargaPackets out;
    if (data.empty()) return out;
    out.bytes.reserve(maxSize);
    std::size_t at = 0;
    auto runEnd = [&](std::size_t end) {
        return PackbitError{PackbitError::Kind::outOfBoundRunEnd, static_cast<std::int64_t>(end), 0,
                            std::vector<std::uint8_t>(data.begin(), data.end())};
    };
    while (out.bytes.size() < maxSize && at < data.size()) {
        std::uint8_t header = data[at++];
        if (byteNum == 0) return fail(PackbitError{PackbitError::Kind::emptySlice});
        if (header & 0x80) {
            std::size_t count = (header & 0x7F) + 1u;
            if (byteNum > data.size() - at) return fail(runEnd(at + byteNum));
            for (std::size_t i = 0; i < count; ++i) out.bytes.insert(out.bytes.end(), data.begin() + at, data.begin() + at + byteNum);
            at += byteNum;
        } else {
            std::size_t length = (header + 1u) * byteNum;
            if (length > data.size() - at) return fail(runEnd(at + length));
            out.bytes.insert(out.bytes.end(), data.begin() + at, data.begin() + at + length);
            at += length;
        }
    }
    out.position = at;
    return out;
}

Result<CodecImage, PictureError> decodeTarga(const CodecInput& input) {
    ByteCursor cursor(input.data, ByteOrder::little);
    Header h{};
    h.idLength = cursor.u8();
    h.colorMapType = cursor.u8();
    if (cursor.ok() && h.colorMapType > 1) return fail(targaError(TargaImageError::Kind::unknownColorMapType, h.colorMapType));
    h.imageType = cursor.u8();
    if (cursor.ok() && !knownImageType(h.imageType)) {
        return fail(targaError(TargaImageError::Kind::unknownImageType, h.imageType));
    }
    h.firstEntry = cursor.u16();
    if (cursor.ok() && h.firstEntry != 0) {
        return fail(targaError(TargaImageError::Kind::unsupportPaletteFirstEntry, h.firstEntry));
    }
    h.mapLength = cursor.u16();
    h.entrySize = cursor.u8();
    h.xOrigin = cursor.u16();
    h.yOrigin = cursor.u16();
    if (cursor.ok() && (h.xOrigin != 0 || h.yOrigin != 0)) {
        auto error = targaError(TargaImageError::Kind::unsupportedOrigin);
        error.texts[0] = QDPoint{FixedPoint::whole(h.yOrigin), FixedPoint::whole(h.xOrigin)}.description();
        return fail(error);
    }
    h.width = cursor.u16();
    h.height = cursor.u16();
    if (!cursor.ok()) return fail(codecReadFailure(*cursor.error()));
    QDDelta parsed{FixedPoint::whole(h.width), FixedPoint::whole(h.height)};
    if (!(parsed == input.dimensions)) {
        auto error = targaError(TargaImageError::Kind::mismatchedDimensions);
        error.texts[0] = input.dimensions.description();
        error.texts[1] = parsed.description();
        return fail(error);
    }
    h.pixelDepth = cursor.u8();
    if (!cursor.ok()) return fail(codecReadFailure(*cursor.error()));
    const std::int64_t depth = h.pixelDepth;
    if (depth > 8 && depth != 16 && depth != 24 && depth != 32) {
        return fail(BlittingError{BlittingError::Kind::unsupportedDepth, depth});
    }
    const std::int64_t cmpSize = depth <= 8 ? depth : depth == 16 ? 5 : 8;
    h.descriptor = cursor.u8();
    if (!cursor.ok()) return fail(codecReadFailure(*cursor.error()));
    if (h.descriptor & 0x07) return fail(targaError(TargaImageError::Kind::unsupportedAlphaDepth, h.descriptor & 0x07));

    auto imageId = cursor.bytes(h.idLength);
    (void)imageId;
    auto map = cursor.bytes(static_cast<std::size_t>(h.mapLength) * (h.entrySize / 8));
    if (!cursor.ok()) return fail(codecReadFailure(*cursor.error()));

    std::shared_ptr<const QDColorTable> clut = input.clut;
    if (!map.empty() && !clut) {
        if (h.colorMapType == 0) return fail(targaError(TargaImageError::Kind::wrongColorMapType));
        // Entries are stored blue, green, red (and alpha at 32 bits); the table takes red, green, blue.
        std::size_t entry = h.entrySize / 8;
        if (h.entrySize != 24 && h.entrySize != 32) {
            return fail(targaError(TargaImageError::Kind::unsupportPaletteDepth, h.entrySize));
        }
        std::vector<std::uint8_t> rgb;
        rgb.reserve(h.mapLength * 3u);
        for (std::size_t at = 0; at + entry <= map.size(); at += entry) {
            rgb.insert(rgb.end(), {map[at + 2], map[at + 1], map[at]});
        }
        clut = clutFromRgb(rgb);
    }
    const auto type = static_cast<TargaImageType>(h.imageType);
    if (type == TargaImageType::noImageData) {
        auto error = targaError(TargaImageError::Kind::unsupportedImageType);
        error.texts[0] = "noImageData";
        return fail(error);
    }
    if (!clut && (type == TargaImageType::grayScale || type == TargaImageType::rleGrayScale)) clut = makeGrayRamp();

    const std::int64_t width = h.width, height = h.height;
    const std::int64_t rowBytes = depth * width / 8;
    const std::uint64_t size = static_cast<std::uint64_t>(rowBytes * height);
    const bool packed = h.imageType >= 9;
    const std::size_t byteNum = type == TargaImageType::rleTrueColor ? static_cast<std::size_t>(depth / 8) : 1;
    const auto pixelData = input.data.subspan(input.data.size() - cursor.remaining());
    // A run packet of 1 + byteNum bytes gives 128 pixels; raw data shorter than the picture is
    // refused below with its own error.
    QD_TRY(checkCodecBuffer("Targa", static_cast<std::uint64_t>(width * height), size, pixelData.size(),
                            packed ? 128 : 0));

    CodecImage image;
    image.meta = PixMapMetadata{input.dimensions, rowBytes, cmpSize, depth, clut, "Targa: "};
    std::span<const std::uint8_t> source = pixelData;
    std::vector<std::uint8_t> unpacked;
    if (packed) {
        auto result = decompressPackbitTarga(pixelData, size, byteNum);
        if (!result) return fail(result.error());
        unpacked = std::move(result.value().bytes);
        source = unpacked;
    }
    if (source.size() < size) {
        return fail(targaError(TargaImageError::Kind::shortPixelData, static_cast<std::int64_t>(size),
                               static_cast<std::int64_t>(source.size())));
    }
    // Bit 5 of the descriptor set: the first row stored is the top one; clear: the bottom one.
    const bool topFirst = (h.descriptor & 0x20) != 0;
    image.pixels.resize(size);
    const std::size_t rb = static_cast<std::size_t>(rowBytes);
    for (std::int64_t row = 0; row < height; ++row) {
        const std::uint8_t* from = source.data() + static_cast<std::size_t>(topFirst ? row : height - 1 - row) * rb;
        std::uint8_t* to = image.pixels.data() + static_cast<std::size_t>(row) * rb;
        const bool direct = type == TargaImageType::trueColor || type == TargaImageType::rleTrueColor;
        if (direct && depth == 24) {
            for (std::size_t at = 0; at + 3 <= rb; at += 3) {
                to[at] = from[at + 2], to[at + 1] = from[at + 1], to[at + 2] = from[at];
            }
        } else if (direct && depth == 32) {
            for (std::size_t at = 0; at + 4 <= rb; at += 4) {
                to[at] = from[at + 3], to[at + 1] = from[at + 2], to[at + 2] = from[at + 1], to[at + 3] = from[at];
            }
        } else if (direct && depth == 16) {
            for (std::size_t at = 0; at + 2 <= rb; at += 2) to[at] = from[at + 1], to[at + 1] = from[at];
        } else if (rb != 0) {
            std::memcpy(to, from, rb);
        }
    }
    return image;
}
