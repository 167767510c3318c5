// What every legacy image codec shares: its one interface (the image description's size, depth and
// colour table with the image bytes in; a pixel map and its pixel bytes out), the bounds on what a
// codec may allocate, and the pixel helpers.
#pragma once
#include "CatalogPreview/QuickDraw/Bits.hpp"
#include "CatalogPreview/QuickDraw/PictureError.hpp"
#include "CatalogPreview/QuickDraw/PixMapMetadata.hpp"
#include "CatalogPreview/QuickDraw/TypeCode.hpp"
#include "Support/ByteReader.hpp"
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct CodecInput {
    QDDelta dimensions;
    std::int64_t depth = 0;
    std::shared_ptr<const QDColorTable> clut;
    std::span<const std::uint8_t> data;
    MacTypeCode codecType;  // the description's codec
};

// Decoded pixels: rows top to bottom, meta.rowBytes bytes a row, at least rowBytes × height bytes.
struct CodecImage {
    PixMapMetadata meta;
    std::vector<std::uint8_t> pixels;
};

using CodecDecode = Result<CodecImage, PictureError> (*)(const CodecInput&);

// No codec image holds more pixels than this, whatever its description says.
constexpr std::uint64_t maxCodecPixels = 1ull << 26;

// Refuses a pixel buffer of `bytes` (for `pixels` pixels) that passes the global caps, or that the
// data could not fill: `perDataByte` is the most output bytes one input byte can produce.
Result<Unit, QuickDrawError> checkCodecBuffer(std::string_view codec, std::uint64_t pixels, std::uint64_t bytes,
                                              std::size_t dataSize, std::uint64_t perDataByte);
// A failed read of codec data as the picture reader's failure.
QuickDrawError codecReadFailure(const ByteReadError& error);

// The whole-pixel part of a 16.16 size.
inline std::int64_t wholePixels(FixedPoint value) { return value.rounded(); }

