/*
 * Walks entropy-coded MCUs without producing coefficients, keeping only each component's DC
 * predictor, to find where MCUs start in the bit stream. skimMcu handles one MCU with the
 * Decoders' skim tables, falling back to decodeSymbol for long codes or near the data's end.
 * decodeRun repeats it over a bit range, recording MCU starts for planHuffman: position, index,
 * data count and predictors. A run that starts at a byte that may lie mid-MCU can resync after bad
 * data by restarting at the next byte.
 */
#include "Platform/Image/JpegSegmentsSkim.hpp"

#include <algorithm>

namespace PlatformImage::JpegSegments {

Step skimMcu(BitReader& reader, const Scan& scan, std::array<std::int64_t, 4>& dc) {
    // Works on a local copy of the reader's bit state, written back before any call into the
    // reader and at the end.
    BitReader::Hot hot = reader.hot();
    const std::uint8_t* window = reader.window();
    std::size_t have = reader.have();
    auto refill = [&] {
        // With 8 bytes left in the window and no 0xFF among them, no stuffed byte or marker can
        // come between, so whole bytes go in just below the valid bits. Example: 20 valid bits
        // take 5 bytes, shifted 4 bits up.
        if (have - hot.at >= 8) {
            const std::uint64_t word = Endian::loadBE64(window + hot.at);
            if (!hasByteFF(word)) {
                const int bytes = (64 - hot.count) >> 3;
                const int shift = 64 - 8 * bytes;
                hot.bits |= (word >> shift) << (64 - hot.count - 8 * bytes);
                // A shift by 64 is undefined, so a full load sets history directly.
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
        // 32 bits cover any skim entry: a code of at most lookaheadBits bits plus at most 15 extra
        // bits.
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
            // The slow path consumed only the code; too few bits left for the extra ones ends with
            // outOfData.
            if (size > hot.count) return Step::outOfData;
        }
        if (size) {
            const auto raw = static_cast<std::int64_t>(hot.bits >> (64 - size));
            hot.bits <<= size;
            hot.count -= size;
            // JPEG sign extension: size 3 with raw 2 gives 2 - 8 + 1 = -5, and with raw 5 gives 5.
            dc[block.component] += raw < (std::int64_t{1} << (size - 1)) ? raw - (std::int64_t{1} << size) + 1 : raw;
        }
        const Decoder& ac = *block.ac;
        for (int k = 1; k < 64;) {
            if (hot.count < 32) refill();
            const unsigned entry = ac.skim[hot.bits >> (64 - lookaheadBits)];
            const int length = static_cast<int>(entry & 31);
            // An AC entry's length already counts the magnitude bits, so one shift skips the code
            // and those bits together.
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
    // Returns before this point leave the reader as the last call into it left it.
    reader.setHot(hot);
    return Step::done;
}

void decodeRun(BitReader& reader, const Scan& scan, McuStart start, std::uint64_t limit, std::int64_t most,
               Trust trust, bool keepWindow, Run& run) {
    // Earlier records are cleared, so a Run can be reused, as planHuffman does when it redoes a
    // chunk.
    run.window.clear(), run.checkpoints.clear();
    run.reachedLimit = false, run.failed = false;
    if (keepWindow) run.window.reserve(windowMcus);
    reader.seek(start.position);
    McuStart current = start, lastRecorded = start;
    const std::uint64_t seekData = start.data;
    for (;;) {
        const std::int64_t decoded = current.index - start.index;
        // A start is recorded while the window fills and every checkpointMcus MCUs; decoded 0
        // always records, so a run's first checkpoint is its start.
        const bool record = (keepWindow && run.window.size() < windowMcus) || decoded % checkpointMcus == 0;
        // Position and data count are read only when needed: for a record, near the limit, or at
        // the last MCU.
        if (record || !reader.before(limit) || decoded >= most) {
            current.position = reader.position();
            current.data = seekData + reader.dataIndex();
            lastRecorded = current;
            // The start that reaches the limit becomes the exit and is not recorded.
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
        // Decoding into a copy keeps current's predictors at the MCU's start if the MCU fails.
        std::array<std::int64_t, 4> dc = current.dc;
        const Step step = skimMcu(reader, scan, dc);
        if (step == Step::outOfData) {
            // The exit is the last start whose position is known, which may lie before current.
            run.exit = lastRecorded;
            return;
        }
        if (step == Step::badData) {
            if (trust == Trust::known) {
                run.failed = true;
                return;
            }
            // Resyncs at the byte after the one holding the failing bit: from bit 8013, in byte
            // 1001, it restarts at bit 8016. Counts and predictors restart at zero, and records
            // made under the old alignment are dropped.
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

}  // namespace PlatformImage::JpegSegments
