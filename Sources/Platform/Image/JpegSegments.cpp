#include "Platform/Image/JpegSegments.hpp"

#include "Platform/Image/JpegScanlines.hpp"
#include "Support/Endian.hpp"
#include "Support/ThreadGroup.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace PlatformImage::JpegSegments {
namespace {

// How it works. The entropy-coded data of a sequential scan is one run of Huffman codes with no
// way to find where an MCU starts except decoding from the beginning. So the scan's bytes are cut
// into equal chunks and each chunk is skim-decoded (code lengths only, no coefficient values) on
// a thread of its own, from its first byte as if an MCU began there. Huffman codes fall into step
// with the true code stream within a few MCUs: the true decode of the chunk before, carried on
// past its end, reaches an MCU start that the next chunk's decoder also recorded, and from there
// on both decode alike. Tying the chunks together gives, for every MCU row, where its bits start
// and what the DC predictors are there. Each run of MCU rows then becomes a small JPEG (the
// tables, a frame as tall as the run, the run's bits with the first DC of each component coded
// against a predictor of zero) that libjpeg decodes on its own thread into its rows of the
// output. A scan with restart intervals needs no skimming: its runs start at rows that start an
// interval, found from its restart markers, and are handed over byte for byte.
//
// At scales where no component is upsampled vertically, no output row depends on another MCU
// row, so the pixels are those of one pass over the whole scan. Anything unexpected (a code the
// tables lack, a marker inside the scan, data that ends early, a warning of libjpeg on any run)
// gives up, and the caller decodes in one pass as before.

// Bits looked up at once when skim-decoding a Huffman code.
constexpr int lookaheadBits = 10;

// The file window of one bit reader.
constexpr std::size_t windowBytes = 128u << 10;

// Bytes libjpeg is handed at a time by a run's source.
constexpr std::size_t sourceBytes = 64u << 10;

// The MCU starts each chunk's decoder keeps for the decoder before it to meet, and how often it
// keeps one after those (a run's rows are found from the nearest kept start).
constexpr std::size_t windowMcus = 1024;
constexpr std::int64_t checkpointMcus = 32;

constexpr int maxBlocksInMcu = 10;

// The order in which a block's coefficients are coded, as positions in the block.
constexpr std::array<std::uint8_t, 64> zigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ---- Huffman tables ----------------------------------------------------------------------------

// The codes of a table as libjpeg assigns them: by length, in the order of the values. False
// for a table libjpeg refuses.
bool canonicalCodes(const std::array<std::uint8_t, 17>& bits, int& count, std::array<std::uint8_t, 256>& sizes,
                    std::array<std::uint32_t, 256>& codes) {
    count = 0;
    for (int length = 1; length <= 16; ++length) {
        if (count + bits[length] > 256) return false;
        for (int i = 0; i < bits[length]; ++i) sizes[count++] = static_cast<std::uint8_t>(length);
    }
    std::uint32_t code = 0;
    int p = 0;
    for (int length = 1; length <= 16 && p < count; ++length) {
        while (p < count && sizes[p] == length) codes[p++] = code++;
        // No code may be all ones.
        if (code >= (1u << length)) return false;
        code <<= 1;
    }
    return true;
}

struct Table {
    std::array<std::uint8_t, 17> bits{};  // bits[n]: how many codes are n bits long
    std::array<std::uint8_t, 256> values{};
    int count = 0;
};

Table tableOf(const JHUFF_TBL& source) {
    Table table;
    for (int length = 1; length <= 16; ++length) table.bits[length] = source.bits[length];
    for (int length = 1; length <= 16; ++length) table.count += source.bits[length];
    table.count = std::min(table.count, 256);
    std::copy_n(source.huffval, table.count, table.values.begin());
    return table;
}

// A table prepared for skim decoding, decoding each code as libjpeg does.
struct Decoder {
    std::array<std::uint16_t, 1u << lookaheadBits> fast{};  // (length << 8) | value; 0: longer code
    // The same codes for skimming: the code's length plus the bits that follow it (AC: | the
    // coefficients it moves on << 5, 0 for the end of the block; DC: | the bits that follow << 5).
    std::array<std::uint16_t, 1u << lookaheadBits> skim{};
    std::array<std::int32_t, 18> maxCode{};
    std::array<std::int32_t, 18> valueOffset{};
    std::array<std::uint8_t, 256> values{};

    bool build(const Table& table, bool dc) {
        int count = 0;
        std::array<std::uint8_t, 256> sizes{};
        std::array<std::uint32_t, 256> codes{};
        if (!canonicalCodes(table.bits, count, sizes, codes)) return false;
        int p = 0;
        for (int length = 1; length <= 16; ++length) {
            if (table.bits[length]) {
                valueOffset[length] = p - static_cast<std::int32_t>(codes[p]);
                p += table.bits[length];
                maxCode[length] = static_cast<std::int32_t>(codes[p - 1]);
            } else {
                maxCode[length] = -1;
            }
        }
        maxCode[17] = std::numeric_limits<std::int32_t>::max();
        for (int i = 0; i < count; ++i) {
            if (dc && table.values[i] > 15) return false;
            values[i] = table.values[i];
        }
        fast.fill(0);
        for (int i = 0; i < count && sizes[i] <= lookaheadBits; ++i) {
            const int spare = lookaheadBits - sizes[i];
            const std::uint32_t first = codes[i] << spare;
            const int value = table.values[i], bits = value & 15, run = value >> 4;
            const int skimmed = dc ? sizes[i] | (value << 5)
                                   : (sizes[i] + bits) | ((bits ? run + 1 : run == 15 ? 16 : 0) << 5);
            for (std::uint32_t j = 0; j < (1u << spare); ++j) {
                fast[first + j] = static_cast<std::uint16_t>((sizes[i] << 8) | value);
                skim[first + j] = static_cast<std::uint16_t>(skimmed);
            }
        }
        return true;
    }
};

// ---- Reading bits ------------------------------------------------------------------------------

inline bool hasByteFF(std::uint64_t word) {
    const std::uint64_t inverted = ~word;
    return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
}

// The entropy-coded bits of the file from a byte position on, with stuffed zero bytes taken out.
// Stops before any marker (or the end of the data). Positions are raw: byte offset in the file x 8
// + bit in that byte; `dataIndex` counts the bits delivered since the last seek.
class BitReader {
public:
    BitReader(const ReadAt& read, std::uint64_t end)
        : read_(read), end_(end), window_(new (std::nothrow) std::uint8_t[windowBytes]) {}

    bool usable() const { return window_ != nullptr; }

    void seek(std::uint64_t position) {
        const std::uint64_t byte = position / 8;
        if (byte >= windowStart_ && byte <= windowStart_ + have_) {
            at_ = static_cast<std::size_t>(byte - windowStart_);
        } else {
            windowStart_ = byte;
            have_ = at_ = 0;
        }
        bits_ = 0, count_ = 0, history_ = 0, loaded_ = 0, seekIndex_ = 0, stopped_ = false;
        refill();
        const int skip = static_cast<int>(position % 8);
        if (skip <= count_) consume(skip);
        else stopped_ = true, count_ = 0;
        seekIndex_ = dataIndex();
    }

    // Keeps at least 57 bits ready unless the data stops first.
    void refill() {
        while (count_ <= 56 && !stopped_) {
            if (have_ - at_ < 8) slide();
            if (have_ - at_ >= 8) {
                const std::uint64_t word = Endian::loadBE64(window_.get() + at_);
                if (!hasByteFF(word)) {
                    const int bytes = (64 - count_) >> 3;
                    const int shift = 64 - 8 * bytes;
                    bits_ |= (word >> shift) << (64 - count_ - 8 * bytes);
                    history_ = bytes == 8 ? word : (history_ << (8 * bytes)) | (word >> shift);
                    at_ += static_cast<std::size_t>(bytes);
                    loaded_ += static_cast<std::uint64_t>(bytes);
                    count_ += 8 * bytes;
                    continue;
                }
            }
            if (at_ >= have_) {
                stopped_ = true;
                break;
            }
            const std::uint8_t byte = window_[at_];
            if (byte == 0xFF) {
                if (at_ + 1 >= have_ || window_[at_ + 1] != 0) {
                    stopped_ = true;
                    break;
                }
                at_ += 2;
            } else {
                at_ += 1;
            }
            bits_ |= static_cast<std::uint64_t>(byte) << (56 - count_);
            history_ = (history_ << 8) | byte;
            ++loaded_;
            count_ += 8;
        }
    }

    int available() const { return count_; }
    std::uint64_t peek(int count) const { return bits_ >> (64 - count); }  // 1 <= count <= 32
    void consume(int count) {
        bits_ = count == 64 ? 0 : bits_ << count;
        count_ -= count;
    }
    bool stopped() const { return stopped_; }

    // The state the skimming loop keeps in registers.
    struct Hot {
        std::uint64_t bits;
        int count;
        std::size_t at;
        std::uint64_t history, loaded;
    };
    Hot hot() const { return {bits_, count_, at_, history_, loaded_}; }
    void setHot(const Hot& hot) { bits_ = hot.bits, count_ = hot.count, at_ = hot.at, history_ = hot.history, loaded_ = hot.loaded; }
    const std::uint8_t* window() const { return window_.get(); }
    std::size_t have() const { return have_; }

    // Bits delivered since the last seek.
    std::uint64_t dataIndex() const { return loaded_ * 8 - static_cast<std::uint64_t>(count_) - seekIndex_; }

    std::uint64_t position() const {
        std::uint64_t next = windowStart_ + at_;
        const int held = (count_ + 7) / 8;
        std::uint64_t history = history_;
        for (int i = 0; i < held; ++i, history >>= 8) next -= (history & 0xFF) == 0xFF ? 2 : 1;
        return next * 8 + static_cast<std::uint64_t>(held * 8 - count_);
    }

    // No position before this many bits can be at or past `limit`.
    bool before(std::uint64_t limit) const { return (windowStart_ + at_) * 8 < limit; }

    // The raw byte at `offset`, if it can be read.
    int byteAt(std::uint64_t offset) {
        std::uint8_t byte = 0;
        if (offset >= windowStart_ && offset < windowStart_ + have_) return window_[offset - windowStart_];
        return offset < end_ && read_(offset, &byte, 1) == 1 ? byte : -1;
    }

private:
    void slide() {
        const std::uint64_t loadedEnd = windowStart_ + have_;
        if (loadedEnd >= end_) return;
        std::memmove(window_.get(), window_.get() + at_, have_ - at_);
        windowStart_ += at_;
        have_ -= at_;
        at_ = 0;
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(windowBytes - have_, end_ - (windowStart_ + have_)));
        have_ += read_(windowStart_ + have_, window_.get() + have_, wanted);
    }

    const ReadAt& read_;
    std::uint64_t end_;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t windowStart_ = 0;  // file offset of window_[0]
    std::size_t have_ = 0, at_ = 0;
    std::uint64_t bits_ = 0;  // the next bits, from the top
    int count_ = 0;
    std::uint64_t history_ = 0;  // the last bytes loaded, the latest lowest
    std::uint64_t loaded_ = 0, seekIndex_ = 0;
    bool stopped_ = false;
};

// ---- Skim decoding -----------------------------------------------------------------------------

enum class Step { done, outOfData, badData };

struct Block {
    const Decoder* dc;
    const Decoder* ac;
    int component;  // in scan order
    bool firstOfComponent;
};

struct Scan {
    std::array<Decoder, 4> dc, ac;
    std::array<Block, maxBlocksInMcu> blocks{};
    int blockCount = 0;
    int components = 0;
    std::int64_t mcusPerRow = 0, mcuRows = 0, total = 0;
};

inline Step decodeSymbol(BitReader& reader, const Decoder& table, int& value) {
    if (reader.available() < 32) reader.refill();
    const int available = reader.available();
    const std::uint16_t entry = table.fast[reader.peek(lookaheadBits)];
    if (entry) {
        const int length = entry >> 8;
        if (length > available) return Step::outOfData;
        reader.consume(length);
        value = entry & 0xFF;
        return Step::done;
    }
    int length = lookaheadBits + 1;
    for (;; ++length) {
        if (length > available) return Step::outOfData;
        if (length > 16) return Step::badData;
        const auto code = static_cast<std::int32_t>(reader.peek(length));
        if (code <= table.maxCode[length]) {
            value = table.values[static_cast<std::size_t>(code + table.valueOffset[length]) & 0xFF];
            reader.consume(length);
            return Step::done;
        }
    }
}

// Where the first DC of a component lies in an MCU, and its difference.
struct FirstDc {
    std::uint64_t begin = 0, end = 0;  // data bits from the MCU's start
    std::int64_t difference = 0;
};

// One MCU, as libjpeg's decoder reads it (an AC run past the 63rd coefficient ends the block);
// `dc` holds the predictors by scan component. `layout` receives the first DC of each component.
template <bool withLayout>
Step decodeMcu(BitReader& reader, const Scan& scan, std::array<std::int64_t, 4>& dc, FirstDc* layout) {
    const std::uint64_t origin = withLayout ? reader.dataIndex() : 0;
    for (int b = 0; b < scan.blockCount; ++b) {
        const Block& block = scan.blocks[b];
        if (withLayout && block.firstOfComponent) layout[block.component].begin = reader.dataIndex() - origin;
        int size = 0;
        if (const Step step = decodeSymbol(reader, *block.dc, size); step != Step::done) return step;
        std::int64_t difference = 0;
        if (size) {
            if (size > reader.available()) return Step::outOfData;
            const auto raw = static_cast<std::int64_t>(reader.peek(size));
            reader.consume(size);
            difference = raw < (std::int64_t{1} << (size - 1)) ? raw - (std::int64_t{1} << size) + 1 : raw;
        }
        dc[block.component] += difference;
        if (withLayout && block.firstOfComponent) {
            layout[block.component].end = reader.dataIndex() - origin;
            layout[block.component].difference = difference;
        }
        for (int k = 1; k < 64;) {
            int symbol = 0;
            if (const Step step = decodeSymbol(reader, *block.ac, symbol); step != Step::done) return step;
            const int run = symbol >> 4, bits = symbol & 15;
            if (bits) {
                if (bits > reader.available()) return Step::outOfData;
                reader.consume(bits);
                k += run + 1;
            } else if (run == 15) {
                k += 16;
            } else {
                break;
            }
        }
    }
    return Step::done;
}

// decodeMcu without a layout, with the reader's state kept in registers: most of the time of
// splitting a scan is spent here.
Step skimMcu(BitReader& reader, const Scan& scan, std::array<std::int64_t, 4>& dc) {
    BitReader::Hot hot = reader.hot();
    const std::uint8_t* window = reader.window();
    std::size_t have = reader.have();
    auto refill = [&] {
        if (have - hot.at >= 8) {
            const std::uint64_t word = Endian::loadBE64(window + hot.at);
            if (!hasByteFF(word)) {
                const int bytes = (64 - hot.count) >> 3;
                const int shift = 64 - 8 * bytes;
                hot.bits |= (word >> shift) << (64 - hot.count - 8 * bytes);
                hot.history = bytes == 8 ? word : (hot.history << (8 * bytes)) | (word >> shift);
                hot.at += static_cast<std::size_t>(bytes);
                hot.loaded += static_cast<std::uint64_t>(bytes);
                hot.count += 8 * bytes;
                return;
            }
        }
        reader.setHot(hot);
        reader.refill();
        hot = reader.hot();
        have = reader.have();
    };
    // A code longer than the lookahead, or the end of the data near: the careful path.
    auto slowSymbol = [&](const Decoder& table, int& value) {
        reader.setHot(hot);
        const Step step = decodeSymbol(reader, table, value);
        hot = reader.hot();
        have = reader.have();
        return step;
    };
    for (int b = 0; b < scan.blockCount; ++b) {
        const Block& block = scan.blocks[b];
        if (hot.count < 32) refill();
        int size = 0;
        if (const unsigned entry = block.dc->skim[hot.bits >> (64 - lookaheadBits)];
            entry && static_cast<int>((entry & 31) + (entry >> 5)) <= hot.count) {
            const int length = static_cast<int>(entry & 31);
            hot.bits <<= length;
            hot.count -= length;
            size = static_cast<int>(entry >> 5);
        } else {
            if (const Step step = slowSymbol(*block.dc, size); step != Step::done) return step;
            if (size > hot.count) return Step::outOfData;
        }
        if (size) {
            const auto raw = static_cast<std::int64_t>(hot.bits >> (64 - size));
            hot.bits <<= size;
            hot.count -= size;
            dc[block.component] += raw < (std::int64_t{1} << (size - 1)) ? raw - (std::int64_t{1} << size) + 1 : raw;
        }
        const Decoder& ac = *block.ac;
        for (int k = 1; k < 64;) {
            if (hot.count < 32) refill();
            const unsigned entry = ac.skim[hot.bits >> (64 - lookaheadBits)];
            const int length = static_cast<int>(entry & 31);
            if (entry && length <= hot.count) {
                hot.bits <<= length;
                hot.count -= length;
                const int advance = static_cast<int>(entry >> 5);
                if (!advance) break;
                k += advance;
                continue;
            }
            int symbol = 0;
            if (const Step step = slowSymbol(ac, symbol); step != Step::done) return step;
            const int run = symbol >> 4, bits = symbol & 15;
            if (bits) {
                if (bits > hot.count) return Step::outOfData;
                hot.bits = bits == 64 ? 0 : hot.bits << bits;
                hot.count -= bits;
                k += run + 1;
            } else if (run == 15) {
                k += 16;
            } else {
                break;
            }
        }
    }
    reader.setHot(hot);
    return Step::done;
}

// The decoder's state where an MCU starts. Index and data bits are counted from the scan's start
// (or, for a chunk's own decoder, from where it began).
struct McuStart {
    std::uint64_t position = 0;  // raw bit position in the file
    std::uint64_t data = 0;
    std::int64_t index = 0;
    std::array<std::int64_t, 4> dc{};
};

struct Run {
    std::vector<McuStart> window;       // its first MCU starts
    std::vector<McuStart> checkpoints;  // every checkpointMcus-th after its start
    McuStart exit;                      // the first MCU start at or past the limit, or where it stopped
    bool reachedLimit = false;
    bool failed = false;
    bool finished = false;  // the thread got to the end of its work
};

enum class Trust { speculative, known };

// Decodes MCUs from `start` until one starts at or past `limit` (raw bits), the data stops or
// `most` MCUs were decoded. A speculative run that meets data no true code stream can hold begins
// again one byte further on, forgetting what it recorded; a known one fails.
void decodeRun(BitReader& reader, const Scan& scan, McuStart start, std::uint64_t limit, std::int64_t most,
               Trust trust, bool keepWindow, Run& run) {
    run.window.clear(), run.checkpoints.clear();
    run.reachedLimit = false, run.failed = false;
    if (keepWindow) run.window.reserve(windowMcus);
    reader.seek(start.position);
    McuStart current = start, lastRecorded = start;
    const std::uint64_t seekData = start.data;
    for (;;) {
        const std::int64_t decoded = current.index - start.index;
        const bool record = (keepWindow && run.window.size() < windowMcus) || decoded % checkpointMcus == 0;
        if (record || !reader.before(limit) || decoded >= most) {
            current.position = reader.position();
            current.data = seekData + reader.dataIndex();
            lastRecorded = current;
            if (current.position >= limit) {
                run.exit = current;
                run.reachedLimit = true;
                return;
            }
            if (keepWindow && run.window.size() < windowMcus) run.window.push_back(current);
            if (decoded % checkpointMcus == 0) run.checkpoints.push_back(current);
        }
        if (decoded >= most) {
            run.exit = current;
            return;
        }
        std::array<std::int64_t, 4> dc = current.dc;
        const Step step = skimMcu(reader, scan, dc);
        if (step == Step::outOfData) {
            run.exit = lastRecorded;
            return;
        }
        if (step == Step::badData) {
            if (trust == Trust::known) {
                run.failed = true;
                return;
            }
            const std::uint64_t next = (std::max(reader.position(), start.position) / 8 + 1) * 8;
            if (next >= limit) {
                run.failed = true;
                return;
            }
            start = McuStart{next, 0, 0, {}};
            run.window.clear(), run.checkpoints.clear();
            reader.seek(next);
            current = lastRecorded = start;
            continue;
        }
        current.dc = dc;
        ++current.index;
    }
}

// ---- Re-coding a run's first MCU ---------------------------------------------------------------

int sizeCategory(std::int64_t value) {
    std::uint64_t magnitude = static_cast<std::uint64_t>(value < 0 ? -value : value);
    int size = 0;
    while (magnitude) ++size, magnitude >>= 1;
    return size;
}

struct Code {
    std::uint32_t bits = 0;
    int length = 0;
};

// A DC table with the size categories it lacks added as new codes, longer than every code it has,
// so that the codes it had keep their bits. False when they do not fit in 16 bits.
bool extendTable(Table& table, const std::array<bool, 16>& needed, std::array<Code, 16>& codes) {
    int count = 0;
    std::array<std::uint8_t, 256> sizes{};
    std::array<std::uint32_t, 256> assigned{};
    if (!canonicalCodes(table.bits, count, sizes, assigned)) return false;
    for (Code& code : codes) code = {};
    for (int i = count - 1; i >= 0; --i)
        if (table.values[i] < 16) codes[table.values[i]] = {assigned[i], sizes[i]};
    std::vector<int> missing;
    for (int category = 0; category < 16; ++category)
        if (needed[category] && codes[category].length == 0) missing.push_back(category);
    if (missing.empty()) return true;
    int longest = 0;
    std::uint32_t next = 0;  // the first free code of the longest length
    for (int i = 0; i < count; ++i) longest = sizes[i], next = assigned[i] + 1;
    const auto extra = static_cast<std::uint32_t>(missing.size());
    for (int length = longest + 1; length <= 16; ++length) {
        const std::uint32_t first = next << (length - longest);
        // The all-ones code stays unused, as in every table a JPEG may hold.
        if (first + extra > (1u << length) - 1) continue;
        if (count + static_cast<int>(extra) > 256) return false;
        for (std::uint32_t i = 0; i < extra; ++i) {
            table.values[count + i] = static_cast<std::uint8_t>(missing[i]);
            codes[missing[i]] = {first + i, length};
        }
        table.count = count + static_cast<int>(extra);
        table.bits[length] = static_cast<std::uint8_t>(table.bits[length] + extra);
        return true;
    }
    return false;
}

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

// ---- libjpeg on one segment --------------------------------------------------------------------

struct SegmentSource {
    jpeg_source_mgr base;
    const std::vector<std::uint8_t>* header;
    Generator* generator;
    std::uint8_t* buffer;
    bool headerServed = false;
    bool ended = false;
};

boolean sourceFill(j_decompress_ptr info) {
    auto* source = reinterpret_cast<SegmentSource*>(info->src);
    if (!source->headerServed) {
        source->headerServed = true;
        source->base.next_input_byte = source->header->data();
        source->base.bytes_in_buffer = source->header->size();
        return TRUE;
    }
    std::size_t got = source->ended ? 0 : source->generator->produce(source->buffer, sourceBytes);
    if (got == 0) {
        // Asked for more than the segment holds: libjpeg is warned, which sends the picture back
        // to the decode in one pass.
        source->ended = true;
        WARNMS(info, JWRN_JPEG_EOF);
        source->buffer[0] = 0xFF;
        source->buffer[1] = JPEG_EOI;
        got = 2;
    }
    source->base.next_input_byte = source->buffer;
    source->base.bytes_in_buffer = got;
    return TRUE;
}

void sourceSkip(j_decompress_ptr info, long count) {
    auto* source = reinterpret_cast<SegmentSource*>(info->src);
    while (count > 0) {
        if (source->base.bytes_in_buffer == 0) sourceFill(info);
        const auto step = std::min<std::size_t>(static_cast<std::size_t>(count), source->base.bytes_in_buffer);
        source->base.next_input_byte += step;
        source->base.bytes_in_buffer -= step;
        count -= static_cast<long>(step);
    }
}

struct SegmentJob {
    const jpeg_decompress_struct* frame;
    std::vector<std::uint8_t> header;  // through the start of scan
    Generator* generator;
    std::uint8_t* buffer;
    std::uint8_t* pixels;  // the segment's first output row
    std::size_t rowBytes;
    int outputRows;
};

// Kept free of objects with destructors, as libjpeg's errors jump out of it.
bool runSegment(jpeg_decompress_struct& info, JpegErrors& errors, SegmentJob& job) {
    if (setjmp(errors.jump)) return false;
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = job.frame->mem->max_memory_to_use;
    auto* source = static_cast<SegmentSource*>(
        (*info.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&info), JPOOL_PERMANENT, sizeof(SegmentSource)));
    source->header = &job.header;
    source->generator = job.generator;
    source->buffer = job.buffer;
    source->headerServed = false;
    source->ended = false;
    prepareSource(source->base, sourceFill, sourceSkip);
    info.src = &source->base;
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    const jpeg_decompress_struct& frame = *job.frame;
    info.jpeg_color_space = frame.jpeg_color_space;
    info.out_color_space = frame.out_color_space;
    info.scale_num = frame.scale_num;
    info.scale_denom = frame.scale_denom;
    info.dct_method = frame.dct_method;
    info.do_fancy_upsampling = frame.do_fancy_upsampling;
    info.do_block_smoothing = frame.do_block_smoothing;
    jpeg_start_decompress(&info);
    if (info.output_width != frame.output_width || info.output_components != frame.output_components ||
        static_cast<int>(info.output_height) != job.outputRows)
        return false;
    readScanlines(info, job.pixels, job.rowBytes);
    if (info.output_scanline < info.output_height) return false;
    jpeg_finish_decompress(&info);
    return true;
}

bool decodeSegment(SegmentJob& job) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    useErrors(info, errors);
    const bool decoded = runSegment(info, errors, job);
    jpeg_destroy_decompress(&info);
    return decoded && errors.warnings == 0 && !job.generator->broken();
}

// ---- The frame ---------------------------------------------------------------------------------

void putUInt16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void putTable(std::vector<std::uint8_t>& out, int tableClass, int number, const Table& table) {
    out.insert(out.end(), {0xFF, 0xC4});  // Huffman table
    putUInt16(out, static_cast<unsigned>(2 + 17 + table.count));
    out.push_back(static_cast<std::uint8_t>((tableClass << 4) | number));
    for (int length = 1; length <= 16; ++length) out.push_back(table.bits[length]);
    out.insert(out.end(), table.values.begin(), table.values.begin() + table.count);
}

// What the frame must be for this road; the scan's layout when it is.
bool scanOf(const jpeg_decompress_struct& info, Scan& scan, std::array<Table, 4>& dcTables,
            std::array<Table, 4>& acTables, std::array<bool, 4>& dcUsed, std::array<bool, 4>& acUsed) {
    if (info.progressive_mode || info.arith_code || info.data_precision != 8) return false;
    if (info.num_components != 1 && info.num_components != 3) return false;
    if (info.comps_in_scan != info.num_components) return false;
    if (info.Ss != 0 || info.Se != DCTSIZE2 - 1 || info.Ah != 0 || info.Al != 0) return false;
    if (info.min_DCT_scaled_size < 1) return false;
    std::array<bool, 4> seen{};
    for (int i = 0; i < info.comps_in_scan; ++i) {
        const jpeg_component_info* component = info.cur_comp_info[i];
        if (!component || component->component_index < 0 || component->component_index >= info.num_components ||
            seen[component->component_index])
            return false;
        seen[component->component_index] = true;
    }
    const int maxH = info.max_h_samp_factor, maxV = info.max_v_samp_factor;
    if (info.num_components == 1 && (maxH != 1 || maxV != 1)) return false;
    int blocks = 0;
    scan.components = info.comps_in_scan;
    for (int i = 0; i < info.comps_in_scan; ++i) {
        const jpeg_component_info& component = *info.cur_comp_info[i];
        const int h = component.h_samp_factor, v = component.v_samp_factor;
        if (h < 1 || v < 1 || maxH % h != 0 || maxV % v != 0) return false;
        // No row of output may depend on the MCU rows around it: libjpeg's vertical upsampling
        // (after the scaled IDCT of each component) must be none at this scale.
        const int scaled = component.DCT_scaled_size;
        if (scaled < 1 || (v * scaled) / info.min_DCT_scaled_size != maxV) return false;
        const int horizontal = (h * scaled) / info.min_DCT_scaled_size;
        if (horizontal < 1 || maxH % horizontal != 0) return false;
        const int dcNumber = component.dc_tbl_no, acNumber = component.ac_tbl_no;
        if (dcNumber < 0 || dcNumber > 3 || acNumber < 0 || acNumber > 3) return false;
        if (!info.dc_huff_tbl_ptrs[dcNumber] || !info.ac_huff_tbl_ptrs[acNumber]) return false;
        if (component.quant_tbl_no < 0 || component.quant_tbl_no > 3 || !info.quant_tbl_ptrs[component.quant_tbl_no])
            return false;
        const int count = info.comps_in_scan == 1 ? 1 : h * v;
        if (blocks + count > maxBlocksInMcu) return false;
        for (int b = 0; b < count; ++b)
            scan.blocks[blocks + b] = {&scan.dc[dcNumber], &scan.ac[acNumber], i, b == 0};
        blocks += count;
        if (!dcUsed[dcNumber]) {
            dcTables[dcNumber] = tableOf(*info.dc_huff_tbl_ptrs[dcNumber]);
            if (!scan.dc[dcNumber].build(dcTables[dcNumber], true)) return false;
            dcUsed[dcNumber] = true;
        }
        if (!acUsed[acNumber]) {
            acTables[acNumber] = tableOf(*info.ac_huff_tbl_ptrs[acNumber]);
            if (!scan.ac[acNumber].build(acTables[acNumber], false)) return false;
            acUsed[acNumber] = true;
        }
    }
    scan.blockCount = blocks;
    const std::int64_t width = info.image_width, height = info.image_height;
    if (info.comps_in_scan == 1) {
        scan.mcusPerRow = (width + 7) / 8;
        scan.mcuRows = (height + 7) / 8;
    } else {
        scan.mcusPerRow = (width + 8 * maxH - 1) / (8 * maxH);
        scan.mcuRows = (height + 8 * maxV - 1) / (8 * maxV);
    }
    scan.total = scan.mcusPerRow * scan.mcuRows;
    return scan.total > 0;
}

// The header of a segment's JPEG: tables, frame and scan, split around the frame's height.
void headerOf(const jpeg_decompress_struct& info, const std::array<Table, 4>& dcTables,
              const std::array<Table, 4>& acTables, const std::array<bool, 4>& dcUsed,
              const std::array<bool, 4>& acUsed, Header& header) {
    std::vector<std::uint8_t>& out = header.before;
    out = {0xFF, 0xD8};  // start of image
    std::array<bool, 4> quantUsed{};
    for (int i = 0; i < info.num_components; ++i) quantUsed[info.comp_info[i].quant_tbl_no] = true;
    for (int t = 0; t < 4; ++t) {
        if (!quantUsed[t]) continue;
        const JQUANT_TBL& table = *info.quant_tbl_ptrs[t];
        const bool wide = std::any_of(std::begin(table.quantval), std::end(table.quantval), [](auto q) { return q > 255; });
        out.insert(out.end(), {0xFF, 0xDB});
        putUInt16(out, 2 + 1 + 64 * (wide ? 2 : 1));
        out.push_back(static_cast<std::uint8_t>((wide ? 0x10 : 0) | t));
        for (int i = 0; i < 64; ++i) {
            const unsigned q = table.quantval[zigzag[i]];
            if (wide) putUInt16(out, q);
            else out.push_back(static_cast<std::uint8_t>(q));
        }
    }
    for (int t = 0; t < 4; ++t) {
        if (dcUsed[t]) putTable(out, 0, t, dcTables[t]);
        if (acUsed[t]) putTable(out, 1, t, acTables[t]);
    }
    // An extended sequential frame, which allows every table above.
    out.insert(out.end(), {0xFF, 0xC1});
    putUInt16(out, static_cast<unsigned>(8 + 3 * info.num_components));
    out.push_back(8);
    std::vector<std::uint8_t>& rest = header.after;
    rest.clear();
    putUInt16(rest, info.image_width);
    rest.push_back(static_cast<std::uint8_t>(info.num_components));
    for (int i = 0; i < info.num_components; ++i) {
        const jpeg_component_info& component = info.comp_info[i];
        rest.push_back(static_cast<std::uint8_t>(component.component_id));
        rest.push_back(static_cast<std::uint8_t>((component.h_samp_factor << 4) | component.v_samp_factor));
        rest.push_back(static_cast<std::uint8_t>(component.quant_tbl_no));
    }
    if (info.restart_interval) {
        rest.insert(rest.end(), {0xFF, 0xDD, 0, 4});
        putUInt16(rest, info.restart_interval);
    }
    rest.insert(rest.end(), {0xFF, 0xDA});
    putUInt16(rest, static_cast<unsigned>(6 + 2 * info.comps_in_scan));
    rest.push_back(static_cast<std::uint8_t>(info.comps_in_scan));
    for (int i = 0; i < info.comps_in_scan; ++i) {
        const jpeg_component_info& component = *info.cur_comp_info[i];
        rest.push_back(static_cast<std::uint8_t>(component.component_id));
        rest.push_back(static_cast<std::uint8_t>((component.dc_tbl_no << 4) | component.ac_tbl_no));
    }
    rest.insert(rest.end(), {0, 63, 0});
}

// Runs `work(k)` for k in [0, count): on threads of their own and, for the first (and any
// whose thread could not be had), on this one. False when any did not get to its end.
template <class Work>
void runAll(int count, const Work& work) {
    std::vector<char> started(static_cast<std::size_t>(count), 0);
    {
        ThreadGroup group;
        for (int k = 1; k < count; ++k) started[static_cast<std::size_t>(k)] = group.start([&work, k] { work(k); });
        work(0);
        for (int k = 1; k < count; ++k)
            if (!started[static_cast<std::size_t>(k)]) work(k);
    }
}

// What both ways of cutting a scan work from.
struct Job {
    const jpeg_decompress_struct& info;
    const ReadAt& read;
    std::uint64_t length, scanStart;
    const Scan& scan;
    int threads;
    Size size;
};

// The restart markers of a scan: their offsets in order, and where the first other marker is.
struct Markers {
    std::vector<std::uint64_t> restarts;
    std::vector<std::uint8_t> numbers;
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    int endMarker = -1;  // -1: the data ended first
    bool finished = false;
};

// Looks for markers whose first byte lies in [from, to); gives up (unfinished) past `most`
// restart markers, more than the frame can have.
void findMarkers(const ReadAt& read, std::uint64_t length, std::uint64_t from, std::uint64_t to, std::size_t most,
                 Markers& markers) {
    std::unique_ptr<std::uint8_t[]> window(new (std::nothrow) std::uint8_t[windowBytes + 1]);
    if (!window) return;
    std::uint64_t at = from;
    while (at < to) {
        const auto span = static_cast<std::size_t>(std::min<std::uint64_t>(windowBytes, to - at));
        const std::size_t got = read(at, window.get(), static_cast<std::size_t>(std::min<std::uint64_t>(span + 1, length - at)));
        if (got == 0) break;
        std::size_t i = 0;
        const std::size_t scanned = std::min(span, got);
        while (i < scanned) {
            const void* found = std::memchr(window.get() + i, 0xFF, scanned - i);
            if (!found) {
                i = scanned;
                break;
            }
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - window.get());
            if (i + 1 >= got) {
                markers.end = at + i;
                markers.finished = true;
                return;
            }
            const std::uint8_t next = window[i + 1];
            if (next >= JPEG_RST0 && next <= JPEG_RST0 + 7) {
                if (markers.restarts.size() >= most) return;
                markers.restarts.push_back(at + i);
                markers.numbers.push_back(static_cast<std::uint8_t>(next - JPEG_RST0));
            } else if (next != 0) {
                markers.end = at + i;
                markers.endMarker = next;
                markers.finished = true;
                return;
            }
            i += 2;
        }
        at += std::max(i, scanned);
    }
    markers.finished = true;
}

// Cuts a scan with restart intervals at MCU rows that start an interval: each run's bytes are
// whole intervals, with predictors of zero at its start.
bool planRestarts(const Job& job, std::vector<Segment>& plan) {
    const jpeg_decompress_struct& info = job.info;
    const Scan& scan = job.scan;
    const std::int64_t interval = info.restart_interval;
    const std::uint64_t scanBytes = job.length - job.scanStart;
    const int chunks = static_cast<int>(std::min<std::uint64_t>(job.threads, std::max<std::uint64_t>(1, scanBytes / 64)));
    const std::int64_t intervals = (scan.total + interval - 1) / interval;
    std::vector<Markers> found(static_cast<std::size_t>(chunks));
    runAll(chunks, [&](int k) {
        const std::uint64_t from = job.scanStart + scanBytes * static_cast<std::uint64_t>(k) / chunks;
        const std::uint64_t to = job.scanStart + scanBytes * static_cast<std::uint64_t>(k + 1) / chunks;
        findMarkers(job.read, job.length, from, to, static_cast<std::size_t>(intervals), found[static_cast<std::size_t>(k)]);
    });
    Markers markers;
    for (const Markers& part : found) {
        if (!part.finished) return false;
        markers.restarts.insert(markers.restarts.end(), part.restarts.begin(), part.restarts.end());
        markers.numbers.insert(markers.numbers.end(), part.numbers.begin(), part.numbers.end());
        if (part.endMarker >= 0 || part.end != markers.end) {
            markers.end = part.end, markers.endMarker = part.endMarker;
            break;
        }
    }
    // Exactly the markers the one-pass decode expects, numbered in turn, then the end of the image.
    if (markers.endMarker != JPEG_EOI || static_cast<std::int64_t>(markers.restarts.size()) != intervals - 1)
        return false;
    for (std::size_t k = 0; k < markers.numbers.size(); ++k)
        if (markers.numbers[k] != k % 8) return false;
    // Rows that start an interval come every `step` rows.
    const std::int64_t step = interval / std::gcd(interval, scan.mcusPerRow);
    std::vector<std::int64_t> starts;
    for (int s = 0; s < job.threads; ++s) {
        const std::int64_t row = scan.mcuRows * s / job.threads / step * step;
        if (starts.empty() || row > starts.back()) starts.push_back(row);
    }
    if (job.size == Size::large && starts.size() < 2) return false;
    plan.resize(starts.size());
    for (std::size_t s = 0; s < starts.size(); ++s) {
        Segment& segment = plan[s];
        segment.firstRow = static_cast<int>(starts[s]);
        segment.rows = static_cast<int>((s + 1 < starts.size() ? starts[s + 1] : scan.mcuRows) - starts[s]);
        segment.firstInterval = starts[s] * scan.mcusPerRow / interval;
        const std::int64_t nextInterval = s + 1 < starts.size() ? starts[s + 1] * scan.mcusPerRow / interval : intervals;
        segment.byteStart = segment.firstInterval == 0 ? job.scanStart
                                                       : markers.restarts[static_cast<std::size_t>(segment.firstInterval - 1)] + 2;
        segment.byteEnd = nextInterval == intervals ? markers.end
                                                    : markers.restarts[static_cast<std::size_t>(nextInterval - 1)];
        if (segment.byteEnd <= segment.byteStart) return false;
    }
    return true;
}

// Cuts a scan without restart intervals at evenly spaced MCU rows, found by skim-decoding.
bool planHuffman(const Job& job, std::vector<Segment>& plan, std::array<std::array<bool, 16>, 4>& needed) {
    const jpeg_decompress_struct& info = job.info;
    const ReadAt& read = job.read;
    const std::uint64_t length = job.length, scanStart = job.scanStart;
    const Scan* scan = &job.scan;
    const std::uint64_t scanBytes = length - scanStart;
    const int chunks = static_cast<int>(std::min<std::uint64_t>(job.threads, std::max<std::uint64_t>(1, scanBytes / 64)));
    const int segments = static_cast<int>(std::min<std::int64_t>(job.threads, scan->mcuRows));
    if (job.size == Size::large && segments < 2) return false;

    // 1. Each chunk is skim-decoded on its own thread, the first from the scan's true start.
    std::vector<std::uint64_t> chunkStart(static_cast<std::size_t>(chunks) + 1);
    for (int k = 0; k <= chunks; ++k) chunkStart[k] = (scanStart + scanBytes * static_cast<std::uint64_t>(k) / chunks) * 8;
    chunkStart[chunks] = std::numeric_limits<std::uint64_t>::max();
    std::vector<Run> runs(static_cast<std::size_t>(chunks));
    runAll(chunks, [&](int k) {
        Run& run = runs[static_cast<std::size_t>(k)];
        BitReader reader(read, length);
        if (!reader.usable()) return;
        decodeRun(reader, *scan, McuStart{chunkStart[k], 0, 0, {}}, chunkStart[k + 1], scan->total,
                  k == 0 ? Trust::known : Trust::speculative, k > 0, run);
        run.finished = true;
    });
    for (const Run& run : runs)
        if (!run.finished) return false;

    // 2. Tie the chunks together: the true decode, carried past the end of a chunk, meets an MCU
    // start the next chunk's decoder recorded, and that decoder's records hold from there on with
    // the true counts and predictors.
    BitReader reader(read, length);
    if (!reader.usable()) return false;
    std::vector<McuStart> known;  // true MCU starts, in order
    McuStart offset;  // what turns the current run's records into true ones
    std::int64_t validFrom = 0;  // the first of its records (by its own count) that holds
    std::uint64_t validData = 0;
    auto truth = [&](const McuStart& record) {
        McuStart result = record;
        result.index += offset.index;
        result.data += offset.data;
        for (int c = 0; c < 4; ++c) result.dc[c] += offset.dc[c];
        return result;
    };
    for (int k = 0; k < chunks; ++k) {
        Run& run = runs[static_cast<std::size_t>(k)];
        if (run.failed) return false;
        for (const McuStart& record : run.checkpoints)
            if (record.index >= validFrom && record.data >= validData) known.push_back(truth(record));
        McuStart current = truth(run.exit);
        if (current.index > scan->total) break;
        known.push_back(current);
        if (!run.reachedLimit || current.index >= scan->total || k + 1 == chunks) break;
        // Walk the true decode forward through the next chunk's first records.
        Run& next = runs[static_cast<std::size_t>(k) + 1];
        bool met = false;
        std::size_t w = 0;
        reader.seek(current.position);
        const std::uint64_t seekData = current.data;
        while (next.window.size() && current.index < scan->total) {
            while (w < next.window.size() && next.window[w].position < current.position) ++w;
            if (w == next.window.size()) break;
            if (next.window[w].position == current.position) {
                met = true;
                break;
            }
            if (skimMcu(reader, *scan, current.dc) != Step::done) return false;
            ++current.index;
            current.position = reader.position();
            current.data = seekData + reader.dataIndex();
        }
        if (met) {
            const McuStart& record = next.window[w];
            offset.index = current.index - record.index;
            offset.data = current.data - record.data;
            for (int c = 0; c < 4; ++c) offset.dc[c] = current.dc[c] - record.dc[c];
            validFrom = record.index;
            validData = record.data;
            known.push_back(current);
        } else {
            // The chunk's own decoder never fell into step: decode it here instead.
            decodeRun(reader, *scan, current, chunkStart[k + 2], scan->total - current.index, Trust::known, false, next);
            offset = McuStart{};
            validFrom = current.index;
            validData = current.data;
        }
    }

    // Every MCU start asked for, from the nearest true one before it.
    auto startOf = [&](std::int64_t index, McuStart& result) {
        auto after = std::upper_bound(known.begin(), known.end(), index,
                                      [](std::int64_t value, const McuStart& record) { return value < record.index; });
        if (after == known.begin()) return false;
        result = *(after - 1);
        if (result.index == index) return true;
        reader.seek(result.position);
        const std::uint64_t seekData = result.data;
        while (result.index < index) {
            if (skimMcu(reader, *scan, result.dc) != Step::done) return false;
            ++result.index;
        }
        result.position = reader.position();
        result.data = seekData + reader.dataIndex();
        return true;
    };
    McuStart end;
    if (!startOf(scan->total, end)) return false;
    // The scan must end there: a byte of padding at most, then the end-of-image marker, so that
    // libjpeg's decode in one pass meets nothing more either.
    std::uint64_t after = (end.position + 7) / 8;
    if (end.position % 8 && reader.byteAt(end.position / 8) == 0xFF) ++after;
    if (reader.byteAt(after) != 0xFF || reader.byteAt(after + 1) != JPEG_EOI) return false;

    plan.resize(static_cast<std::size_t>(segments));
    for (int s = 0; s < segments; ++s) {
        Segment& segment = plan[static_cast<std::size_t>(s)];
        segment.firstRow = static_cast<int>(scan->mcuRows * s / segments);
        const int nextRow = static_cast<int>(scan->mcuRows * (s + 1) / segments);
        segment.rows = nextRow - segment.firstRow;
        if (!startOf(segment.firstRow * scan->mcusPerRow, segment.start)) return false;
        // Where the first DC of each component lies, to re-code it.
        reader.seek(segment.start.position);
        std::array<std::int64_t, 4> dc = segment.start.dc;
        if (decodeMcu<true>(reader, *scan, dc, segment.first.data()) != Step::done) return false;
        for (int c = 0; c < scan->components; ++c) {
            const std::int64_t value = segment.start.dc[c] + segment.first[c].difference;
            if (value < -32767 || value > 32767) return false;
            const int table = info.cur_comp_info[c]->dc_tbl_no;
            needed[table][sizeCategory(value)] = true;
        }
    }
    for (int s = 0; s < segments; ++s) {
        Segment& segment = plan[static_cast<std::size_t>(s)];
        const std::uint64_t endData = s + 1 == segments ? end.data : plan[static_cast<std::size_t>(s) + 1].start.data;
        if (endData < segment.start.data) return false;
        segment.dataBits = endData - segment.start.data;
    }
    return true;
}

// The cores the last minute's load left idle. Splitting costs about twice the work of one pass,
// which only pays while other cores would wait: on a busy machine the threads would queue for
// the same cores and make every request slower.
unsigned idleCores() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    double load = 0;
    if (getloadavg(&load, 1) != 1 || !(load >= 0)) return cores;
    return load >= cores ? 0u : cores - static_cast<unsigned>(load);
}

bool decodeChecked(const jpeg_decompress_struct& info, const ReadAt& read, std::uint64_t length,
                   std::uint64_t scanStart, Size size, std::uint8_t* pixels, std::size_t rowBytes) {
    auto scan = std::make_unique<Scan>();
    std::array<Table, 4> dcTables{}, acTables{};
    std::array<bool, 4> dcUsed{}, acUsed{};
    if (!scanOf(info, *scan, dcTables, acTables, dcUsed, acUsed)) return false;
    if (scanStart >= length) return false;
    const std::uint64_t scanBytes = length - scanStart;
    unsigned threads = std::min(idleCores(), maxThreads);
    if (size == Size::large) {
        if (scanBytes < minScanBytes || threads < 2) return false;
    } else {
        threads = std::max(threads, 4u);
    }
    const int mcuRowPixels = info.comps_in_scan == 1 ? 8 : 8 * info.max_v_samp_factor;
    const int denominator = static_cast<int>(info.scale_denom);
    if (denominator < 1 || mcuRowPixels % denominator != 0) return false;
    const int outputPerRow = mcuRowPixels / denominator;

    const Job job{info, read, length, scanStart, *scan, static_cast<int>(threads), size};
    std::vector<Segment> plan;
    std::array<std::array<bool, 16>, 4> needed{};
    if (!(info.restart_interval ? planRestarts(job, plan) : planHuffman(job, plan, needed))) return false;
    const int segments = static_cast<int>(plan.size());
    for (int s = 0; s < segments; ++s) {
        Segment& segment = plan[static_cast<std::size_t>(s)];
        segment.outputRow = segment.firstRow * outputPerRow;
        const bool last = s + 1 == segments;
        segment.outputRows = last ? static_cast<int>(info.output_height) - segment.outputRow : segment.rows * outputPerRow;
        if (segment.outputRows < 1) return false;
    }

    // 3. One JPEG per segment, decoded by libjpeg on its own thread.
    Header header;
    for (int t = 0; t < 4; ++t)
        if (dcUsed[t] && !extendTable(dcTables[t], needed[t], header.dcCodes[t])) return false;
    headerOf(info, dcTables, acTables, dcUsed, acUsed, header);
    std::vector<char> decoded(static_cast<std::size_t>(segments), 0);
    runAll(segments, [&](int s) {
        const Segment& segment = plan[static_cast<std::size_t>(s)];
        SegmentJob job{&info, header.before, nullptr, nullptr,
                       pixels + rowBytes * static_cast<std::size_t>(segment.outputRow), rowBytes, segment.outputRows};
        const std::int64_t height = std::min<std::int64_t>(
            static_cast<std::int64_t>(segment.rows) * mcuRowPixels,
            static_cast<std::int64_t>(info.image_height) - static_cast<std::int64_t>(segment.firstRow) * mcuRowPixels);
        putUInt16(job.header, static_cast<unsigned>(height));
        job.header.insert(job.header.end(), header.after.begin(), header.after.end());
        Generator generator(read, length, *scan, segment, header);
        std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[sourceBytes + 64]);
        if (!generator.usable() || !buffer) return;
        job.generator = &generator;
        job.buffer = buffer.get();
        decoded[static_cast<std::size_t>(s)] = decodeSegment(job);
    });
    return std::all_of(decoded.begin(), decoded.end(), [](char done) { return done != 0; });
}

}  // namespace

bool decode(const jpeg_decompress_struct& header, const ReadAt& read, std::uint64_t length, std::uint64_t scanStart,
            Size size, std::uint8_t* pixels, std::size_t rowBytes) {
    try {
        return decodeChecked(header, read, length, scanStart, size, pixels, rowBytes);
    } catch (...) {
        return false;
    }
}

}  // namespace PlatformImage::JpegSegments
