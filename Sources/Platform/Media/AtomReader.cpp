/*
 * Reads the size-and-type atoms of a QuickTime or MP4 file through a ByteSource. children walks
 * one level of atoms, whose sizes can be 32-bit, 64-bit, or run to the end. child picks the first
 * atom of a type from that level. videoSampleDescription goes from moov to the trak whose tkhd has
 * the wanted ID, then through mdia, minf and stbl to stsd. There it reads the first sample entry's
 * format and gathers its extension atoms. A short read gives 0 or nothing rather than an error.
 */
#include "AtomReader.hpp"

#include "Support/ByteReader.hpp"
#include "Support/MacRoman.hpp"

#include <algorithm>

namespace AtomReader {
namespace {

// A visual sample entry: 8 bytes of size and format, 6 reserved, 2 of data reference index, then
// 70 bytes of visual fields before its extension atoms.
constexpr std::uint64_t visualEntryHead = 8 + 8 + 70;
// Containers inside a sample entry whose children are flattened into the extension map.
constexpr int maxNesting = 3;

// Each atom up to maxExtensionAtom bytes is stored under its type, payload only, with repeats kept
// in file order. vexu and eyes are both stored themselves and searched inside.
void collect(const ByteSource& source, std::uint64_t begin, std::uint64_t end, int depth, ExtensionAtoms& atoms) {
    for (const Atom& atom : children(source, begin, end)) {
        if (atom.length() <= maxExtensionAtom) {
            auto bytes = source.read(atom.begin, static_cast<std::size_t>(atom.length()));
            if (bytes.size() == atom.length()) atoms[atom.type].push_back(std::move(bytes));
        }
        // Stereo video keeps its eye views inside vexu/eyes.
        if ((atom.type == "vexu" || atom.type == "eyes") && depth < maxNesting)
            collect(source, atom.begin, atom.end, depth + 1, atoms);
    }
}

// The track ID in a tkhd payload: at 12 for version 0, at 20 for version 1.
std::optional<std::uint32_t> trackID(const ByteSource& source, const Atom& tkhd) {
    // 24 bytes reach the version-1 ID at 20 to 23.
    auto head = source.read(tkhd.begin, 24);
    ByteCursor cursor(head);
    // Any version other than 1 is read as version 0. One byte is already consumed, so version 0
    // skips 11 bytes and lands on 12.
    const std::size_t at = cursor.u8() == 1 ? 20 : 12;
    cursor.skip(at - 1);
    const std::uint32_t id = cursor.u32();
    // The 24 bytes read may run past a short tkhd into what follows, so the ID counts only if the
    // atom itself holds it.
    if (!cursor.ok() || tkhd.length() < at + 4) return std::nullopt;
    return id;
}

}  // namespace

std::uint8_t byteAt(const ByteSource& source, std::uint64_t offset) {
    auto bytes = source.read(offset, 1);
    // A missing byte reads as 0, the same as a real zero.
    return bytes.empty() ? 0 : bytes[0];
}

// A 32-bit big-endian number; 0 when fewer than 4 bytes come back.
std::uint32_t u32At(const ByteSource& source, std::uint64_t offset) {
    auto bytes = source.read(offset, 4);
    ByteCursor cursor(bytes);
    const std::uint32_t value = cursor.u32();
    return cursor.ok() ? value : 0;
}

std::optional<std::string> fourCCAt(const ByteSource& source, std::uint64_t offset) {
    auto bytes = source.read(offset, 4);
    if (bytes.size() < 4) return std::nullopt;
    return macRoman(bytes);
}

std::string macRoman(std::span<const std::uint8_t> bytes) { return MacRoman::decode(bytes); }

std::string fourCC(std::uint32_t code) { return fourCharText(code); }

std::vector<Atom> children(const ByteSource& source, std::uint64_t begin, std::uint64_t end) {
    std::vector<Atom> atoms;
    end = std::min(end, source.size());
    std::uint64_t cursor = begin;
    // A head needs 8 bytes, and no level gives more than maxAtoms atoms.
    while (cursor < end && end - cursor >= 8 && atoms.size() < maxAtoms) {
        // 16 bytes are read so a 64-bit size is at hand. Near the end of the source fewer come
        // back, which only matters when u64 is read.
        auto head = source.read(cursor, 16);
        ByteCursor fields(head);
        std::uint64_t size = fields.u32();
        const std::uint32_t type = fields.u32();
        if (!fields.ok()) break;
        std::uint64_t header = 8;
        // Size 0 means the atom runs to the end of the range.
        if (size == 0) {
            size = end - cursor;
        } else if (size == 1) {
            size = fields.u64();
            // A 64-bit size must be below 2^62, and at least 16 bytes so it holds its own header.
            if (!fields.ok() || size >> 32 > 0x3FFFFFFF) break;
            if (size < 16) break;
            header = 16;
        } else if (size < 8) {
            break;
        }
        // For example, cursor 100, end 150 and size 60 stops the walk. Atoms read before it are
        // kept.
        if (size > end - cursor) break;
        // begin and end bound the payload, after the 8- or 16-byte header.
        atoms.push_back(Atom{fourCC(type), cursor + header, cursor + size});
        cursor += size;
    }
    return atoms;
}

std::optional<Atom> child(const ByteSource& source, const std::string& type, std::uint64_t begin, std::uint64_t end) {
    // Only direct children are searched, not deeper levels.
    for (Atom& atom : children(source, begin, end)) {
        if (atom.type == type) return std::move(atom);
    }
    return std::nullopt;
}

std::optional<Atom> child(const ByteSource& source, const std::string& type, const Atom& parent) {
    return child(source, type, parent.begin, parent.end);
}

std::optional<SampleDescription> videoSampleDescription(const ByteSource& source, std::uint32_t wanted) {
    auto moov = child(source, "moov", 0, source.size());
    if (!moov) return std::nullopt;
    for (const Atom& trak : children(source, moov->begin, moov->end)) {
        if (trak.type != "trak") continue;
        auto tkhd = child(source, "tkhd", trak);
        // A tkhd whose ID cannot be read compares unequal to wanted, so that track is passed over.
        if (!tkhd || trackID(source, *tkhd) != wanted) continue;
        std::optional<Atom> stsd;
        if (auto mdia = child(source, "mdia", trak))
            if (auto minf = child(source, "minf", *mdia))
                if (auto stbl = child(source, "stbl", *minf)) stsd = child(source, "stsd", *stbl);
        // The first track with the wanted ID decides the result: without an stsd, none is given.
        if (!stsd || stsd->length() < 16) return std::nullopt;
        // Version and flags, the entry count, then the first entry's size and data format.
        const std::uint64_t entry = stsd->begin + 8;
        const std::uint64_t entrySize = u32At(source, entry);
        // The entry must hold its own size and format and end inside stsd.
        if (entrySize < 16 || entrySize > stsd->end - entry) return std::nullopt;
        SampleDescription description;
        description.format = u32At(source, entry + 4);
        // Extension atoms follow the 86-byte visual head. An entry of exactly 86 bytes has none.
        if (entrySize > visualEntryHead) collect(source, entry + visualEntryHead, entry + entrySize, 0, description.atoms);
        return description;
    }
    return std::nullopt;
}

}  // namespace AtomReader
