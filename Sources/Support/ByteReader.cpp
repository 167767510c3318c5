/*
 * Carries out ByteReader's checked reads. Each read compares its size with remaining() before
 * touching any byte and moves position_ only after it succeeds, so a failed read leaves the cursor
 * where it was. Every typed read goes through readUnsigned, which loads with the shared load, and
 * is then narrowed to its width. Errors record offset, wanted and end, and description turns them
 * into text. unsignedAt reads one field by place through a temporary reader.
 */
#include "Support/ByteReader.hpp"

#include "Support/Endian.hpp"
#include <cstdio>
#include <limits>
#include <type_traits>

namespace {

std::string hex(std::size_t value) {
    // "0x", sixteen hex digits for a 64-bit size_t and the NUL fit in 24.
    char text[24];
    std::snprintf(text, sizeof text, "0x%zx", value);
    return text;
}

std::uint64_t load(const std::uint8_t* bytes, std::size_t width, ByteOrder order) {
    const bool big = order == ByteOrder::big;
    switch (width) {
    case 2: return big ? Endian::loadBE16(bytes) : Endian::loadLE16(bytes);
    case 3: return big ? Endian::loadBE24(bytes) : Endian::loadLE24(bytes);
    case 4: return big ? Endian::loadBE32(bytes) : Endian::loadLE32(bytes);
    case 8: return big ? Endian::loadBE64(bytes) : Endian::loadLE64(bytes);
    }
    // Widths 1, 5, 6 and 7 take this loop. Example: bytes 01 02 03 04 05 at width 5 give
    // 0x0102030405 big-endian; little-endian starts from the last byte and gives 0x0504030201.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::uint8_t byte = order == ByteOrder::big ? bytes[i] : bytes[width - 1 - i];
        value = (value << 8) | byte;
    }
    return value;
}

// The value read, as the type of its width. Signed types keep the two's complement bits (defined
// since C++20), so the top bit gives the sign.
template <class T>
Result<T, ByteReadError> narrowed(Result<std::uint64_t, ByteReadError> value) {
    if (!value) return fail(value.error());
    // Example: readInt16 of FF FE gives 0xFFFE as an unsigned 16-bit value, which keeps its bits
    // as -2.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(*value));
}

}  // namespace

std::string ByteReadError::description() const {
    // Only seek builds an error with wanted 0: a read of 0 bytes never fails, since remaining() is
    // never below 0.
    if (wanted == 0) return "offset " + hex(offset) + " is beyond the end of data at " + hex(end);
    // SIZE_MAX comes from readArray when count × elementSize itself overflows.
    const std::string amount = wanted == std::numeric_limits<std::size_t>::max()
                                   ? "more bytes than can be counted"
                                   : std::to_string(wanted) + (wanted == 1 ? " byte" : " bytes");
    return "reading " + amount + " at offset " + hex(offset) + " goes beyond the end of data at " + hex(end);
}

// The fixed span extent gives the size at compile time, so these load without a bounds check.
std::uint16_t loadUInt16(std::span<const std::uint8_t, 2> bytes, ByteOrder order) {
    return static_cast<std::uint16_t>(load(bytes.data(), 2, order));
}
std::uint32_t loadUInt24(std::span<const std::uint8_t, 3> bytes, ByteOrder order) {
    return static_cast<std::uint32_t>(load(bytes.data(), 3, order));
}
std::uint32_t loadUInt32(std::span<const std::uint8_t, 4> bytes, ByteOrder order) {
    return static_cast<std::uint32_t>(load(bytes.data(), 4, order));
}
std::uint64_t loadUInt64(std::span<const std::uint8_t, 8> bytes, ByteOrder order) {
    return load(bytes.data(), 8, order);
}

std::optional<std::uint64_t> unsignedAt(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width,
                                        ByteOrder order) {
    ByteReader reader(bytes, order);
    // Seeking first turns an offset past the end into nothing, before any width is checked against
    // what is left.
    if (!reader.seek(offset)) return std::nullopt;
    auto value = reader.readUnsigned(width);
    if (!value) return std::nullopt;
    return *value;
}

Result<std::uint64_t, ByteReadError> ByteReader::readUnsigned(std::size_t width) {
    // A uint64 holds at most 8 bytes, and width 0 would read nothing.
    assert(width >= 1 && width <= 8 && "a number of 1 to 8 bytes");
    if (remaining() < width) return fail(beyond(width));
    const std::uint64_t value = load(bytes_.data() + position_, width, order_);
    position_ += width;
    return value;
}

Result<std::uint8_t, ByteReadError> ByteReader::readUInt8() { return narrowed<std::uint8_t>(readUnsigned(1)); }
Result<std::uint16_t, ByteReadError> ByteReader::readUInt16() { return narrowed<std::uint16_t>(readUnsigned(2)); }
Result<std::uint32_t, ByteReadError> ByteReader::readUInt24() { return narrowed<std::uint32_t>(readUnsigned(3)); }
Result<std::uint32_t, ByteReadError> ByteReader::readUInt32() { return narrowed<std::uint32_t>(readUnsigned(4)); }
Result<std::uint64_t, ByteReadError> ByteReader::readUInt64() { return readUnsigned(8); }
Result<std::int8_t, ByteReadError> ByteReader::readInt8() { return narrowed<std::int8_t>(readUnsigned(1)); }
Result<std::int16_t, ByteReadError> ByteReader::readInt16() { return narrowed<std::int16_t>(readUnsigned(2)); }
Result<std::int32_t, ByteReadError> ByteReader::readInt32() { return narrowed<std::int32_t>(readUnsigned(4)); }
Result<std::int64_t, ByteReadError> ByteReader::readInt64() { return narrowed<std::int64_t>(readUnsigned(8)); }

Result<std::span<const std::uint8_t>, ByteReadError> ByteReader::readBytes(std::size_t count) {
    if (remaining() < count) return fail(beyond(count));
    auto bytes = bytes_.subspan(position_, count);
    position_ += count;
    return bytes;
}

Result<std::span<const std::uint8_t>, ByteReadError> ByteReader::readArray(std::size_t count, std::size_t elementSize) {
    // Dividing instead of multiplying catches a wrapping product: with a 64-bit size_t, count 2^62
    // and elementSize 8 multiply to 0 and would pass. With elementSize 0 any count reads zero
    // bytes.
    if (elementSize != 0 && count > remaining() / elementSize) {
        const bool countable = count <= std::numeric_limits<std::size_t>::max() / elementSize;
        return fail(beyond(countable ? count * elementSize : std::numeric_limits<std::size_t>::max()));
    }
    // Here count × elementSize is at most remaining(), so the product cannot wrap.
    return readBytes(count * elementSize);
}

Result<ByteReader, ByteReadError> ByteReader::readSubReader(std::size_t length) {
    auto bytes = readBytes(length);
    if (!bytes) return fail(bytes.error());
    // The sub-reader views the same bytes from its own position 0, so its offsets and errors count
    // from the start of the sub-range.
    return ByteReader(*bytes, order_);
}

Result<Unit, ByteReadError> ByteReader::skip(std::size_t count) {
    if (remaining() < count) return fail(beyond(count));
    position_ += count;
    return Unit{};
}

Result<Unit, ByteReadError> ByteReader::seek(std::size_t offset) {
    // An offset equal to size() is allowed and leaves the reader atEnd().
    if (offset > bytes_.size()) return fail(ByteReadError{offset, 0, bytes_.size()});
    position_ = offset;
    return Unit{};
}
