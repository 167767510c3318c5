/*
 * Decodes planar image data: a table of 16-bit big-endian packed lengths, one per row, followed by
 * those rows stored plane after plane. Each row is unpacked into one reused row buffer by a quick
 * one-byte PackBits decoder. decompressPackBit runs only when that decoder refuses a row, to name
 * the damage. The unpacked row is then written into its component of each interleaved output
 * pixel, so no planar copy of the whole image is made.
 */
#include "CatalogPreview/QuickDraw/Planar.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

#include <cassert>
#include <cstring>

namespace QuickDraw {

namespace {

// PackBits of one byte units filling `row` exactly; false for any row that does not (a run past the
// data or the row, a header without data, a short row), which the general decoder then reports.
bool unpackRow(std::span<const std::uint8_t> in, std::span<std::uint8_t> row) {
    const std::size_t size = in.size(), width = row.size();
    std::size_t at = 0, out = 0;
    while (at < size) {
        const auto header = static_cast<std::int8_t>(in[at++]);
        // A header that is the last input byte has no unit after it to copy or repeat.
        if (at >= size) return false;
        if (header >= 0) {
            const std::size_t length = static_cast<std::size_t>(header) + 1;
            // A literal run must fit both the input left and the row left; any overrun refuses the
            // row rather than clamping it.
            if (length > size - at || length > width - out) return false;
            std::memcpy(row.data() + out, in.data() + at, length);
            out += length, at += length;
        } else {
            // Example: header 0xFE is −2, giving 1 − (−2) = 3 copies of the next byte, and only
            // that one input byte is consumed.
            const std::size_t copies = static_cast<std::size_t>(1 - header);
            if (copies > width - out) return false;
            std::memset(row.data() + out, in[at], copies);
            out += copies, at += 1;
        }
    }
    // A row whose runs end early is refused too, so an accepted row has every byte written and
    // nothing from the previous line is left in the buffer.
    return out == width;
}

}  // namespace

Result<CodecImage, PictureError> decodePlanar(const CodecInput& input) {
    const std::int64_t depth = input.depth;
    std::size_t channels = 0;
    // Depths 8, 24 and 32 give one, three or four planes; any other depth up to 16 is the planar
    // codec's own error, and any deeper one the blitter's.
    if (depth == 8) channels = 1;
    else if (depth == 24) channels = 3;
    else if (depth == 32) channels = 4;
    else if (depth <= 16) return fail(PlanarImageError::badDepth(depth));
    else return fail(BlittingError::unsupportedDepth(depth));

    const std::int64_t width = wholePixels(input.dimensions.dh);
    const std::int64_t height = wholePixels(input.dimensions.dv);
    // Each plane holds height rows, so there are height × channels packed rows and as many entries
    // in the length table.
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

    CodecImage image;
    const auto pixelSize = static_cast<std::int64_t>(channels * 8);
    // Rows hold width × channels bytes, and only a single channel keeps the colour table, since
    // only then are its bytes indexes.
    image.meta = PixMapMetadata{input.dimensions, width * static_cast<std::int64_t>(channels), 8, pixelSize,
                                channels == 1 ? input.clut : nullptr, "Planar Image: "};
    image.pixels.resize(size);
    const auto rowWidth = static_cast<std::size_t>(width);
    std::vector<std::uint8_t> row(rowWidth);
    for (std::int64_t line = 0; line < lines; ++line) {
        std::size_t length = loadUInt16(table.value().subspan(static_cast<std::size_t>(line) * 2).first<2>(), ByteOrder::big);
        // The row's offset in the whole input is kept so that the general decoder's error indices
        // count from the start of the codec data.
        std::size_t start = reader.position();
        auto packed = reader.readBytes(length);
        if (!packed) return fail(codecReadFailure(packed.error()));
        if (!unpackRow(packed.value(), row)) {
            // The row is damaged: the general decoder names how.
            auto decoded = decompressPackBit(ByteSlice{packed.value(), start}, rowWidth, 1, true);
            assert(!decoded.ok() && "a row refused by the fast path is refused by the general one");
            if (!decoded) return fail(PlanarImageError::packbitError(line, decoded.error()));
        }
        // Planes are stored red, green, blue (then alpha); pixels read alpha, red, green, blue at 32 bits.
        const auto plane = static_cast<std::size_t>(line / height);
        const std::size_t y = static_cast<std::size_t>(line % height);
        // At 32 bits the red, green, blue and alpha planes land in bytes 1, 2, 3 and 0 of each
        // pixel.
        const std::size_t component = channels == 4 ? (plane + 1) % 4 : plane;
        // Output row y starts y × width × channels bytes in; adding the component and stepping by
        // channels puts each byte of this plane into its own pixel.
        std::uint8_t* to = image.pixels.data() + y * rowWidth * channels + component;
        const std::uint8_t* from = row.data();
        if (channels == 1) {
            std::memcpy(to, from, rowWidth);
        } else if (channels == 3) {
            for (std::size_t x = 0; x < rowWidth; ++x) to[x * 3] = from[x];
        } else {
            for (std::size_t x = 0; x < rowWidth; ++x) to[x * 4] = from[x];
        }
    }
    return image;
}

}  // namespace QuickDraw
