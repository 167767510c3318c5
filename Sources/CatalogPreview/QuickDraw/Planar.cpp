#include "CatalogPreview/QuickDraw/Planar.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

Result<CodecImage, PictureError> decodePlanar(const CodecInput& input) {
    const std::int64_t depth = input.depth;
    std::size_t channels = 0;
    if (depth == 8) channels = 1;
    else if (depth == 24) channels = 3;
    else if (depth == 32) channels = 4;
    else if (depth <= 16) return fail(PlanarImageError{PlanarImageError::Kind::badDepth, depth, std::nullopt});
    else return fail(BlittingError{BlittingError::Kind::unsupportedDepth, depth});

    const std::int64_t width = wholePixels(input.dimensions.dh);
    const std::int64_t height = wholePixels(input.dimensions.dv);
    const std::int64_t lines = height * static_cast<std::int64_t>(channels);
    if (lines < 0 || width < 0) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::corruptPayload,
                                             "Planar image of " + std::to_string(lines) + " lines"));
    }
    const std::uint64_t size = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(lines);
    // A PackBits run of two bytes gives 128.
    QD_TRY(checkCodecBuffer("Planar", static_cast<std::uint64_t>(width * height), size, input.data.size(), 64));

    ByteReader reader(input.data);
    auto table = reader.readArray(static_cast<std::size_t>(lines), 2);
    if (!table) return fail(codecReadFailure(table.error()));
    std::vector<std::uint8_t> planes;
    planes.reserve(size);
    for (std::int64_t line = 0; line < lines; ++line) {
        std::size_t length = loadUInt16(table.value().subspan(static_cast<std::size_t>(line) * 2).first<2>(), ByteOrder::big);
        std::size_t start = reader.position();
        auto row = reader.readBytes(length);
        if (!row) return fail(codecReadFailure(row.error()));
        auto decoded = decompressPackBit(ByteSlice{row.value(), start}, static_cast<std::size_t>(width), 1, true);
        if (!decoded) return fail(PlanarImageError{PlanarImageError::Kind::packbitError, line, decoded.error()});
        planes.insert(planes.end(), decoded.value().begin(), decoded.value().end());
    }

    CodecImage image;
    const auto pixelSize = static_cast<std::int64_t>(channels * 8);
    image.meta = PixMapMetadata{input.dimensions, width * static_cast<std::int64_t>(channels), 8, pixelSize,
                                channels == 1 ? input.clut : nullptr, "Planar Image: "};
    if (channels == 1) {
        image.pixels = std::move(planes);
    } else if (channels == 3) {
        image.pixels = interleave(planes, 3);
    } else {
        // Stored red, green, blue, alpha; the pixels read alpha, red, green, blue.
        const std::size_t plane = planes.size() / 4;
        image.pixels.resize(plane * 4);
        for (std::size_t i = 0; i < plane; ++i) {
            image.pixels[i * 4] = planes[3 * plane + i];
            image.pixels[i * 4 + 1] = planes[i];
            image.pixels[i * 4 + 2] = planes[plane + i];
            image.pixels[i * 4 + 3] = planes[2 * plane + i];
        }
    }
    return image;
}
