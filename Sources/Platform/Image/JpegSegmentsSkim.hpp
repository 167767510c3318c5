// Private to the split decoding of JPEG scans: skim decoding, which follows a scan's Huffman codes
// MCU by MCU without computing a coefficient.
#pragma once
#include "Platform/Image/JpegSegmentsBits.hpp"
#include "Platform/Image/JpegSegmentsHuffman.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace PlatformImage::JpegSegments {

// The MCU starts each chunk's decoder keeps for the decoder before it to meet, and how often it
// keeps one after those (a run's rows are found from the nearest kept start).
constexpr std::size_t windowMcus = 1024;
constexpr std::int64_t checkpointMcus = 32;

constexpr int maxBlocksInMcu = 10;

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
Step skimMcu(BitReader& reader, const Scan& scan, std::array<std::int64_t, 4>& dc);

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
               Trust trust, bool keepWindow, Run& run);

}  // namespace PlatformImage::JpegSegments
