/*
 * Unpacks a MacPaint document's PackBits stream into the fixed 576 × 720 one-bit image with a
 * one-bit palette. Data longer than a bound is refused before unpacking. The unpacked bitmap must
 * be at least the full 51,840 bytes, and anything past that is dropped.
 */
#include "CatalogPreview/QuickDraw/MacPaint.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

namespace QuickDraw {

namespace {
// The 72 bytes a row are the 576 one-bit pixels divided by 8.
constexpr std::int64_t macPaintWidth = 576, macPaintHeight = 720, macPaintRowBytes = 72;
constexpr std::size_t macPaintBytes = macPaintRowBytes * macPaintHeight;
// The most a 51,840-byte bitmap can take in PackBits with one header byte for every literal byte;
// a stream longer than this four times over is not MacPaint data.
constexpr std::size_t macPaintMaxData = 4 * 2 * macPaintBytes;
}  // namespace

Result<CodecImage, PictureError> decodeMacPaint(const CodecInput& input) {
    if (input.data.size() > macPaintMaxData) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::corruptPayload,
                                             "MacPaint data of " + std::to_string(input.data.size()) +
                                                 " bytes, more than " + std::to_string(macPaintMaxData)));
    }
    ByteReader reader(input.data);
    auto bytes = reader.readBytes(reader.remaining());
    if (!bytes) return fail(codecReadFailure(bytes.error()));
    // The size check is off, so a length other than the bitmap's is not a failure here. A short
    // result is caught below, and a long one is cut.
    auto bitmap = decompressPackBit(ByteSlice{bytes.value(), 0}, macPaintBytes, 1, false);
    if (!bitmap) return fail(bitmap.error());
    // The failure reports 51,840 as expected and the unpacked count as actual.
    if (bitmap.value().size() < macPaintBytes) {
        return fail(PackbitError{PackbitError::Kind::mismatchedLength, static_cast<std::int64_t>(macPaintBytes),
                                 static_cast<std::int64_t>(bitmap.value().size())});
    }
    CodecImage image;
    image.pixels = std::move(bitmap.value());
    // Keeps only the bitmap: 52,000 unpacked bytes become 51,840.
    image.pixels.resize(macPaintBytes);
    image.meta = PixMapMetadata{{FixedPoint::whole(macPaintWidth), FixedPoint::whole(macPaintHeight)},
                                macPaintRowBytes, 1, 1, QDColorTable::palette1(), "MacPaint: "};
    return image;
}

}  // namespace QuickDraw
