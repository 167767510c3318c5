// Bitmaps and pixel maps: their pixels to straight RGBA (through a colour table or the embedded
// profile), masked and drawn by the transfer mode.
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRenderSupport.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <cmath>

namespace QuickDraw {

namespace {

// The 16-bit pixel at column x of a row of big-endian pixels.
unsigned pixel16(const std::uint8_t* row, std::int64_t x) {
    // Reads the two bytes at offset 2 × x as one big-endian value: bytes 0x7C 0x00 give 0x7C00.
    return loadUInt16(std::span<const std::uint8_t, 2>(row + x * 2, 2), ByteOrder::big);
}

}  // namespace


namespace {

// One row of pixels (`width` of `bits` each) as straight RGBA: through the colour table's entries
// when indexed, else direct colour.
void rgbaRow(const std::uint8_t* row, std::int64_t width, std::int64_t bits, bool indexed,
             const std::vector<std::uint8_t>& entries, std::uint8_t* out) {
    // `out` moves 4 bytes per pixel, so it must hold width × 4 bytes. `row` must hold width × bits
    // bits, which imageLayout checks before any row is read.
    for (std::int64_t x = 0; x < width; ++x, out += 4) {
        if (indexed) {
            const std::int64_t bit = x * bits;
            // Indexed pixels are packed most significant bits first. For 2-bit pixels at x = 5,
            // bit = 10, so the index is bits 5–4 of row[1] (shift 8 − 2 − 2 = 4, mask 3). For
            // 8-bit pixels at x = 3 it is all of row[3].
            const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            // Entries are RGB triples, 3 bytes per colour. An index past the end of the table
            // gives opaque black rather than reading beyond it.
            if (index * 3 + 2 < entries.size()) {
                out[0] = entries[index * 3], out[1] = entries[index * 3 + 1], out[2] = entries[index * 3 + 2];
            } else {
                out[0] = out[1] = out[2] = 0;
            }
            out[3] = 255;
        } else if (bits == 16) {
            const unsigned v = pixel16(row, x);
            // Widens a 5-bit channel to 8 bits by copying its top three bits into the low ones: 31
            // → 248 | 7 = 255, 16 → 128 | 4 = 132, 0 → 0.
            auto widen = [](unsigned five) { return static_cast<std::uint8_t>(five << 3 | five >> 2); };
            // Bit 15 is skipped, then come 5 bits each of red, green and blue. For example, 0x7C00
            // gives red 31 → 255, with green and blue 0.
            out[0] = widen((v >> 10) & 31), out[1] = widen((v >> 5) & 31), out[2] = widen(v & 31), out[3] = 255;
        } else if (bits == 24) {
            // 24-bit pixels are three bytes in red, green, blue order and are always opaque.
            const std::uint8_t* p = row + x * 3;
            out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = 255;
        } else {
            const std::uint8_t* p = row + x * 4;
            // Pixels of 32 bits are stored alpha first; they are reordered to RGBA. Only 32-bit
            // pixels reach here, because imageLayout admits no other direct depth.
            out[0] = p[1], out[1] = p[2], out[2] = p[3], out[3] = p[0];
        }
    }
}

// Drawn inverted and then differenced, the image's dark pixels invert what lies under them and
// its light ones leave it alone.
void invertColours(std::uint8_t* rgba, std::size_t size) {
    // Only red, green and blue flip; alpha is kept. The i + 3 < size bound stops before any
    // partial trailing pixel.
    for (std::size_t i = 0; i + 3 < size; i += 4)
        for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>(255 - rgba[i + c]);
}

}  // namespace

// Validates a pixmap against the byte count of its rows and gives the sizes and colour entries
// that rgbaRow reads. Both imagePixels and drawPixMap call it before touching any pixel.
Result<QuickdrawCGRenderer::ImageLayout, RenderError> QuickdrawCGRenderer::imageLayout(const PixMapMetadata& metadata,
                                                                                      std::size_t dataSize,
                                                                                      const QDColorTable* clut) {
    auto failure = [&](const char* message) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageFailure, message, metadata.description()));
    };
    ImageLayout layout;
    // Dimensions are rounded to whole pixels before any check.
    layout.width = metadata.dimensions.dh.rounded();
    layout.height = metadata.dimensions.dv.rounded();
    layout.bits = metadata.pixelSize;
    layout.rowBytes = metadata.rowBytes;
    const std::int64_t width = layout.width, height = layout.height, bits = layout.bits, rowBytes = layout.rowBytes;
    // Empty or negative sizes, and any image over maxImagePixels, are refused before any buffer is
    // sized from them.
    if (width < 1 || height < 1 || width * height > maxImagePixels || rowBytes < 1) {
        return failure(clut ? "Could not create palette image." : "Could not create RGB bitmap from data.");
    }
    // The depth must be one of the listed sizes, and a row must hold width × bits bits: 10 pixels
    // at 4 bits need 40 bits, so rowBytes ≥ 5. All rowBytes × height bytes must also lie in the
    // data; that product is taken in unsigned 64-bit.
    if (!(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32) ||
        rowBytes * 8 < width * bits || static_cast<std::uint64_t>(rowBytes) * static_cast<std::uint64_t>(height) > dataSize) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageFailure,
                                "Could not create Provider for data: " + std::to_string(dataSize) + " bytes.",
                                metadata.description()));
    }
    // Only pixels of 8 bits or fewer index a colour table: a table beside 16-, 24- or 32-bit pixels
    // (a pixmap's own, a codec's standard one) is ignored and the pixels are direct colour.
    layout.indexed = clut && bits <= 8;
    // Any failure to convert the table is passed back to the caller.
    if (layout.indexed) layout.entries = QD_TRY(ToColorSpace(*clut));
    else if (bits <= 8) return failure("Could not create palette image.");
    return layout;
}

Result<std::vector<std::uint8_t>, RenderError> QuickdrawCGRenderer::imagePixels(const PixMapMetadata& metadata,
                                                                               std::span<const std::uint8_t> data,
                                                                               const QDColorTable* clut) {
    const ImageLayout layout = QD_TRY(imageLayout(metadata, data.size(), clut));
    const std::int64_t width = layout.width, height = layout.height;
    // width × height is already bounded by maxImagePixels, so this buffer is bounded too.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height) * 4);
    for (std::int64_t y = 0; y < height; ++y) {
        // Source rows lie rowBytes apart, which may be more than the pixels use. Output rows are
        // tightly packed at width × 4 bytes.
        rgbaRow(data.data() + y * layout.rowBytes, width, layout.bits, layout.indexed, layout.entries,
                rgba.data() + y * width * 4);
    }
    if (profile_) {
        // The count passed is in pixels, not bytes. The profile works on straight colour, before
        // any premultiplication.
        profile_->apply(rgba.data(), static_cast<std::size_t>(width * height));
    }
    return rgba;
}

// Takes the pixels by value because inversion and premultiplication change them in place.
RenderResult QuickdrawCGRenderer::drawImage(std::vector<std::uint8_t> rgba, int width, int height,
                                            const QDRect& destination, QuickDrawTransferMode mode,
                                            const PixMapMetadata& metadata,
                                            PlatformGraphics::Interpolation interpolation) {
    BitmapContext& context = *QD_TRY(requireContext());
    // For xorMode, inverting first and then drawing with the difference blend that applyMode sets
    // makes dark image pixels invert the canvas.
    if (mode == QuickDrawTransferMode::xorMode) invertColours(rgba.data(), rgba.size());
    QD_TRY(applyMode(mode));
    // Premultiplies after inversion, since inversion must see straight colour.
    premultiply(rgba);
    const auto box = cgRect(destination);
    SavedState saved(context);
    // Flips y so that y maps to box.y + box.height − y. With box.y = 10 and height 20, y = 0 lands
    // at 30 and y = 20 at 10.
    QD_TRY(concatenate(context, {1, 0, 0, -1, 0, box.y + box.height}, "image"));
    // The rect's y is 0 because the flip already carries the box's vertical offset. The row stride
    // is width × 4.
    if (!context.drawImage(rgba, width, height, static_cast<std::size_t>(width) * 4, {box.x, 0, box.width, box.height},
                           interpolation)) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageFailure, "Could not draw image into " + destination.description(),
                                metadata.description()));
    }
    // painted_ is set only once a draw has succeeded.
    painted_ = true;
    return Unit{};
}

RenderResult QuickdrawCGRenderer::drawPixMap(const PixMapMetadata& metadata, const QDRect& destination,
                                             QuickDrawTransferMode mode, ImageRows rows, const QDColorTable* clut) {
    BitmapContext& context = *QD_TRY(requireContext());
    const ImageLayout layout = QD_TRY(imageLayout(metadata, rows.size(), clut));
    const int width = static_cast<int>(layout.width), height = static_cast<int>(layout.height);
    // Rows held whole where they cannot be unpacked one by one as they are laid out, and pixels
    // that pass through the embedded profile, go the whole image's way.
    std::vector<std::uint8_t> whole;
    // Packed rows are unpacked whole when their stride differs from layout.rowBytes or when fewer
    // rows are held than the height needs. They then go on as plain data.
    if (rows.packed && (rows.packed->rowBytes != static_cast<std::size_t>(layout.rowBytes) ||
                        rows.packed->rows.size() < static_cast<std::size_t>(height))) {
        whole = rows.packed->unpackAll();
        rows = {whole, nullptr};
    }
    if (profile_) {
        // The profile needs the whole image in RGBA, so any rows still packed are unpacked all at
        // once. The image is drawn through drawImage with no interpolation.
        if (rows.packed) whole = rows.packed->unpackAll(), rows = {whole, nullptr};
        auto rgba = QD_TRY(imagePixels(metadata, rows.data, clut));
        return drawImage(std::move(rgba), width, height, destination, mode, metadata, PlatformGraphics::Interpolation::none);
    }

    // From here rows go to the context one at a time, with the same mode and y-flip as drawImage.
    QD_TRY(applyMode(mode));
    const auto box = cgRect(destination);
    SavedState saved(context);
    QD_TRY(concatenate(context, {1, 0, 0, -1, 0, box.y + box.height}, "image"));
    // `packedRow` takes one unpacked row. `scratch` is reused by unpack from one row to the next.
    std::vector<std::uint8_t> packedRow(rows.packed ? rows.packed->rowBytes : 0), scratch;
    // A single RGBA row is reused for every y, so memory stays at one row rather than the whole
    // image.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * 4);
    const bool invert = mode == QuickDrawTransferMode::xorMode;
    // drawImageRows calls this with a row index and a 32-bit row to fill with width pixels.
    const auto writeRow = [&](int y, std::uint32_t* row) {
        const std::uint8_t* source = packedRow.data();
        if (rows.packed) {
            rows.packed->unpack(static_cast<std::size_t>(y), packedRow.data(), scratch);
        } else {
            source = rows.data.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(layout.rowBytes);
        }
        rgbaRow(source, width, layout.bits, layout.indexed, layout.entries, rgba.data());
        // Each row is inverted for xorMode, as drawImage inverts the whole image.
        if (invert) invertColours(rgba.data(), rgba.size());
        const std::uint8_t* pixel = rgba.data();
        for (int x = 0; x < width; ++x, pixel += 4) {
            std::uint32_t red = pixel[0], green = pixel[1], blue = pixel[2];
            const std::uint32_t alpha = pixel[3];
            if (alpha != 255) {
                // Premultiplies with rounding to nearest. Red 200 at alpha 128 gives (25600 + 127)
                // / 255 = 100.
                red = (red * alpha + 127) / 255, green = (green * alpha + 127) / 255, blue = (blue * alpha + 127) / 255;
            }
            // Packs alpha into the top byte, then red, green and blue: opaque red is 0xFFFF0000.
            row[x] = alpha << 24 | red << 16 | green << 8 | blue;
        }
    };
    if (!context.drawImageRows(width, height, {box.x, 0, box.width, box.height}, PlatformGraphics::Interpolation::none,
                               writeRow)) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageFailure, "Could not draw image into " + destination.description(),
                                metadata.description()));
    }
    painted_ = true;
    return Unit{};
}

RenderResult QuickdrawCGRenderer::executePaletteImage(const PixMapMetadata& metadata, const QDRect& destination,
                                                      QuickDrawTransferMode mode, std::span<const std::uint8_t> data,
                                                      const QDColorTable& clut) {
    QD_TRY(requireContext());
    // Plain, unpacked rows go to drawPixMap with the table, so a depth of 8 or fewer reads its
    // colours from that table.
    return drawPixMap(metadata, destination, mode, {data, nullptr}, &clut);
}

RenderResult QuickdrawCGRenderer::executeRGBImage(const PixMapMetadata& metadata, const QDRect& destination,
                                                  QuickDrawTransferMode mode, std::span<const std::uint8_t> data) {
    QD_TRY(requireContext());
    // No table is passed, so only 16-, 24- or 32-bit data passes imageLayout.
    return drawPixMap(metadata, destination, mode, {data, nullptr}, nullptr);
}

// Narrows the clip to the mask's rectangles. The clip stays in force, so callers hold a SavedState
// around it.
RenderResult QuickdrawCGRenderer::clipToMask(const std::optional<QDRegion>& mask) {
    BitmapContext& context = *QD_TRY(requireContext());
    // An absent mask leaves the clip as it is.
    if (!mask) return Unit{};
    if (mask->refusal) return fail(*mask->refusal);
    context.beginPath();
    // A mask with no rectangles clips to its bounding box.
    if (mask->rects.empty()) context.addRect(cgRect(mask->boundingBox));
    for (const QDRect& rect : mask->rects) context.addRect(cgRect(rect));
    context.closePath();
    // The winding rule makes overlapping rectangles a union.
    context.clipToPath(PlatformGraphics::FillRule::winding);
    return Unit{};
}

namespace {

// The pixel map of an image opcode, sized by its bounds.
PixMapMetadata imageMetadata(const QDBitMapInfo& bitmap) {
    PixMapMetadata metadata = bitmap.pixMap();
    // The pixmap's own dimensions are replaced by the opcode's bounds.
    metadata.dimensions = bitmap.bounds.dimensions();
    return metadata;
}

// The bitmap draws into its bounds when it has no destination rect.
QDRect destinationOf(const QDBitMapInfo& bitmap) { return bitmap.dstRect.value_or(bitmap.bounds); }

}  // namespace

RenderResult QuickdrawCGRenderer::executeBitRect(const BitRectOpcode& bitRectOp) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!bitRectOp.bitmapInfo) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::missingDestinationRect, "No bitmap in " + bitRectOp.description()));
    }
    const QDBitMapInfo& bitmap = *bitRectOp.bitmapInfo;
    // A bitmap with its own colour table needs nothing of the pen: a pen colour that has no RGB
    // form (a CMYK colour from a comment) must not keep it from drawing.
    std::shared_ptr<const QDColorTable> table;
    // A pixmap must carry its own table. A plain bitmap takes the pen's table, whose failure is
    // reported.
    if (bitmap.pixMapInfo) {
        table = bitmap.pixMapInfo->clut;
        if (!table) return fail(QuickDrawError::withText(QuickDrawErrorKind::missingColorTableError, {}));
    } else {
        table = QD_TRY(penState.colorTable());
    }
    // These checks come first, so a missing table fails even when bit images are switched off. A
    // switched-off image then succeeds without drawing.
    if (!portBits.contains(QDPortBits::bits)) return Unit{};
    // The saved state ends when this function returns, which undoes the mask's clip.
    SavedState saved(context);
    QD_TRY(clipToMask(bitRectOp.mask));
    return drawPixMap(imageMetadata(bitmap), destinationOf(bitmap), bitmap.mode.transferMode(), bitmap.imageRows(), table.get());
}

RenderResult QuickdrawCGRenderer::executeDirectBitOp(const DirectBitOpcode& directBitOp) {
    QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::bits)) return Unit{};
    const QDBitMapInfo& bitmap = directBitOp.bitmapInfo;
    // No table is passed, so the depth must be 16, 24 or 32.
    return drawPixMap(imageMetadata(bitmap), destinationOf(bitmap), bitmap.mode.transferMode(), bitmap.imageRows(), nullptr);
}

RenderResult QuickdrawCGRenderer::executeDirectBitMaskOp(const DirectBitOpcodeWithMask& directBitMaskOp) {
    BitmapContext& context = *QD_TRY(requireContext());
    // When bit images are switched off, this succeeds without drawing and without touching the
    // clip.
    if (!portBits.contains(QDPortBits::bits)) return Unit{};
    const QDBitMapInfo& bitmap = directBitMaskOp.bitmapInfo;
    SavedState saved(context);
    QD_TRY(clipToMask(directBitMaskOp.mask));
    return drawPixMap(imageMetadata(bitmap), destinationOf(bitmap), bitmap.mode.transferMode(), bitmap.imageRows(), nullptr);
}

}  // namespace QuickDraw
