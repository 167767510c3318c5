/*
 * Decides how a sequential Huffman JPEG scan is split into runs of whole MCU rows that can be
 * decoded apart. scanOf checks that the frame suits this and fills the Scan (block order, Huffman
 * decoders, MCU grid), which both planners read through a Job. planRestarts searches the scan's
 * bytes on several threads for restart markers and cuts at rows that begin an interval.
 * planHuffman skim-decodes byte chunks on several threads and ties each chunk's records to the
 * true decode. From those it finds each segment's bit position, DC predictors and data length.
 */
#include "Platform/Image/JpegSegmentsPlans.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>

namespace PlatformImage::JpegSegments {

namespace {

// The restart markers of a scan: their offsets in order, and where the first other marker is.
struct Markers {
    // Offsets of each RST marker's 0xFF, in file order, with the n of each RSTn alongside in
    // numbers.
    std::vector<std::uint64_t> restarts;
    std::vector<std::uint8_t> numbers;
    // Offset of the 0xFF of the first marker that is not a restart; it stays at the largest value
    // when none was seen.
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    int endMarker = -1;  // -1: the data ended first
    // Set only when the whole range was searched; a failed allocation or too many restarts leaves
    // it false.
    bool finished = false;
};

// Looks for markers whose first byte lies in [from, to); gives up (unfinished) past `most`
// restart markers, more than the frame can have.
void findMarkers(const ReadAt& read, std::uint64_t length, std::uint64_t from, std::uint64_t to, std::size_t most,
                 Markers& markers) {
    // One byte beyond a window, so the byte after a 0xFF at the window's last position can be
    // read.
    std::unique_ptr<std::uint8_t[]> window(new (std::nothrow) std::uint8_t[windowBytes + 1]);
    if (!window) return;
    std::uint64_t at = from;
    while (at < to) {
        const auto span = static_cast<std::size_t>(std::min<std::uint64_t>(windowBytes, to - at));
        // Reads one byte past the span, bounded by the data's length, so a marker whose 0xFF is
        // the range's last byte is seen whole; that extra byte is not itself searched.
        const std::size_t got = read(at, window.get(), static_cast<std::size_t>(std::min<std::uint64_t>(span + 1, length - at)));
        // Nothing more to read: the range counts as searched, with no end marker.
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
            // A 0xFF with no byte after it in what was read ends the search there, with endMarker
            // left at -1.
            if (i + 1 >= got) {
                markers.end = at + i;
                markers.finished = true;
                return;
            }
            const std::uint8_t next = window[i + 1];
            if (next >= JPEG_RST0 && next <= JPEG_RST0 + 7) {
                // More than `most` restarts returns with finished false, which makes planRestarts
                // fail.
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
        // i passes scanned when a marker's second byte was the extra byte, so the next window
        // starts after that marker.
        at += std::max(i, scanned);
    }
    markers.finished = true;
}

}  // namespace

bool scanOf(const jpeg_decompress_struct& info, Scan& scan, std::array<Table, 4>& dcTables,
            std::array<Table, 4>& acTables, std::array<bool, 4>& dcUsed, std::array<bool, 4>& acUsed) {
    // Only sequential Huffman frames of 8-bit samples are taken.
    if (info.progressive_mode || info.arith_code || info.data_precision != 8) return false;
    if (info.num_components != 1 && info.num_components != 3) return false;
    // Every component must be in this one scan, so a single interleaved scan carries the whole
    // image.
    if (info.comps_in_scan != info.num_components) return false;
    // The scan must carry all 64 coefficients at full precision, without successive approximation.
    if (info.Ss != 0 || info.Se != DCTSIZE2 - 1 || info.Ah != 0 || info.Al != 0) return false;
    if (info.min_DCT_scaled_size < 1) return false;
    std::array<bool, 4> seen{};
    for (int i = 0; i < info.comps_in_scan; ++i) {
        const jpeg_component_info* component = info.cur_comp_info[i];
        // Each component may appear once; seen catches a repeat.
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
        // Each sampling factor must divide the largest, e.g. 2x2 luma with 1x1 chroma.
        if (h < 1 || v < 1 || maxH % h != 0 || maxV % v != 0) return false;
        // No row of output may depend on the MCU rows around it: libjpeg's vertical upsampling
        // (after the scaled IDCT of each component) must be none at this scale.
        const int scaled = component.DCT_scaled_size;
        // Example: with maxV 2, 1x1 chroma and a min_DCT_scaled_size of 4, a chroma
        // DCT_scaled_size of 8 gives 1 * 8 / 4 = 2 and passes. At full scale, with 8 and 8, it
        // gives 1 and is refused.
        if (scaled < 1 || (v * scaled) / info.min_DCT_scaled_size != maxV) return false;
        const int horizontal = (h * scaled) / info.min_DCT_scaled_size;
        // Horizontal upsampling may remain, but only by a factor that divides maxH.
        if (horizontal < 1 || maxH % horizontal != 0) return false;
        const int dcNumber = component.dc_tbl_no, acNumber = component.ac_tbl_no;
        if (dcNumber < 0 || dcNumber > 3 || acNumber < 0 || acNumber > 3) return false;
        if (!info.dc_huff_tbl_ptrs[dcNumber] || !info.ac_huff_tbl_ptrs[acNumber]) return false;
        if (component.quant_tbl_no < 0 || component.quant_tbl_no > 3 || !info.quant_tbl_ptrs[component.quant_tbl_no])
            return false;
        // With one component each MCU is one block; otherwise a component gives h * v blocks, laid
        // out in scan order.
        const int count = info.comps_in_scan == 1 ? 1 : h * v;
        // The fixed blocks array of Scan holds no more than maxBlocksInMcu.
        if (blocks + count > maxBlocksInMcu) return false;
        for (int b = 0; b < count; ++b)
            scan.blocks[blocks + b] = {&scan.dc[dcNumber], &scan.ac[acNumber], i, b == 0};
        blocks += count;
        // The Used flags, owned by the caller, make each table number be converted and built once,
        // even when components share it.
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
        // Example: a width of 100 with maxH 2 gives (100 + 15) / 16 = 7 MCUs per row.
        scan.mcusPerRow = (width + 8 * maxH - 1) / (8 * maxH);
        scan.mcuRows = (height + 8 * maxV - 1) / (8 * maxV);
    }
    scan.total = scan.mcusPerRow * scan.mcuRows;
    // A zero width or height gives no MCUs and is refused.
    return scan.total > 0;
}

// Expects a nonzero restart_interval, as it divides by it.
bool planRestarts(const Job& job, std::vector<Segment>& plan) {
    const jpeg_decompress_struct& info = job.info;
    const Scan& scan = job.scan;
    const std::int64_t interval = info.restart_interval;
    const std::uint64_t scanBytes = job.length - job.scanStart;
    // At most one chunk per thread, each holding at least 64 bytes, and always at least one chunk.
    const int chunks = static_cast<int>(std::min<std::uint64_t>(job.threads, std::max<std::uint64_t>(1, scanBytes / 64)));
    // Intervals in the scan, counting a shorter last one: 1000 MCUs in intervals of 64 make 16.
    const std::int64_t intervals = (scan.total + interval - 1) / interval;
    std::vector<Markers> found(static_cast<std::size_t>(chunks));
    runAll(chunks, [&](int k) {
        const std::uint64_t from = job.scanStart + scanBytes * static_cast<std::uint64_t>(k) / chunks;
        const std::uint64_t to = job.scanStart + scanBytes * static_cast<std::uint64_t>(k + 1) / chunks;
        // A chunk holding more than `intervals` restarts comes back unfinished.
        findMarkers(job.read, job.length, from, to, static_cast<std::size_t>(intervals), found[static_cast<std::size_t>(k)]);
    });
    Markers markers;
    // Chunks are joined in order up to the first one that met another marker or the end of the
    // data; later chunks are neither checked nor used.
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
        // Each thread's even share of the rows is rounded down to the step grid, and repeats are
        // dropped. Example: 10 rows, 4 threads and step 3 give 0, 0, 3 and 6, so the starts are 0,
        // 3 and 6, with segments of 3, 3 and 4 rows.
        const std::int64_t row = scan.mcuRows * s / job.threads / step * step;
        if (starts.empty() || row > starts.back()) starts.push_back(row);
    }
    // A large image must split into at least two segments, or this plan is refused.
    if (job.size == Size::large && starts.size() < 2) return false;
    plan.resize(starts.size());
    for (std::size_t s = 0; s < starts.size(); ++s) {
        Segment& segment = plan[s];
        segment.firstRow = static_cast<int>(starts[s]);
        segment.rows = static_cast<int>((s + 1 < starts.size() ? starts[s + 1] : scan.mcuRows) - starts[s]);
        // Exact, since every start lies on the step grid.
        segment.firstInterval = starts[s] * scan.mcusPerRow / interval;
        const std::int64_t nextInterval = s + 1 < starts.size() ? starts[s + 1] * scan.mcusPerRow / interval : intervals;
        // Interval n begins 2 bytes after restart marker n - 1, past its 0xFF and RST bytes;
        // interval 0 begins at the scan start.
        segment.byteStart = segment.firstInterval == 0 ? job.scanStart
                                                       : markers.restarts[static_cast<std::size_t>(segment.firstInterval - 1)] + 2;
        // A segment ends at the 0xFF of the marker closing its last interval, or at the
        // end-of-image marker for the last one.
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
    // Chunks are sized as in planRestarts: at most one per thread, each of at least 64 bytes.
    const int chunks = static_cast<int>(std::min<std::uint64_t>(job.threads, std::max<std::uint64_t>(1, scanBytes / 64)));
    // One segment per thread, but never more segments than MCU rows.
    const int segments = static_cast<int>(std::min<std::int64_t>(job.threads, scan->mcuRows));
    if (job.size == Size::large && segments < 2) return false;

    // 1. Each chunk is skim-decoded on its own thread, the first from the scan's true start.
    std::vector<std::uint64_t> chunkStart(static_cast<std::size_t>(chunks) + 1);
    // Chunk starts are bit positions, at byte boundaries within the scan's data.
    for (int k = 0; k <= chunks; ++k) chunkStart[k] = (scanStart + scanBytes * static_cast<std::uint64_t>(k) / chunks) * 8;
    // The last chunk's limit is the largest value, so its decode can run to the scan's end.
    chunkStart[chunks] = std::numeric_limits<std::uint64_t>::max();
    std::vector<Run> runs(static_cast<std::size_t>(chunks));
    runAll(chunks, [&](int k) {
        Run& run = runs[static_cast<std::size_t>(k)];
        BitReader reader(read, length);
        if (!reader.usable()) return;
        // Chunk 0 starts at the scan with zero predictors and is known true, so bad data fails it.
        // The other chunks start at an arbitrary byte, resync on bad data, and keep a window of
        // their first MCU starts for step 2. Each counts from index 0 and zero DC.
        decodeRun(reader, *scan, McuStart{chunkStart[k], 0, 0, {}}, chunkStart[k + 1], scan->total,
                  k == 0 ? Trust::known : Trust::speculative, k > 0, run);
        // Stays false when no usable reader could be made, and that fails the plan.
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
    // A run counts from zero index, data and predictors, so adding offset to each of these fields
    // of one of its records gives the true values.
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
        // Only records at or after the point where the run was found to agree with the true decode
        // are kept.
        for (const McuStart& record : run.checkpoints)
            if (record.index >= validFrom && record.data >= validData) known.push_back(truth(record));
        McuStart current = truth(run.exit);
        // An exit past the MCU total is not kept; the end is then found by skimming from the last
        // true record.
        if (current.index > scan->total) break;
        known.push_back(current);
        // Stops when this run ended before its limit (out of data, or enough MCUs), reached the
        // last MCU, or was the last chunk.
        if (!run.reachedLimit || current.index >= scan->total || k + 1 == chunks) break;
        // Walk the true decode forward through the next chunk's first records.
        Run& next = runs[static_cast<std::size_t>(k) + 1];
        bool met = false;
        std::size_t w = 0;
        // The true decode resumes from the exit, which lies at or past the next chunk's start.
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
            // Example: true MCU 5000 meets the next chunk's record 37 at the same bit, so
            // offset.index is 4963 and that chunk's record 237 stands for MCU 5200.
            offset.index = current.index - record.index;
            offset.data = current.data - record.data;
            for (int c = 0; c < 4; ++c) offset.dc[c] = current.dc[c] - record.dc[c];
            validFrom = record.index;
            validData = record.data;
            known.push_back(current);
        } else {
            // The chunk's own decoder never fell into step: decode it here instead.
            decodeRun(reader, *scan, current, chunkStart[k + 2], scan->total - current.index, Trust::known, false, next);
            // Its records are now true already, so no offset applies.
            offset = McuStart{};
            validFrom = current.index;
            validData = current.data;
        }
    }

    // Every MCU start asked for, from the nearest true one before it.
    auto startOf = [&](std::int64_t index, McuStart& result) {
        // known is in index order, so this finds the last true record at or before index.
        auto after = std::upper_bound(known.begin(), known.end(), index,
                                      [](std::int64_t value, const McuStart& record) { return value < record.index; });
        if (after == known.begin()) return false;
        result = *(after - 1);
        if (result.index == index) return true;
        reader.seek(result.position);
        const std::uint64_t seekData = result.data;
        // Skims forward from that record, carrying its predictors, until the asked-for MCU starts.
        while (result.index < index) {
            if (skimMcu(reader, *scan, result.dc) != Step::done) return false;
            ++result.index;
        }
        result.position = reader.position();
        result.data = seekData + reader.dataIndex();
        return true;
    };
    McuStart end;
    // The position just after the last MCU.
    if (!startOf(scan->total, end)) return false;
    // The scan must end there: a byte of padding at most, then the end-of-image marker, so that
    // libjpeg's decode in one pass meets nothing more either.
    std::uint64_t after = (end.position + 7) / 8;
    if (end.position % 8 && reader.byteAt(end.position / 8) == 0xFF) ++after;
    if (reader.byteAt(after) != 0xFF || reader.byteAt(after + 1) != JPEG_EOI) return false;

    plan.resize(static_cast<std::size_t>(segments));
    for (int s = 0; s < segments; ++s) {
        Segment& segment = plan[static_cast<std::size_t>(s)];
        // Rows are split evenly: 10 rows in 4 segments start at 0, 2, 5 and 7.
        segment.firstRow = static_cast<int>(scan->mcuRows * s / segments);
        const int nextRow = static_cast<int>(scan->mcuRows * (s + 1) / segments);
        segment.rows = nextRow - segment.firstRow;
        if (!startOf(segment.firstRow * scan->mcusPerRow, segment.start)) return false;
        // Where the first DC of each component lies, to re-code it.
        reader.seek(segment.start.position);
        std::array<std::int64_t, 4> dc = segment.start.dc;
        // Decodes the segment's first MCU on a copy of the predictors, filling segment.first,
        // whose entry c holds component c's first DC difference.
        if (decodeMcu<true>(reader, *scan, dc, segment.first.data()) != Step::done) return false;
        for (int c = 0; c < scan->components; ++c) {
            // The component's absolute first DC; values past ±32767 are refused, and needed marks,
            // per DC table, the size category each value takes.
            const std::int64_t value = segment.start.dc[c] + segment.first[c].difference;
            if (value < -32767 || value > 32767) return false;
            const int table = info.cur_comp_info[c]->dc_tbl_no;
            needed[table][sizeCategory(value)] = true;
        }
    }
    for (int s = 0; s < segments; ++s) {
        Segment& segment = plan[static_cast<std::size_t>(s)];
        // A segment's data runs to the next segment's start, or for the last segment to the scan's
        // end.
        const std::uint64_t endData = s + 1 == segments ? end.data : plan[static_cast<std::size_t>(s) + 1].start.data;
        if (endData < segment.start.data) return false;
        segment.dataBits = endData - segment.start.data;
    }
    return true;
}

}  // namespace PlatformImage::JpegSegments
