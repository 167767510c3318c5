#include "AtomReader.hpp"

#include "Platform/Files/BoundedFile.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>

namespace AtomReader {
namespace {

// A 32-bit big-endian number; 0 when fewer than 4 bytes come back.
std::uint32_t u32At(const ByteSource& source, std::uint64_t offset) {
    auto bytes = source.read(offset, 4);
    ByteCursor cursor(bytes);
    const std::uint32_t value = cursor.u32();
    return cursor.ok() ? value : 0;
}

// A visual sample entry: 8 bytes of size and format, 6 reserved, 2 of data reference index, then
// 70 bytes of visual fields before its extension atoms.
constexpr std::uint64_t visualEntryHead = 8 + 8 + 70;
// Containers inside a sample entry whose children are flattened into the extension map.
constexpr int maxNesting = 3;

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
    auto head = source.read(tkhd.begin, 24);
    ByteCursor cursor(head);
    const std::size_t at = cursor.u8() == 1 ? 20 : 12;
    cursor.skip(at - 1);
    const std::uint32_t id = cursor.u32();
    if (!cursor.ok() || tkhd.length() < at + 4) return std::nullopt;
    return id;
}

}  // namespace

std::vector<std::uint8_t> FileSource::read(std::uint64_t offset, std::size_t count) const {
    if (count == 0 || offset >= file_.size()) return {};
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, file_.size() - offset));
    std::vector<std::uint8_t> bytes(count);
    auto got = file_.readInto(offset, bytes.data(), count);
    bytes.resize(got ? got.value() : 0);
    return bytes;
}

std::uint64_t FileSource::size() const { return file_.size(); }

std::vector<std::uint8_t> BytesSource::read(std::uint64_t offset, std::size_t count) const {
    if (count == 0 || offset >= bytes_.size()) return {};
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes_.size() - offset));
    auto start = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
    return {start, start + static_cast<std::ptrdiff_t>(length)};
}

std::string macRoman(std::span<const std::uint8_t> bytes) {
    // The upper half of Mac OS Roman, as Unicode code points.
    static constexpr char16_t upper[128] = {
        0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
        0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
        0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
        0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
        0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
        0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
        0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
        0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
        0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
        0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
    };
    std::string text;
    for (std::uint8_t byte : bytes) {
        const char16_t point = byte < 0x80 ? byte : upper[byte - 0x80];
        if (point < 0x80) {
            text.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            text.push_back(static_cast<char>(0xC0 | point >> 6));
            text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xE0 | point >> 12));
            text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
    }
    return text;
}

std::string fourCC(std::uint32_t code) {
    const std::uint8_t bytes[4] = {std::uint8_t(code >> 24), std::uint8_t(code >> 16), std::uint8_t(code >> 8),
                                   std::uint8_t(code)};
    return macRoman(bytes);
}

std::vector<Atom> children(const ByteSource& source, std::uint64_t begin, std::uint64_t end) {
    std::vector<Atom> atoms;
    end = std::min(end, source.size());
    std::uint64_t cursor = begin;
    while (cursor < end && end - cursor >= 8 && atoms.size() < maxAtoms) {
        auto head = source.read(cursor, 16);
        ByteCursor fields(head);
        std::uint64_t size = fields.u32();
        const std::uint32_t type = fields.u32();
        if (!fields.ok()) break;
        std::uint64_t header = 8;
        if (size == 0) {
            size = end - cursor;
        } else if (size == 1) {
            const std::uint32_t high = fields.u32();
            const std::uint32_t low = fields.u32();
            if (!fields.ok() || high > 0x3FFFFFFF) break;
            size = std::uint64_t{high} << 32 | low;
            if (size < 16) break;
            header = 16;
        } else if (size < 8) {
            break;
        }
        if (size > end - cursor) break;
        atoms.push_back(Atom{fourCC(type), cursor + header, cursor + size});
        cursor += size;
    }
    return atoms;
}

std::optional<Atom> child(const ByteSource& source, const std::string& type, std::uint64_t begin, std::uint64_t end) {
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
        if (!tkhd || trackID(source, *tkhd) != wanted) continue;
        std::optional<Atom> stsd;
        if (auto mdia = child(source, "mdia", trak))
            if (auto minf = child(source, "minf", *mdia))
                if (auto stbl = child(source, "stbl", *minf)) stsd = child(source, "stsd", *stbl);
        if (!stsd || stsd->length() < 16) return std::nullopt;
        // Version and flags, the entry count, then the first entry's size and data format.
        const std::uint64_t entry = stsd->begin + 8;
        const std::uint64_t entrySize = u32At(source, entry);
        if (entrySize < 16 || entrySize > stsd->end - entry) return std::nullopt;
        SampleDescription description;
        description.format = u32At(source, entry + 4);
        if (entrySize > visualEntryHead) collect(source, entry + visualEntryHead, entry + entrySize, 0, description.atoms);
        return description;
    }
    return std::nullopt;
}

}  // namespace AtomReader
