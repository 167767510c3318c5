/*
 * Reads one MP4/QuickTime track from its "trak" atom: its ID, size, handler, references,
 * data-reference flag and the locations of its sample table and sample description. `sampleTable`
 * later turns the stsz, stsc and stco/co64 tables into each sample's file offset and size. Every
 * count read from the file is checked against the bytes the atom holds and against
 * `maxSamplesPerTrack`.
 */
#include "Track.hpp"

#include "Support/ByteReader.hpp"

#include <algorithm>

namespace AtomReader {
namespace {

// `count` big-endian numbers of `width` bytes (4 or 8) from `offset`, fewer when the source ends.
std::vector<std::uint64_t> numbers(const ByteSource& source, std::uint64_t offset, std::size_t count, int width) {
    // The read can come back short. Only whole numbers are kept: 10 bytes at width 4 give 2
    // numbers and drop the last 2 bytes.
    auto bytes = source.read(offset, count * static_cast<std::size_t>(width));
    ByteCursor cursor(bytes);
    std::vector<std::uint64_t> values;
    values.reserve(bytes.size() / static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < bytes.size() / static_cast<std::size_t>(width); ++i)
        values.push_back(width == 8 ? cursor.u64() : cursor.u32());
    return values;
}

// Entries of `width` bytes that an atom's payload holds after its 8 bytes of version, flags and count.
std::size_t entriesHeld(const Atom& atom, std::size_t width) {
    // The length here excludes the atom header. For example, an stco payload of 408 bytes holds
    // (408 - 8) / 4 = 100 entries.
    return atom.length() < 8 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>((atom.length() - 8) / width, maxSamplesPerTrack));
}

}  // namespace

Track Track::read(const ByteSource& source, const Atom& trak) {
    Track track;
    if (auto tkhd = child(source, "tkhd", trak)) {
        // A version-1 tkhd has 64-bit creation and modification times, so the track ID sits at
        // byte 20 instead of byte 12.
        const std::uint64_t at = byteAt(source, tkhd->begin) == 1 ? 20 : 12;
        if (tkhd->length() >= at + 4) track.id = u32At(source, tkhd->begin + at);
        // 84 bytes is a version-0 payload. Width and height are its last two 16.16 fixed-point
        // words; for example, 0x07800000 / 65536 = 1920.
        if (tkhd->length() >= 84) {
            track.width = u32At(source, tkhd->end - 8) / 65536.0;
            track.height = u32At(source, tkhd->end - 4) / 65536.0;
        }
    }
    auto mdia = child(source, "mdia", trak);
    if (mdia)
        if (auto hdlr = child(source, "hdlr", *mdia); hdlr && hdlr->length() >= 12)
            track.handler = fourCCAt(source, hdlr->begin + 8);
    if (auto tref = child(source, "tref", trak)) {
        for (const Atom& reference : children(source, tref->begin, tref->end)) {
            std::vector<std::uint32_t> ids;
            // Each reference type lists 32-bit track IDs, as many as its length holds, up to
            // `maxSamplesPerTrack`.
            for (std::uint64_t value : numbers(source, reference.begin, static_cast<std::size_t>(std::min<std::uint64_t>(reference.length() / 4, maxSamplesPerTrack)), 4))
                ids.push_back(static_cast<std::uint32_t>(value));
            track.references[reference.type] = std::move(ids);
        }
    }
    auto minf = mdia ? child(source, "minf", *mdia) : std::nullopt;
    if (!minf) return track;
    if (auto dinf = child(source, "dinf", *minf))
        if (auto dref = child(source, "dref", *dinf); dref && dref->length() >= 16) {
            // The entries start after the dref's version, flags and entry count. Bit 0 of the
            // first entry's flags marks media stored in this same file.
            auto entries = children(source, dref->begin + 8, dref->end);
            if (!entries.empty()) track.dataIsInFile = (u32At(source, entries.front().begin) & 1) != 0;
        }
    track.stbl = child(source, "stbl", *minf);
    if (track.stbl) track.stsd = child(source, "stsd", *track.stbl);
    return track;
}

void Track::withSamples(const ByteSource& source, std::size_t limit) {
    samples = stbl ? sampleTable(source, *stbl, limit) : std::vector<Sample>{};
}

Result<std::vector<std::uint8_t>, Track::DescriptionFault> Track::sampleDescription(const ByteSource& source) const {
    if (!stsd || stsd->length() < 16) return fail(DescriptionFault::missing);
    const std::uint64_t entry = stsd->begin + 8;
    const std::uint32_t size = u32At(source, entry);
    // The entry's size field counts itself. It must cover at least 16 bytes, fit inside the stsd,
    // and stay under `maxSampleDescription`.
    if (size < 16 || size > stsd->end - entry || size > maxSampleDescription) return fail(DescriptionFault::cutShort);
    auto bytes = source.read(entry, size);
    if (bytes.size() != size) return fail(DescriptionFault::cutShort);
    return bytes;
}

std::optional<std::string> Track::dataFormat(const ByteSource& source) const {
    if (!stsd || stsd->length() < 16) return std::nullopt;
    // The data format is the first entry's four-character code, after its 4-byte size.
    return fourCCAt(source, stsd->begin + 12);
}

std::vector<Sample> sampleTable(const ByteSource& source, const Atom& stbl, std::size_t limit) {
    auto stsz = child(source, "stsz", stbl);
    auto stsc = child(source, "stsc", stbl);
    if (!stsz || !stsc) return {};
    limit = std::min(limit, maxSamplesPerTrack);

    // Sizes: one fixed size for all, or listed one by one (only those the atom holds).
    const std::uint32_t fixed = u32At(source, stsz->begin + 4);
    const std::size_t count = std::min<std::size_t>(u32At(source, stsz->begin + 8), limit);
    std::vector<std::uint64_t> listed;
    if (fixed == 0) {
        const std::size_t held = stsz->length() < 12 ? 0 : static_cast<std::size_t>((stsz->length() - 12) / 4);
        listed = numbers(source, stsz->begin + 12, std::min(count, held), 4);
    }
    // With a list, only the sizes actually read count, so `sizeOf` never indexes past `listed`.
    const std::size_t sizes = fixed != 0 ? count : listed.size();
    auto sizeOf = [&](std::size_t i) -> std::int64_t { return fixed != 0 ? fixed : static_cast<std::int64_t>(listed[i]); };

    std::vector<std::uint64_t> chunks;
    if (auto stco = child(source, "stco", stbl))
        chunks = numbers(source, stco->begin + 8, std::min<std::size_t>(u32At(source, stco->begin + 4), entriesHeld(*stco, 4)), 4);
    else if (auto co64 = child(source, "co64", stbl))
        chunks = numbers(source, co64->begin + 8, std::min<std::size_t>(u32At(source, co64->begin + 4), entriesHeld(*co64, 8)), 8);

    const std::size_t runCount = std::min<std::size_t>(u32At(source, stsc->begin + 4), entriesHeld(*stsc, 12));
    // The runs are triplets of first chunk, samples per chunk and description index. The
    // description index is not used.
    auto runs = numbers(source, stsc->begin + 8, runCount * 3, 4);

    std::vector<Sample> samples;
    std::size_t next = 0;
    const std::size_t chunkCount = chunks.size();
    // Runs may overlap or place nothing; the chunks visited in all are capped so the walk ends soon.
    std::size_t visits = 0;
    const std::size_t maxVisits = 4 * maxSamplesPerTrack;
    for (std::size_t entry = 0; entry * 3 + 2 < runs.size() && next < sizes && visits < maxVisits; ++entry) {
        const std::uint64_t first = runs[entry * 3];
        const std::uint64_t perChunk = runs[entry * 3 + 1];
        if (first < 1 || first > chunkCount) break;
        // A run ends just before the next run's first chunk; the last run ends at the final chunk.
        // The clamp raises a zero or a backward end to `first`, so such a run covers one chunk.
        // For example, runs (1,2),(3,1) over 4 chunks with 6 samples place 2, 2, 1 and 1 samples.
        std::uint64_t last = entry * 3 + 5 < runs.size() ? runs[entry * 3 + 3] - 1 : chunkCount;
        if (entry * 3 + 5 < runs.size() && runs[entry * 3 + 3] == 0) last = 0;
        last = std::clamp<std::uint64_t>(last, first, chunkCount);
        for (std::uint64_t chunk = first; chunk <= last && next < sizes && visits < maxVisits; ++chunk, ++visits) {
            // The top bit is masked off so the offset stays a non-negative int64.
            std::int64_t offset = static_cast<std::int64_t>(chunks[chunk - 1] & 0x7FFFFFFFFFFFFFFF);
            const std::size_t placing = static_cast<std::size_t>(std::min<std::uint64_t>(perChunk, sizes - next));
            for (std::size_t i = 0; i < placing; ++i, ++next) {
                const std::int64_t size = sizeOf(next);
                samples.push_back(Sample{offset, size});
                // Samples in a chunk lie back to back. The running offset stops at INT64_MAX
                // instead of overflowing.
                offset = offset > INT64_MAX - size ? INT64_MAX : offset + size;
            }
        }
    }
    return samples;
}

}  // namespace AtomReader
