/*
 * Wraps a byte span, either kept alive by a shared keeper or copied into one, with a cursor that
 * typed reads check and advance. Fixed-width numbers go through readNumber and byte runs through
 * readSlice; both hand the bytes after the cursor to a ByteReader and turn short, negative or
 * out-of-range reads into QuickDrawError values. Sub-readers copy a block but share the
 * decoded-byte budget and the clock with their parent, so every reader of one picture spends from
 * the same limits. After skip the cursor may sit past the end, and later reads then fail.
 */
#include "CatalogPreview/QuickDraw/QuickDrawReader.hpp"

#include "Support/MacRoman.hpp"
#include "Platform/Files/BoundedFile.hpp"
#include "Support/ByteReader.hpp"

namespace QuickDraw {

namespace {

// Message for a read of count bytes at index, e.g. count 4 at index 10 of 12 bytes gives
// "ReadSlice 4:14 beyond 12".
std::string readSliceBeyond(std::int64_t count, std::size_t index, std::size_t size) {
    return "ReadSlice " + std::to_string(count) + ":" + std::to_string(static_cast<std::int64_t>(index) + count) +
           " beyond " + std::to_string(size);
}

}  // namespace

Result<QuickDrawDataReader, QuickDrawError> QuickDrawDataReader::make(std::vector<std::uint8_t> data,
                                                                      std::int64_t position,
                                                                      std::optional<std::string> filename) {
    // The bytes move into a shared vector, so the span taken next points into heap memory that
    // stays put when held is moved into the reader as its keeper.
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    std::span<const std::uint8_t> bytes(*held);
    return make(std::move(held), bytes, position, std::move(filename));
}

Result<QuickDrawDataReader, QuickDrawError> QuickDrawDataReader::make(std::shared_ptr<const void> keeper,
                                                                      std::span<const std::uint8_t> data,
                                                                      std::int64_t position,
                                                                      std::optional<std::string> filename) {
    // The sign is checked before converting to size_t; a position equal to the size, e.g. 12 of
    // 12, passes and leaves every read to fail.
    if (position < 0) {
        return fail(QuickDrawError::ioError("Initial positon " + std::to_string(position) + "  is negative"));
    }
    if (static_cast<std::uint64_t>(position) > data.size()) {
        return fail(QuickDrawError::ioError("Initial position " + std::to_string(position) + " beyond " +
                                            std::to_string(data.size())));
    }
    QuickDrawDataReader reader;
    reader.keeper_ = std::move(keeper);
    reader.data_ = data;
    reader.index_ = static_cast<std::size_t>(position);
    reader.filename_ = std::move(filename);
    // Each made reader starts its own decoded-byte budget and a default clock; only subReader
    // shares them.
    reader.decodedBytes_ = std::make_shared<std::size_t>(0);
    reader.clock_ = std::make_shared<PictureClock>();
    return reader;
}

Result<QuickDrawDataReader, QuickDrawError> QuickDrawDataReader::open(const std::string& path, std::int64_t position) {
    // A file over maxPictureFileBytes is refused, and any file error keeps its text as an I/O
    // error.
    auto bytes = Files::readWholeFile(path, maxPictureFileBytes);
    if (!bytes) return fail(QuickDrawError::ioError(bytes.error().description()));
    return make(std::move(bytes).value(), position, path);
}

void QuickDrawDataReader::skip(std::int64_t count) {
    // A negative count jumps to the end, so remaining() becomes zero rather than the cursor moving
    // back.
    if (count < 0) {
        index_ = data_.size();
        return;
    }
    // Saturates far past the end rather than wrapping; the next read fails either way.
    std::uint64_t target = static_cast<std::uint64_t>(index_) + static_cast<std::uint64_t>(count);
    // The cap keeps index_ within int64, so remaining() stays a negative count; e.g. index 10 plus
    // 2^63 gives 2^62.
    index_ = static_cast<std::size_t>(std::min<std::uint64_t>(target, std::uint64_t{1} << 62));
}

Result<std::uint8_t, QuickDrawError> QuickDrawDataReader::peekUInt8() const {
    // The cursor is untouched here; readUInt8 advances it only after this succeeds.
    if (index_ >= data_.size()) {
        return fail(QuickDrawError::ioError("Peek at " + std::to_string(index_) + " beyond " +
                                            std::to_string(data_.size())));
    }
    return data_[index_];
}

Result<std::uint8_t, QuickDrawError> QuickDrawDataReader::readUInt8() {
    auto byte = QD_TRY(peekUInt8());
    ++index_;
    return byte;
}

Result<std::int8_t, QuickDrawError> QuickDrawDataReader::readInt8() {
    // The bits are reinterpreted, e.g. 0xFF reads as -1.
    return static_cast<std::int8_t>(QD_TRY(readUInt8()));
}

Result<bool, QuickDrawError> QuickDrawDataReader::readBool() {
    return QD_TRY(readUInt8()) != 0;
}

template <class T, class Read>
Result<T, QuickDrawError> QuickDrawDataReader::readNumber(std::size_t width, Read read) {
    // After a skip the cursor may be past the end, where subspan is undefined, so this fails
    // first; exactly at the end the subspan is empty and the ByteReader read fails instead.
    if (index_ > data_.size()) {
        return fail(QuickDrawError::ioError(readSliceBeyond(static_cast<std::int64_t>(width), index_, data_.size())));
    }
    ByteReader reader(data_.subspan(index_));
    // The ByteReader starts at the cursor, and index_ then moves by width, so width must match the
    // bytes the callback reads.
    auto value = read(reader);
    if (!value) {
        return fail(QuickDrawError::ioError(readSliceBeyond(static_cast<std::int64_t>(width), index_, data_.size())));
    }
    index_ += width;
    return static_cast<T>(*value);
}

Result<std::uint16_t, QuickDrawError> QuickDrawDataReader::readUInt16() {
    return readNumber<std::uint16_t>(2, [](ByteReader& r) { return r.readUInt16(); });
}

Result<std::int16_t, QuickDrawError> QuickDrawDataReader::readInt16() {
    return static_cast<std::int16_t>(QD_TRY(readUInt16()));
}

Result<std::uint16_t, QuickDrawError> QuickDrawDataReader::readUInt16LE() {
    return readNumber<std::uint16_t>(2, [](ByteReader& r) {
        // Only this temporary ByteReader is set to little-endian; the QuickDraw reader itself
        // keeps no byte order.
        r.setOrder(ByteOrder::little);
        return r.readUInt16();
    });
}

Result<std::uint32_t, QuickDrawError> QuickDrawDataReader::readUInt32() {
    return readNumber<std::uint32_t>(4, [](ByteReader& r) { return r.readUInt32(); });
}

Result<std::int32_t, QuickDrawError> QuickDrawDataReader::readInt32() {
    return static_cast<std::int32_t>(QD_TRY(readUInt32()));
}

Result<std::uint32_t, QuickDrawError> QuickDrawDataReader::readUInt32LE() {
    return readNumber<std::uint32_t>(4, [](ByteReader& r) {
        r.setOrder(ByteOrder::little);
        return r.readUInt32();
    });
}

Result<std::uint64_t, QuickDrawError> QuickDrawDataReader::readUInt64() {
    return readNumber<std::uint64_t>(8, [](ByteReader& r) { return r.readUInt64(); });
}

Result<FixedPoint, QuickDrawError> QuickDrawDataReader::readFixed() {
    // The 32 bits are taken as raw 16.16, e.g. 0x00018000 is 1.5.
    return FixedPoint::raw(QD_TRY(readInt32()));
}

Result<MacTypeCode, QuickDrawError> QuickDrawDataReader::readType() {
    return MacTypeCode{QD_TRY(readUInt32())};
}

Result<ByteSlice, QuickDrawError> QuickDrawDataReader::readSlice(std::int64_t count) {
    if (count < 0) {
        return fail(QuickDrawError::ioError("ReadSlice " + std::to_string(count) + " at " + std::to_string(index_)));
    }
    // index_ ≤ size is tested first so the subtraction cannot wrap; e.g. 3 bytes at index 10 of 12
    // fails.
    if (index_ > data_.size() || static_cast<std::uint64_t>(count) > data_.size() - index_) {
        return fail(QuickDrawError::ioError(readSliceBeyond(count, index_, data_.size())));
    }
    ByteReader reader(data_.subspan(index_));
    auto bytes = reader.readBytes(static_cast<std::size_t>(count));
    if (!bytes) return fail(QuickDrawError::ioError(readSliceBeyond(count, index_, data_.size())));
    // The slice records its start before the cursor moves, giving callers the offset of its first
    // byte in the data.
    ByteSlice slice{*bytes, index_};
    index_ += static_cast<std::size_t>(count);
    return slice;
}

Result<std::vector<std::uint8_t>, QuickDrawError> QuickDrawDataReader::readUInt8(std::int64_t count) {
    auto slice = QD_TRY(readSlice(count));
    return std::vector<std::uint8_t>(slice.bytes.begin(), slice.bytes.end());
}

Result<std::vector<std::uint16_t>, QuickDrawError> QuickDrawDataReader::readUInt16(std::int64_t count) {
    // An odd count is rounded down, e.g. 7 reads 6 bytes as 3 words and leaves the seventh; a
    // negative count passes through so readSlice reports it.
    auto slice = QD_TRY(readSlice(count < 0 ? count : count / 2 * 2));
    std::vector<std::uint16_t> words(slice.bytes.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = loadUInt16(slice.bytes.subspan(2 * i).first<2>(), ByteOrder::big);
    }
    return words;
}

Result<std::vector<std::uint8_t>, QuickDrawError> QuickDrawDataReader::readData(std::int64_t count) {
    if (count < 0) return fail(QuickDrawError::ioError("Negative amount of bytes " + std::to_string(count)));
    // This repeats readSlice's bound check so the message reads "Read" instead of "ReadSlice"; the
    // cursor stays put on failure.
    if (index_ > data_.size() || static_cast<std::uint64_t>(count) > data_.size() - index_) {
        return fail(QuickDrawError::ioError("Read " + std::to_string(count) + ":" +
                                            std::to_string(static_cast<std::int64_t>(index_) + count) + " beyond " +
                                            std::to_string(data_.size())));
    }
    auto slice = QD_TRY(readSlice(count));
    return std::vector<std::uint8_t>(slice.bytes.begin(), slice.bytes.end());
}

std::vector<std::uint8_t> QuickDrawDataReader::readFullData() {
    // At or past the end this yields nothing without failing.
    if (index_ >= data_.size()) return {};
    std::vector<std::uint8_t> rest(data_.begin() + static_cast<std::ptrdiff_t>(index_), data_.end());
    index_ = data_.size();
    return rest;
}

Result<std::string, QuickDrawError> QuickDrawDataReader::readString(std::int64_t count) {
    auto slice = QD_TRY(readSlice(count));
    return MacRoman::decode(slice.bytes);
}

Result<std::string, QuickDrawError> QuickDrawDataReader::readPascalString() {
    auto length = QD_TRY(readUInt8());
    // The length byte allows 0 to 255 characters.
    return readString(length);
}

Result<std::string, QuickDrawError> QuickDrawDataReader::readStr31() {
    auto length = QD_TRY(readUInt8());
    if (length > 31) return fail(QuickDrawError::withNumber(QuickDrawErrorKind::invalidStr32, length));
    auto text = QD_TRY(readString(length));
    // The field is 32 bytes whatever the length: length 5 reads 1 + 5 bytes, then skips 26.
    skip(31 - length);
    return text;
}

Result<QuickDrawDataReader, QuickDrawError> QuickDrawDataReader::subReader(std::int64_t count) {
    // readData copies the block and moves this reader past it, so the sub-reader owns its bytes
    // and starts at index 0.
    auto bytes = QD_TRY(readData(count));
    QuickDrawDataReader reader;
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    reader.data_ = *held;
    reader.keeper_ = std::move(held);
    reader.filename_ = filename_;
    // Budget and clock are shared pointers, so bytes charged in a sub-reader count against the
    // parent, and a deadline set on either reader applies to both.
    reader.decodedBytes_ = decodedBytes_;
    reader.clock_ = clock_;
    return reader;
}

Result<std::uint16_t, QuickDrawError> QuickDrawDataReader::readOpcode(int version) {
    switch (version) {
    // A version 1 opcode is one byte, widened to 16 bits.
    case 1: return QD_TRY(readUInt8());
    case 2:
        // Version 2 opcodes start at even offsets of the data, so a reader over a file with its
        // 512-byte header aligns as one over the bare picture.
        if (index_ % 2 == 1) ++index_;
        return readUInt16();
    default: return fail(QuickDrawError::withNumber(QuickDrawErrorKind::unknownQuickDrawVersionError, version));
    }
}

Result<Unit, QuickDrawError> QuickDrawDataReader::reserveDecoded(std::size_t bytes, std::string_view what) {
    // Comparing against the remainder keeps a huge request from overflowing the sum; decodedBytes_
    // grows only here and never past the limit, so the subtraction cannot wrap. With 500 MiB
    // spent, a 20 MiB request fails and nothing is charged.
    if (bytes > maxPictureDecodedBytes - *decodedBytes_) {
        return fail(QuickDrawError::ioError(std::string(what) + " of " + std::to_string(bytes) +
                                            " bytes passes the picture's limit of " +
                                            std::to_string(maxPictureDecodedBytes) + " decoded bytes"));
    }
    *decodedBytes_ += bytes;
    return Unit{};
}

}  // namespace QuickDraw
