// Private to the split decoding of JPEG scans: the small JPEG that a run of MCU rows becomes, its
// header and its entropy-coded data.
#pragma once
#include "Platform/Image/JpegSegmentsSkim.hpp"
#include "Support/Endian.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace PlatformImage::JpegSegments {

int sizeCategory(std::int64_t value);

struct Code {
    std::uint32_t bits = 0;
    int length = 0;
};

// A DC table with the size categories it lacks added as new codes, longer than every code it has,
// so that the codes it had keep their bits. False when they do not fit in 16 bits.
bool extendTable(Table& table, const std::array<bool, 16>& needed, std::array<Code, 16>& codes);

// Bytes of entropy-coded data, written with stuffing, four at a time.
class BitWriter {
public:
    void attach(std::uint8_t* out) { out_ = out; }
    std::uint8_t* cursor() const { return out_; }
    void put(std::uint32_t value, int count) {  // count <= 32; writes at most 8 bytes
        if (count == 0) return;
        const std::uint64_t mask = (std::uint64_t{1} << count) - 1;
        accumulator_ = (accumulator_ << count) | (value & mask);
        pending_ += count;
        if (pending_ < 32) return;
        pending_ -= 32;
        const auto word = static_cast<std::uint32_t>(accumulator_ >> pending_);
        const std::uint32_t inverted = ~word;
        if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
            Endian::storeBE32(out_, word);
            out_ += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(word >> shift));
    }
    // Pads the last byte with ones and writes what is pending.
    void flush() {
        if (pending_ % 8) put((1u << (8 - pending_ % 8)) - 1, 8 - pending_ % 8);
        while (pending_ >= 8) {
            pending_ -= 8;
            byte(static_cast<std::uint8_t>(accumulator_ >> pending_));
        }
    }

private:
    void byte(std::uint8_t value) {
        *out_++ = value;
        if (value == 0xFF) *out_++ = 0;
    }

    std::uint8_t* out_ = nullptr;
    std::uint64_t accumulator_ = 0;
    int pending_ = 0;
};

// A run of MCU rows as libjpeg will read it.
struct Segment {
    McuStart start;
    std::uint64_t dataBits = 0;  // its entropy-coded bits, stuffing aside
    std::array<FirstDc, 4> first{};
    // With restart intervals: the bytes of its whole intervals (their markers between them), and
    // the number of its first interval.
    std::uint64_t byteStart = 0, byteEnd = 0;
    std::int64_t firstInterval = 0;
    int firstRow = 0, rows = 0;  // MCU rows
    int outputRow = 0, outputRows = 0;
};

struct Header {
    std::vector<std::uint8_t> before;  // up to the frame's height
    std::vector<std::uint8_t> after;   // from the frame's width to the end of the scan header
    std::array<std::array<Code, 16>, 4> dcCodes{};
};

// The entropy-coded data of one segment: its bits with the first DC of each component re-coded
// against a zero predictor, padded with ones, then an end-of-image marker.
class Generator {
public:
    Generator(const ReadAt& read, std::uint64_t length, const Scan& scan, const Segment& segment, const Header& header)
        : read_(read), reader_(read, length), scan_(scan), segment_(segment), header_(header) {}

    bool usable() const { return reader_.usable(); }

    // Writes at most about `room` bytes; zero once everything, marker included, was written.
    std::size_t produce(std::uint8_t* out, std::size_t room) {
        if (finished_) return 0;
        if (segment_.byteEnd) return produceBytes(out, room);
        writer_.attach(out);
        if (!started_) {
            reader_.seek(segment_.start.position);
            started_ = true;
        }
        while (!finished_ && static_cast<std::size_t>(writer_.cursor() - out) + 32 < room) {
            if (component_ < scan_.components) {
                // Copy up to this component's first DC, then write that DC against a zero predictor.
                const FirstDc& first = segment_.first[component_];
                if (!copy(first.begin - done_, room, out)) continue;
                if (!skip(first.end - first.begin)) return fail(out);
                const std::int64_t value = segment_.start.dc[component_] + first.difference;
                const int size = sizeCategory(value);
                const Code code = header_.dcCodes[scan_.blocks[firstBlock(component_)].dc - scan_.dc.data()][size];
                if (code.length == 0 || size > 15) return fail(out);
                writer_.put(code.bits, code.length);
                if (size) writer_.put(static_cast<std::uint32_t>(value < 0 ? value - 1 : value), size);
                ++component_;
                continue;
            }
            if (!copy(segment_.dataBits - done_, room, out)) continue;
            writer_.flush();
            std::uint8_t* cursor = writer_.cursor();
            *cursor++ = 0xFF;
            *cursor++ = JPEG_EOI;
            finished_ = true;
            return static_cast<std::size_t>(cursor - out);
        }
        return static_cast<std::size_t>(writer_.cursor() - out);
    }

    bool broken() const { return broken_; }

private:
    // Intervals that start on a byte of their own are copied as they are, their restart markers
    // numbered from zero.
    std::size_t produceBytes(std::uint8_t* out, std::size_t room) {
        if (!started_) {
            byte_ = segment_.byteStart;
            started_ = true;
        }
        const std::uint64_t left = segment_.byteEnd - byte_;
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, room - 2));
        std::size_t got = wanted ? read_(byte_, out, wanted) : 0;
        if (wanted && got == 0) {
            broken_ = finished_ = true;
            return 0;
        }
        const int shift = static_cast<int>(segment_.firstInterval % 8);
        for (std::size_t i = 0; i < got; ++i) {
            if (afterFF_ && out[i] >= JPEG_RST0 && out[i] <= JPEG_RST0 + 7)
                out[i] = static_cast<std::uint8_t>(JPEG_RST0 + ((out[i] - JPEG_RST0 - shift) & 7));
            afterFF_ = out[i] == 0xFF;
        }
        byte_ += got;
        if (byte_ == segment_.byteEnd) {
            out[got++] = 0xFF;
            out[got++] = JPEG_EOI;
            finished_ = true;
        }
        return got;
    }

    int firstBlock(int component) const {
        for (int b = 0; b < scan_.blockCount; ++b)
            if (scan_.blocks[b].component == component) return b;
        return 0;
    }

    // Copies `count` bits (as many as fit in the room); true when all were copied.
    bool copy(std::uint64_t count, std::size_t room, std::uint8_t* out) {
        while (count) {
            if (static_cast<std::size_t>(writer_.cursor() - out) + 32 >= room) return false;
            const int take = static_cast<int>(std::min<std::uint64_t>(count, 32));
            if (reader_.available() < take) reader_.refill();
            if (reader_.available() < take) {
                broken_ = true;
                finished_ = true;
                return false;
            }
            writer_.put(static_cast<std::uint32_t>(reader_.peek(take)), take);
            reader_.consume(take);
            count -= static_cast<std::uint64_t>(take);
            done_ += static_cast<std::uint64_t>(take);
        }
        return true;
    }

    bool skip(std::uint64_t count) {
        while (count) {
            const int take = static_cast<int>(std::min<std::uint64_t>(count, 24));
            if (reader_.available() < take) reader_.refill();
            if (reader_.available() < take) return false;
            reader_.consume(take);
            count -= static_cast<std::uint64_t>(take);
            done_ += static_cast<std::uint64_t>(take);
        }
        return true;
    }

    std::size_t fail(std::uint8_t* out) {
        broken_ = true;
        finished_ = true;
        return static_cast<std::size_t>(writer_.cursor() - out);
    }

    const ReadAt& read_;
    BitReader reader_;
    BitWriter writer_;
    std::uint64_t byte_ = 0;
    bool afterFF_ = false;
    const Scan& scan_;
    const Segment& segment_;
    const Header& header_;
    std::uint64_t done_ = 0;  // bits of the segment read so far
    int component_ = 0;       // the next first DC to re-code
    bool started_ = false, finished_ = false, broken_ = false;
};

void putUInt16(std::vector<std::uint8_t>& out, unsigned value);
void putTable(std::vector<std::uint8_t>& out, int tableClass, int number, const Table& table);

// The header of a segment's JPEG: tables, frame and scan, split around the frame's height.
void headerOf(const jpeg_decompress_struct& info, const std::array<Table, 4>& dcTables,
              const std::array<Table, 4>& acTables, const std::array<bool, 4>& dcUsed,
              const std::array<bool, 4>& acUsed, Header& header);

}  // namespace PlatformImage::JpegSegments
