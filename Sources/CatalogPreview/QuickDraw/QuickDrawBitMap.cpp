/*
 * Reads the headers and rows of the bitmaps and pixmaps inside a picture. readQDBitMapInfoStart or
 * readQDPixMapInfoStart parses the header first, and readQDBitMapInfoRows or readDirectPixMapData
 * then reads the rows. The rows' unpacked size is charged to the reader through reserveRows before
 * any row is read. Packed rows are walked once by measurePackBit, must come out at the expected
 * width, and are kept as spans into the picture's bytes, which the keeper holds alive.
 * PackedRows::unpack later turns one row into its held form, interleaving planes and making alpha
 * opaque where the row holds planes.
 */
#include "CatalogPreview/QuickDraw/QuickDrawBitMap.hpp"

#include "CatalogPreview/QuickDraw/Bits.hpp"
#include "CatalogPreview/QuickDraw/PackBit.hpp"

#include <algorithm>

namespace QuickDraw {

namespace {

// Whether the bytes at the reader's position hold a packed row of `unpackedSize` bytes behind a
// length of `lengthBytes` (1 or 2), without reading them.
bool packedRowFits(const QuickDrawDataReader& reader, std::size_t lengthBytes, std::size_t unpackedSize, std::size_t byteNum) {
    const auto data = reader.data();
    const std::size_t at = reader.currentIndex();
    // This function only peeks and leaves the reader where it was, so readPackedLength can try
    // both length sizes at the same position.
    if (at + lengthBytes > data.size()) return false;
    // A word length is big-endian: bytes 0x01 0x2C give 300.
    const std::size_t length = lengthBytes == 1 ? data[at] : (std::size_t{data[at]} << 8 | data[at + 1]);
    const std::size_t start = at + lengthBytes;
    // A length that runs past the picture's bytes cannot belong to this row.
    if (length > data.size() - start) return false;
    auto unpacked = measurePackBit(ByteSlice{data.subspan(start, length), start}, byteNum);
    // The row fits only when its runs measure exactly the unpacked size; a PackBits error counts
    // as not fitting.
    return unpacked && *unpacked == unpackedSize;
}

// Reads one packed row's length. QuickDraw writes a word for rows of more than 250 bytes and a
// byte for shorter ones; other writers write a word for every row of more than 200 bytes. A row of
// 201 to 250 bytes is read as QuickDraw writes it where that measures out, else as those writers
// do where theirs does.
Result<std::int64_t, QuickDrawError> readPackedLength(QuickDrawDataReader& reader, std::int64_t rowBytes,
                                                      std::size_t unpackedSize, std::size_t byteNum) {
    // The choice goes by the stored rowBytes, even where unpackedSize is a narrower planar row.
    if (rowBytes > maxRowBytesWithByteCount) return std::int64_t{QD_TRY(reader.readUInt16())};
    // Example: at rowBytes 240 the word is read only when the byte length does not measure out and
    // the word length does. When neither measures out the byte is read, and the row's failure is
    // reported as read QuickDraw's way.
    if (rowBytes > maxRowBytesWithByteCountElsewhere && !packedRowFits(reader, 1, unpackedSize, byteNum) &&
        packedRowFits(reader, 2, unpackedSize, byteNum))
        return std::int64_t{QD_TRY(reader.readUInt16())};
    return std::int64_t{QD_TRY(reader.readUInt8())};
}

// Reserves the decoded rows before any is read: a few bytes of file must not allocate gigabytes.
Result<Unit, QuickDrawError> reserveRows(QuickDrawDataReader& reader, std::int64_t rows, std::int64_t rowBytes) {
    // An empty or negative size charges nothing; the product is taken in size_t only after that
    // check.
    if (rows <= 0 || rowBytes <= 0) return Unit{};
    return reader.reserveDecoded(static_cast<std::size_t>(rows) * static_cast<std::size_t>(rowBytes), "Pixel data");
}

// Rows of `unpackedSize` bytes each, every one PackBits-packed behind its length, checked and left
// packed in the reader's bytes.
Result<PackedRows, PictureError> readPackedRows(QuickDrawDataReader& reader, std::int64_t rows, std::int64_t rowBytes,
                                                std::size_t unpackedSize, std::size_t byteNum) {
    PackedRows packed;
    // The keeper keeps the picture's bytes alive for as long as the row spans point into them.
    packed.keeper = reader.keeper();
    packed.unitBytes = byteNum;
    packed.packedRowBytes = unpackedSize;
    // Both sizes start as the unpacked row; readComponentRows later sets components and narrows
    // rowBytes for interleaving.
    packed.rowBytes = unpackedSize;
    // A negative count reserves nothing, and the loop below then reads no rows.
    packed.rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)));
    for (std::int64_t row = 0; row < rows; ++row) {
        auto length = QD_TRY(readPackedLength(reader, rowBytes, unpackedSize, byteNum));
        auto slice = QD_TRY(reader.readSlice(length));
        // Every row is walked in full now, so unpackPackBit at draw time meets only rows already
        // accepted.
        auto unpacked = QD_TRY(measurePackBit(slice, byteNum));
        // A row that decodes to the wrong length is reported as mismatchedLength, with the
        // expected size first and the measured size second.
        if (unpacked != unpackedSize) {
            return fail(PackbitError{PackbitError::Kind::mismatchedLength, static_cast<std::int64_t>(unpackedSize),
                                     static_cast<std::int64_t>(unpacked)});
        }
        // Only the span is stored; its bytes stay in the picture.
        packed.rows.push_back(slice.bytes);
    }
    return packed;
}

}  // namespace

void PackedRows::unpack(std::size_t row, std::uint8_t* out, std::vector<std::uint8_t>& scratch) const {
    // Without planes the row unpacks straight into out, since rowBytes then equals packedRowBytes.
    if (components == 0) {
        unpackPackBit(rows[row], unitBytes, out);
        return;
    }
    // Planes pass through scratch, which is sized to one unpacked row and reused by the caller
    // from row to row.
    scratch.resize(packedRowBytes);
    unpackPackBit(rows[row], unitBytes, scratch.data());
    // Example: three planes in a 6-byte row, R0 R1 G0 G1 B0 B1, come out as R0 G0 B0 R1 G1 B1. Any
    // remainder of packedRowBytes not divisible by components is dropped.
    const std::size_t planeLength = packedRowBytes / components;
    for (std::size_t plane = 0; plane < components; ++plane) {
        const std::uint8_t* source = scratch.data() + plane * planeLength;
        for (std::size_t i = 0; i < planeLength; ++i) out[i * components + plane] = source[i];
    }
    // The alpha plane of stored pixels says nothing: they are opaque.
    if (components == 4)
        for (std::size_t at = 0; at < rowBytes; at += 4) out[at] = 255;
}

std::vector<std::uint8_t> PackedRows::unpackAll() const {
    // One buffer of rows × rowBytes is allocated, and each row is written at its own offset, all
    // rows sharing one scratch buffer.
    std::vector<std::uint8_t> data(size());
    std::vector<std::uint8_t> scratch;
    for (std::size_t row = 0; row < rows.size(); ++row) unpack(row, data.data() + row * rowBytes, scratch);
    return data;
}

std::string QDPixMapInfo::description() const {
    std::string text = "PixMap version: " + std::to_string(version) + " packType: " +
                       std::to_string(static_cast<unsigned>(packType)) + " packSize: " + std::to_string(packSize);
    if (resolution) text += " resolution: " + resolution->description();
    text += " pixelType: " + std::to_string(pixelType) + " pixelSize: " + std::to_string(pixelSize) +
            " cmpCount: " + std::to_string(cmpCount) + " cmpSize: " + std::to_string(cmpSize) +
            " planeByte: " + std::to_string(planeByte) + " clutId: " + std::to_string(clutId) +
            " clutSeed: " + clutSeed.description();
    if (clut) text += " clut: " + clut->description();
    return text;
}

PixMapMetadata QDBitMapInfo::pixMap() const {
    PixMapMetadata metadata;
    metadata.dimensions = bounds.dimensions();
    metadata.rowBytes = rowBytes;
    // A plain bitmap has no pixmap header and counts as 1 bit per component and per pixel, with no
    // colour table.
    metadata.cmpSize = pixMapInfo ? pixMapInfo->cmpSize : 1;
    metadata.pixelSize = pixMapInfo ? pixMapInfo->pixelSize : 1;
    metadata.clut = pixMapInfo ? pixMapInfo->clut : nullptr;
    metadata.label = "BitMap ";
    return metadata;
}

std::string QDBitMapInfo::description() const {
    std::string text = std::string(isPacked ? "packed" : "unpacked") + " bitmap " + bounds.description();
    if (srcRect) text += " src: " + srcRect->description();
    if (dstRect) text += " dst: " + dstRect->description();
    text += " mode: " + mode.description();
    if (pixMapInfo) text += " " + pixMapInfo->description();
    // The byte count is that of the image unpacked, even while its rows are still packed.
    return text + " data: " + std::to_string(imageRows().size()) + " bytes";
}

Result<QDPixMapInfo, QuickDrawError> readPixMapInfo(QuickDrawDataReader& reader) {
    QDPixMapInfo info;
    info.version = QD_TRY(reader.readUInt16());
    auto packType = QD_TRY(reader.readUInt16());
    // Pack types above 4 are refused here, so the cast below yields only named values.
    if (packType > 4) return fail(QuickDrawError::withNumber(QuickDrawErrorKind::invalidPackType, packType));
    info.packType = static_cast<QDPackType>(packType);
    info.packSize = QD_TRY(reader.readUInt32());
    auto hRes = QD_TRY(reader.readFixed());
    auto vRes = QD_TRY(reader.readFixed());
    // Every header read here has a resolution; it is optional only in the type.
    info.resolution = QDResolution{hRes, vRes};
    info.pixelType = QD_TRY(reader.readUInt16());
    info.pixelSize = QD_TRY(reader.readUInt16());
    info.cmpCount = QD_TRY(reader.readUInt16());
    info.cmpSize = QD_TRY(reader.readUInt16());
    info.planeByte = QD_TRY(reader.readUInt32());
    info.clutId = QD_TRY(reader.readInt32());
    info.clutSeed = QD_TRY(reader.readType());
    // The table chosen by clutId holds only until readQDBitMapInfoStart replaces it with the table
    // stored after the header.
    info.clut = QDColorTable::forClutId(info.clutId);
    return info;
}

Result<QDBitMapInfo, QuickDrawError> readQDBitMapInfoStart(QuickDrawDataReader& reader, bool isPacked) {
    QDBitMapInfo info;
    info.isPacked = isPacked;
    auto rowBytesWord = QD_TRY(reader.readUInt16());
    // The top bit marks a pixmap, so rowBytes is at most 32767.
    info.rowBytes = rowBytesWord & 0x7FFF;
    info.bounds = QD_TRY(QDRect::read(reader));
    if (rowBytesWord & 0x8000) {
        auto pixMapInfo = QD_TRY(readPixMapInfo(reader));
        // An indexed pixmap's colour table follows its header directly and replaces the one chosen
        // by clutId.
        pixMapInfo.clut = QD_TRY(readClut(reader));
        info.pixMapInfo = std::move(pixMapInfo);
    }
    return info;
}

Result<QDBitMapInfo, PictureError> readQDBitMapInfo(QuickDrawDataReader& reader, bool isPacked) {
    auto info = QD_TRY(readQDBitMapInfoStart(reader, isPacked));
    info.srcRect = QD_TRY(QDRect::read(reader));
    info.dstRect = QD_TRY(QDRect::read(reader));
    info.mode = QuickDrawMode{QD_TRY(reader.readUInt16())};
    QD_TRY(readQDBitMapInfoRows(reader, info));
    return info;
}

Result<QDBitMapInfo, QuickDrawError> readQDPixMapInfoStart(QuickDrawDataReader& reader) {
    QD_TRY(reader.readUInt32());  // the base address, meaningless in a file
    QDBitMapInfo info;
    // A direct pixmap reads the pixmap header whatever the top bit says, and no colour table is
    // read after it, so the table chosen by clutId stays.
    auto rowBytesWord = QD_TRY(reader.readUInt16());
    info.rowBytes = rowBytesWord & 0x7FFF;
    info.bounds = QD_TRY(QDRect::read(reader));
    info.pixMapInfo = QD_TRY(readPixMapInfo(reader));
    info.srcRect = QD_TRY(QDRect::read(reader));
    info.dstRect = QD_TRY(QDRect::read(reader));
    info.mode = QuickDrawMode{QD_TRY(reader.readUInt16())};
    return info;
}

Result<Unit, QuickDrawError> requireRows(std::int64_t rows) {
    // A negative height in the bounds is refused here, before any size is computed from it.
    if (rows < 0) return fail(QuickDrawError::ioError("Negative row count " + std::to_string(rows)));
    return Unit{};
}

Result<Unit, PictureError> readQDBitMapInfoRows(QuickDrawDataReader& reader, QDBitMapInfo& bitmapInfo) {
    std::int64_t rows = bitmapInfo.rowCount();
    QD_TRY(requireRows(rows));
    QD_TRY(reserveRows(reader, rows, bitmapInfo.rowBytes));
    // Rows under 8 bytes are stored unpacked, even in a packed opcode.
    if (bitmapInfo.isPacked && bitmapInfo.rowBytes >= 8) {
        // Only one of data and packedRows holds the rows, which imageRows and unpackedData rely
        // on.
        bitmapInfo.data.clear();
        bitmapInfo.packedRows = std::make_shared<const PackedRows>(QD_TRY(
            readPackedRows(reader, rows, bitmapInfo.rowBytes, static_cast<std::size_t>(bitmapInfo.rowBytes), 1)));
        return Unit{};
    }
    bitmapInfo.packedRows.reset();
    // Example: 10 rows of 6 bytes read 60 raw bytes.
    bitmapInfo.data = QD_TRY(reader.readData(rows * bitmapInfo.rowBytes));
    return Unit{};
}

Result<std::vector<std::uint8_t>, PictureError> readQDBitMapInfoData(QuickDrawDataReader& reader,
                                                                     const QDBitMapInfo& bitmapInfo) {
    // The rows are read into a copy, leaving the caller's info unchanged.
    QDBitMapInfo rows = bitmapInfo;
    QD_TRY(readQDBitMapInfoRows(reader, rows));
    return rows.unpackedData();
}

Result<std::vector<std::uint8_t>, PictureError> loadPixMapRemovePad(QuickDrawDataReader& reader,
                                                                    QDBitMapInfo& bitmapInfo) {
    // Each 4-byte pixel is stored without its pad byte: rowBytes 400, which is 100 pixels, becomes
    // 300, and the pixel size becomes 24.
    bitmapInfo.rowBytes = bitmapInfo.rowBytes * 3 / 4;
    if (bitmapInfo.pixMapInfo) bitmapInfo.pixMapInfo->pixelSize = 24;
    std::int64_t rows = bitmapInfo.rowCount();
    QD_TRY(reserveRows(reader, rows, bitmapInfo.rowBytes));
    return QD_TRY(reader.readData(rows * bitmapInfo.rowBytes));
}

namespace {

// Rows of 3 or 4 planes each, checked and left packed; rowBytes and the pixel size become those of
// the interleaved rows.
Result<PackedRows, PictureError> readComponentRows(QuickDrawDataReader& reader, QDBitMapInfo& bitmapInfo) {
    // Without a pixmap header the count is 1, which is refused.
    std::int64_t components = bitmapInfo.pixMapInfo ? bitmapInfo.pixMapInfo->cmpCount : 1;
    if (components != 3 && components != 4) {
        return fail(QuickDrawError::withNumber(QuickDrawErrorKind::wrongComponentNumber, components));
    }
    std::int64_t rows = bitmapInfo.rowCount();
    QD_TRY(requireRows(rows));
    // Example: rowBytes 400 holds 100 pixels; three planes give 300 unpacked bytes per row, and
    // four give 400.
    std::int64_t planarRowBytes = components * bitmapInfo.rowBytes / 4;
    QD_TRY(reserveRows(reader, rows, planarRowBytes));
    // The stored rowBytes still decides whether each length is a byte or a word; the planar width
    // is what each row must measure to.
    PackedRows packed = QD_TRY(readPackedRows(reader, rows, bitmapInfo.rowBytes,
                                              static_cast<std::size_t>(std::max<std::int64_t>(planarRowBytes, 0)), 1));
    packed.components = static_cast<std::size_t>(components);
    // Rounded down to whole pixels, so that unpack writes exactly rowBytes per row.
    packed.rowBytes = packed.packedRowBytes / packed.components * packed.components;
    bitmapInfo.rowBytes = planarRowBytes;
    // pixMapInfo is present here: without it the component count was 1 and was refused above.
    bitmapInfo.pixMapInfo->pixelSize = static_cast<std::uint16_t>(components * 8);
    return packed;
}

}  // namespace

Result<std::vector<std::uint8_t>, PictureError> loadPixMapComponentRunLength(QuickDrawDataReader& reader,
                                                                             QDBitMapInfo& bitmapInfo) {
    // Every row is unpacked at once here, whereas readDirectPixMapData leaves the rows packed.
    return QD_TRY(readComponentRows(reader, bitmapInfo)).unpackAll();
}

Result<Unit, PictureError> readDirectPixMapData(QuickDrawDataReader& reader, QDBitMapInfo& bitmapInfo) {
    std::int64_t rows = bitmapInfo.rowCount();
    int pixelSize = bitmapInfo.pixMapInfo ? bitmapInfo.pixMapInfo->pixelSize : 1;
    QDPackType packType = bitmapInfo.pixMapInfo ? bitmapInfo.pixMapInfo->packType : QDPackType::defaultPack;
    // An unset pack type follows the pixel size: 16 bits packs whole pixels in two-byte units, 32
    // bits packs planes, and any other size is read unpacked.
    if (packType == QDPackType::defaultPack) {
        packType = pixelSize == 16   ? QDPackType::pixelRunLength
                   : pixelSize == 32 ? QDPackType::componentRunLength
                                     : QDPackType::noPack;
    }
    // Rows under 8 bytes are never packed, whatever the type says.
    if (bitmapInfo.rowBytes < 8 || packType == QDPackType::noPack) {
        if (rows > 0) QD_TRY(reserveRows(reader, rows, bitmapInfo.rowBytes));
        auto data = QD_TRY(reader.readData(bitmapInfo.rowBytes * rows));
        // 32-bit pixels pass through makeAlphaOpaque, just as planar rows get their alpha set to
        // 255 when unpacked.
        bitmapInfo.data = pixelSize == 32 ? makeAlphaOpaque(std::move(data)) : std::move(data);
        return Unit{};
    }
    switch (packType) {
    case QDPackType::removePadByte: bitmapInfo.data = QD_TRY(loadPixMapRemovePad(reader, bitmapInfo)); break;
    case QDPackType::pixelRunLength:
        QD_TRY(requireRows(rows));
        QD_TRY(reserveRows(reader, rows, bitmapInfo.rowBytes));
        bitmapInfo.packedRows = std::make_shared<const PackedRows>(QD_TRY(readPackedRows(
            reader, rows, bitmapInfo.rowBytes, static_cast<std::size_t>(bitmapInfo.rowBytes), 2)));
        break;
    case QDPackType::componentRunLength:
        // readComponentRows also narrows rowBytes and sets the pixel size to components × 8.
        bitmapInfo.packedRows = std::make_shared<const PackedRows>(QD_TRY(readComponentRows(reader, bitmapInfo)));
        break;
    case QDPackType::defaultPack:
    case QDPackType::noPack: break;  // settled above
    }
    return Unit{};
}

}  // namespace QuickDraw
