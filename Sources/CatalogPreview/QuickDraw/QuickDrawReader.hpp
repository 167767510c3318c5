// The one reader through which picture opcodes, comments, colour tables, bitmaps, regions, polygons
// and the legacy codecs read their bytes: big-endian numbers (a few little-endian), Mac OS Roman
// text, sub-readers over embedded blocks and opcode numbers by picture version. Every bound check
// and byte-order decoding goes through ByteReader; failures are QuickDrawError values whose
// messages name the read, the position and the size of the data.
#pragma once
#include "CatalogPreview/QuickDraw/FixedPoint.hpp"
#include "CatalogPreview/QuickDraw/PictureClock.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"
#include "CatalogPreview/QuickDraw/TypeCode.hpp"
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace QuickDraw {

// Pictures are read whole; a picture file larger than this is refused before it is read.
constexpr std::uint64_t maxPictureFileBytes = 256ull << 20;
// What all the pixel rows and region rectangles decoded from one picture may take together: a few bytes
// of region or PackBits data can describe gigabytes.
constexpr std::size_t maxPictureDecodedBytes = 512u << 20;

// Bytes read in place, with the position of their first byte in the reader's data.
struct ByteSlice {
    std::span<const std::uint8_t> bytes;
    std::size_t startIndex = 0;
};

class QuickDrawDataReader {
public:
    // A reader over `data` starting at `position`; a position past the end or below zero fails.
    // A position equal to the size is allowed (every read then fails).
    static Result<QuickDrawDataReader, QuickDrawError> make(std::vector<std::uint8_t> data, std::int64_t position = 0,
                                                            std::optional<std::string> filename = std::nullopt);
    // The same over bytes that `keeper` holds alive (a file read whole), never copied.
    static Result<QuickDrawDataReader, QuickDrawError> make(std::shared_ptr<const void> keeper,
                                                            std::span<const std::uint8_t> data, std::int64_t position = 0,
                                                            std::optional<std::string> filename = std::nullopt);
    // The whole file at `path` (at most maxPictureFileBytes), read from `position`, named by its path.
    static Result<QuickDrawDataReader, QuickDrawError> open(const std::string& path, std::int64_t position);

    std::size_t currentIndex() const { return index_; }
    std::span<const std::uint8_t> data() const { return data_; }
    // Holds the reader's bytes alive: slices kept past the reader (rows drawn later) keep this too.
    std::shared_ptr<const void> keeper() const { return keeper_; }
    const std::optional<std::string>& filename() const { return filename_; }
    void setFilename(std::optional<std::string> filename) { filename_ = std::move(filename); }
    // Bytes left: negative once a skip has passed the end.
    std::int64_t remaining() const { return static_cast<std::int64_t>(data_.size()) - static_cast<std::int64_t>(index_); }

    // Moves on n bytes without a bound check (the next read fails instead); a negative n moves to the end.
    void skip(std::int64_t count);

    Result<std::uint8_t, QuickDrawError> peekUInt8() const;
    Result<std::uint8_t, QuickDrawError> readUInt8();
    Result<std::int8_t, QuickDrawError> readInt8();
    Result<bool, QuickDrawError> readBool();  // any byte but zero is true
    Result<std::uint16_t, QuickDrawError> readUInt16();
    Result<std::int16_t, QuickDrawError> readInt16();
    Result<std::uint16_t, QuickDrawError> readUInt16LE();
    Result<std::uint32_t, QuickDrawError> readUInt32();
    Result<std::int32_t, QuickDrawError> readInt32();
    Result<std::uint32_t, QuickDrawError> readUInt32LE();
    Result<std::uint64_t, QuickDrawError> readUInt64();
    Result<FixedPoint, QuickDrawError> readFixed();  // a signed 16.16 value
    Result<MacTypeCode, QuickDrawError> readType();

    // The next n bytes in place; they stay valid while any reader over the same data lives.
    Result<ByteSlice, QuickDrawError> readSlice(std::int64_t count);
    Result<std::vector<std::uint8_t>, QuickDrawError> readUInt8(std::int64_t count);
    // n / 2 big-endian words; an odd last byte is left unread.
    Result<std::vector<std::uint16_t>, QuickDrawError> readUInt16(std::int64_t count);
    // The next n bytes as a copy; a failure leaves the position where it was.
    Result<std::vector<std::uint8_t>, QuickDrawError> readData(std::int64_t count);
    std::vector<std::uint8_t> readFullData();
    Result<std::string, QuickDrawError> readString(std::int64_t count);  // Mac OS Roman to UTF-8
    Result<std::string, QuickDrawError> readPascalString();             // a length byte, then the text
    // A length byte of at most 31, the text, and padding to 32 bytes in all.
    Result<std::string, QuickDrawError> readStr31();
    // A reader over a copy of the next n bytes, at 0, with this reader's name and allocation budget.
    Result<QuickDrawDataReader, QuickDrawError> subReader(std::int64_t count);
    // Version 1: one byte. Version 2: a word at an even offset of the data.
    Result<std::uint16_t, QuickDrawError> readOpcode(int version);

    // Charges `bytes` of decoded data to the picture's allocation budget (shared with sub-readers);
    // fails, naming `what`, when the budget would be passed.
    Result<Unit, QuickDrawError> reserveDecoded(std::size_t bytes, std::string_view what);
    // What the budget has left, for a decoder that stops as soon as it would pass it.
    std::size_t decodedBytesLeft() const { return maxPictureDecodedBytes - *decodedBytes_; }

    // The processor time the picture may take to be read (and then drawn), shared with sub-readers;
    // none by default.
    void setDeadline(std::optional<ProcessorTime::Deadline> deadline) { *clock_ = PictureClock(deadline); }
    // The picture's clock, for a loop that stops when it runs out.
    PictureClock& clock() const { return *clock_; }
    // Whether the picture's time has run out.
    bool outOfTime() const { return clock_->passed(); }

private:
    QuickDrawDataReader() = default;
    template <class T, class Read>
    Result<T, QuickDrawError> readNumber(std::size_t width, Read read);

    std::shared_ptr<const void> keeper_;
    std::span<const std::uint8_t> data_;
    std::size_t index_ = 0;
    std::optional<std::string> filename_;
    std::shared_ptr<std::size_t> decodedBytes_;
    std::shared_ptr<PictureClock> clock_;
};

}  // namespace QuickDraw
