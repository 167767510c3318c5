#include "Platform/Image/JpegSegments.hpp"

#include "Platform/Image/JpegScanlines.hpp"
#include "Platform/Image/JpegSegmentsPlans.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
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

// Bytes libjpeg is handed at a time by a run's source.
constexpr std::size_t sourceBytes = 64u << 10;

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
