// Images inside pictures: bitmaps (1 bit per pixel), indexed pixmaps with a colour table, and
// direct pixmaps of 16 or 32 bits per pixel, most of them PackBits-packed row by row. The readers
// here parse their headers and rows; every decoded row block is charged to the picture's budget
// and is exactly rowBytes × rows bytes long.
#pragma once
#include "CatalogPreview/QuickDraw/PictureError.hpp"
#include "CatalogPreview/QuickDraw/PixMapMetadata.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawColor.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawResolution.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawTypes.hpp"
#include "CatalogPreview/QuickDraw/TypeCode.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace QuickDraw {

enum class QDPackType : std::uint16_t {
    defaultPack = 0,
    noPack = 1,
    removePadByte = 2,
    pixelRunLength = 3,
    componentRunLength = 4,
};

// Rows of more than this many bytes carry a 16-bit packed length, shorter rows one byte.
constexpr std::int64_t maxRowBytesWithByteCount = 250;
// Other writers give rows of more than this many bytes a 16-bit length already; a row of up to
// maxRowBytesWithByteCount is read their way where QuickDraw's way does not measure out.
constexpr std::int64_t maxRowBytesWithByteCountElsewhere = 200;

// The pixmap header as stored (36 bytes in the picture).
struct QDPixMapInfo {
    std::uint16_t version = 0;
    QDPackType packType = QDPackType::defaultPack;
    std::uint32_t packSize = 0;
    std::optional<QDResolution> resolution;
    std::uint16_t pixelType = 0;
    std::uint16_t pixelSize = 0;  // bits per pixel
    std::uint16_t cmpCount = 0;   // components per pixel
    std::uint16_t cmpSize = 0;    // bits per component
    std::int64_t planeByte = 0;
    std::int32_t clutId = 0;
    MacTypeCode clutSeed;
    std::shared_ptr<const QDColorTable> clut;

    std::string description() const;
};

// Rows left packed in the picture's bytes when read (after every check that unpacking them makes),
// unpacked one at a time when drawn: a large picture never holds all its pixels unpacked beside
// the canvas it is drawn on, and a thumbnail unpacks only the rows it samples.
struct PackedRows {
    std::shared_ptr<const void> keeper;               // the picture bytes the rows point into
    std::vector<std::span<const std::uint8_t>> rows;  // each row's PackBits bytes
    std::size_t unitBytes = 1;                        // the PackBits unit: 1, or 2 for 16-bit pixels
    std::size_t components = 0;                       // above 0: the row holds this many planes to interleave
    std::size_t packedRowBytes = 0;                   // one row unpacked (the planes together)
    std::size_t rowBytes = 0;                         // one row as held whole (interleaved)

    std::size_t size() const { return rows.size() * rowBytes; }
    // Row `row` as held whole, into `out` (rowBytes long); `scratch` is reused between calls.
    void unpack(std::size_t row, std::uint8_t* out, std::vector<std::uint8_t>& scratch) const;
    // Every row, as the picture would hold them whole.
    std::vector<std::uint8_t> unpackAll() const;
};

// An image's rows: whole in `data`, or still packed.
struct ImageRows {
    std::span<const std::uint8_t> data;
    const PackedRows* packed = nullptr;
    std::size_t size() const { return packed ? packed->size() : data.size(); }
};

struct QDBitMapInfo {
    bool isPacked = false;
    std::int64_t rowBytes = 0;  // the stored word without its top bit; replaced after unpacking direct rows
    QDRect bounds;
    std::optional<QDRect> srcRect;
    std::optional<QDRect> dstRect;
    QuickDrawMode mode;
    std::vector<std::uint8_t> data;  // the unpacked rows, top row first (empty while packedRows holds them)
    std::shared_ptr<const PackedRows> packedRows;  // the rows of a pixmap opcode, unpacked as drawn
    std::optional<QDPixMapInfo> pixMapInfo;  // absent for a plain bitmap

    // The rows of the image: its height in whole pixels.
    std::int64_t rowCount() const { return bounds.height().rounded(); }
    // Its size, rowBytes, component and pixel sizes (1 for a plain bitmap) and colour table.
    PixMapMetadata pixMap() const;
    ImageRows imageRows() const { return {data, packedRows.get()}; }
    // The rows unpacked, top row first, wherever they are held.
    std::vector<std::uint8_t> unpackedData() const { return packedRows ? packedRows->unpackAll() : data; }
    std::string description() const;
};

Result<QDPixMapInfo, QuickDrawError> readPixMapInfo(QuickDrawDataReader& reader);
// The row-bytes word, the bounds and, when the word's top bit is set, the pixmap header and its
// colour table.
Result<QDBitMapInfo, QuickDrawError> readQDBitMapInfoStart(QuickDrawDataReader& reader, bool isPacked);
// The header, source and destination rectangles, mode and rows of a bitmap or indexed pixmap.
Result<QDBitMapInfo, PictureError> readQDBitMapInfo(QuickDrawDataReader& reader, bool isPacked);
// The header of a direct pixmap (after its base address), with its rectangles and mode.
Result<QDBitMapInfo, QuickDrawError> readQDPixMapInfoStart(QuickDrawDataReader& reader);
// The rows of a bitmap or indexed pixmap: packed rows when isPacked and rowBytes is 8 or more.
Result<std::vector<std::uint8_t>, PictureError> readQDBitMapInfoData(QuickDrawDataReader& reader,
                                                                     const QDBitMapInfo& bitmapInfo);
// The same into bitmapInfo, packed rows left packed (checked as readQDBitMapInfoData checks them).
Result<Unit, PictureError> readQDBitMapInfoRows(QuickDrawDataReader& reader, QDBitMapInfo& bitmapInfo);
// The rows of a direct pixmap by its pack type, into bitmapInfo.data; rowBytes and the pixel size
// change where the rows are widened or narrowed.
Result<Unit, PictureError> readDirectPixMapData(QuickDrawDataReader& reader, QDBitMapInfo& bitmapInfo);
Result<std::vector<std::uint8_t>, PictureError> loadPixMapRemovePad(QuickDrawDataReader& reader,
                                                                    QDBitMapInfo& bitmapInfo);
Result<std::vector<std::uint8_t>, PictureError> loadPixMapComponentRunLength(QuickDrawDataReader& reader,
                                                                             QDBitMapInfo& bitmapInfo);
Result<Unit, QuickDrawError> requireRows(std::int64_t rows);

}  // namespace QuickDraw
