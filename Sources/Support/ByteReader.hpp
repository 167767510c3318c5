// The one reader of untrusted bytes: a bounded view over a byte span that checks every read, in
// either byte order, with a sticky cursor for runs of fields and plain loads for checked spans.
#pragma once
#include "Support/Result.hpp"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

enum class ByteOrder { big, little };

// A read that would go past the end of its data.
struct ByteReadError {
    std::size_t offset = 0;  // where the failed read started
    std::size_t wanted = 0;  // bytes it needed (SIZE_MAX: more than can be counted)
    std::size_t end = 0;     // size of the data
    // "reading 4 bytes at offset 0x47 goes beyond the end of data at 0x48"; a seek reads
    // "offset 0x47 is beyond the end of data at 0x2".
    std::string description() const;
};

// Plain decoding of numbers already known to be in bounds (the caller checked the span size).
std::uint16_t loadUInt16(std::span<const std::uint8_t, 2> bytes, ByteOrder order);
std::uint32_t loadUInt24(std::span<const std::uint8_t, 3> bytes, ByteOrder order);
std::uint32_t loadUInt32(std::span<const std::uint8_t, 4> bytes, ByteOrder order);
std::uint64_t loadUInt64(std::span<const std::uint8_t, 8> bytes, ByteOrder order);
// The unsigned number of `width` (1 to 8) bytes at `offset`, for fields read by place; none when any
// of its bytes lies outside (an offset past the end included).
std::optional<std::uint64_t> unsignedAt(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width,
                                        ByteOrder order);

// Non-owning: the bytes must outlive the reader. Each read returns its value or an error, and a
// failed read leaves position() where it was.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes, ByteOrder order = ByteOrder::big)
        : bytes_(bytes), order_(order) {}

    std::size_t position() const { return position_; }
    std::size_t size() const { return bytes_.size(); }
    std::size_t remaining() const { return bytes_.size() - position_; }
    bool atEnd() const { return position_ == bytes_.size(); }
    ByteOrder order() const { return order_; }
    void setOrder(ByteOrder order) { order_ = order; }

    Result<std::uint8_t, ByteReadError> readUInt8();
    Result<std::uint16_t, ByteReadError> readUInt16();
    Result<std::uint32_t, ByteReadError> readUInt24();  // 3-byte values (box flags, codec sizes)
    Result<std::uint32_t, ByteReadError> readUInt32();
    Result<std::uint64_t, ByteReadError> readUInt64();
    Result<std::int8_t, ByteReadError> readInt8();
    Result<std::int16_t, ByteReadError> readInt16();
    Result<std::int32_t, ByteReadError> readInt32();
    Result<std::int64_t, ByteReadError> readInt64();
    // An unsigned number of 1 to 8 bytes, for fields whose width the data declares.
    Result<std::uint64_t, ByteReadError> readUnsigned(std::size_t width);

    Result<std::span<const std::uint8_t>, ByteReadError> readBytes(std::size_t count);
    // count × elementSize is checked against remaining() before any multiplication can overflow.
    Result<std::span<const std::uint8_t>, ByteReadError> readArray(std::size_t count, std::size_t elementSize);
    // A reader of exactly `length` bytes from here, in the same byte order; this reader moves past them.
    Result<ByteReader, ByteReadError> readSubReader(std::size_t length);
    Result<Unit, ByteReadError> skip(std::size_t count);
    Result<Unit, ByteReadError> seek(std::size_t offset);  // offset <= size()
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(position_); }

private:
    ByteReadError beyond(std::size_t wanted) const { return {position_, wanted, bytes_.size()}; }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    ByteOrder order_;
};

// The sticky form, for reading many fields in a row and checking once: after the first failure every
// read returns 0 (or an empty span) and error() keeps that first failure.
class ByteCursor {
private:
    // Reads nothing once a read has failed, so the position stays at the first failure.
    template <class Read>
    auto take(Read read) {
        using T = std::decay_t<decltype(read(reader_).value())>;
        if (error_) return T{};
        auto result = read(reader_);
        if (!result) {
            error_ = result.error();
            return T{};
        }
        return std::move(result).value();
    }

public:
    explicit ByteCursor(std::span<const std::uint8_t> bytes, ByteOrder order = ByteOrder::big) : reader_(bytes, order) {}

    std::uint8_t u8() { return take([](ByteReader& r) { return r.readUInt8(); }); }
    std::uint16_t u16() { return take([](ByteReader& r) { return r.readUInt16(); }); }
    std::uint32_t u24() { return take([](ByteReader& r) { return r.readUInt24(); }); }
    std::uint32_t u32() { return take([](ByteReader& r) { return r.readUInt32(); }); }
    std::uint64_t u64() { return take([](ByteReader& r) { return r.readUInt64(); }); }
    std::int16_t i16() { return take([](ByteReader& r) { return r.readInt16(); }); }
    std::int32_t i32() { return take([](ByteReader& r) { return r.readInt32(); }); }
    // An unsigned number of 1 to 8 bytes, for fields whose width the data declares.
    std::uint64_t unsignedOf(std::size_t width) { return take([=](ByteReader& r) { return r.readUnsigned(width); }); }
    std::span<const std::uint8_t> bytes(std::size_t count) { return take([=](ByteReader& r) { return r.readBytes(count); }); }
    void skip(std::size_t count) { take([=](ByteReader& r) { return r.skip(count); }); }

    bool ok() const { return !error_; }
    const std::optional<ByteReadError>& error() const { return error_; }
    std::size_t position() const { return reader_.position(); }
    // Nothing is left to read once a read has failed.
    std::size_t remaining() const { return error_ ? 0 : reader_.remaining(); }
    std::span<const std::uint8_t> rest() const { return error_ ? std::span<const std::uint8_t>{} : reader_.rest(); }

private:
    ByteReader reader_;
    std::optional<ByteReadError> error_;
};
