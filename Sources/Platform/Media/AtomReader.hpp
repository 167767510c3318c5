// QuickTime and MP4 atoms read directly from a file or from bytes: the walk over the atoms of a
// range, and the extension atoms of a track's first sample description (hvcC, dvcC, vexu...),
// which the movie facts need as stored. Nothing here trusts a size: a malformed atom ends its
// walk quietly, and every walk has a fixed maximum.
#pragma once
#include "Platform/Files/ByteSource.hpp"
#include "Support/FourCharCode.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>


namespace AtomReader {

// Files and bytes are read through the one random-access source of the file layer.
using ByteSource = Files::ByteSource;

// Fields read at an offset of a source; what cannot be read whole takes the default (0, nothing).
std::uint8_t byteAt(const ByteSource& source, std::uint64_t offset);
std::uint32_t u32At(const ByteSource& source, std::uint64_t offset);
std::optional<std::string> fourCCAt(const ByteSource& source, std::uint64_t offset);

// One atom: its four-character type and its payload, the bytes after its header, as absolute offsets.
struct Atom {
    std::string type;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t length() const { return end - begin; }
};

// The most atoms one walk returns.
constexpr std::size_t maxAtoms = 4096;

// The atoms lying one after another in [begin, end). A size of 0 runs to the end of the range; a
// size of 1 takes the 64-bit size that follows (high word at most 0x3FFFFFFF, at least 16); any
// other size below 8, or one that runs past the range, ends the walk with the atoms found so far.
std::vector<Atom> children(const ByteSource& source, std::uint64_t begin, std::uint64_t end);
// The first atom of that type in the range.
std::optional<Atom> child(const ByteSource& source, const std::string& type, std::uint64_t begin, std::uint64_t end);
std::optional<Atom> child(const ByteSource& source, const std::string& type, const Atom& parent);

// The code of four characters, as written: fourCharCode("avc1").
using ::fourCharCode;

// Bytes decoded as Mac OS Roman text, in UTF-8.
std::string macRoman(std::span<const std::uint8_t> bytes);
// A four-character code as text: its bytes from the most significant down, as Mac OS Roman.
std::string fourCC(std::uint32_t code);

// The extension atoms of a sample description: payloads by type, in file order.
using ExtensionAtoms = std::map<std::string, std::vector<std::vector<std::uint8_t>>>;

// The largest extension atom kept; larger ones are left out.
constexpr std::size_t maxExtensionAtom = 1 << 20;

// The first sample description of the track with this ID, found through moov/trak/tkhd and
// mdia/minf/stbl/stsd: its data format and the atoms after a visual sample entry's fixed fields
// (nested "vexu" atoms are flattened in too, so "eyes", "stri" and "hero" appear by type).
struct SampleDescription {
    std::uint32_t format = 0;
    ExtensionAtoms atoms;
};
std::optional<SampleDescription> videoSampleDescription(const ByteSource& source, std::uint32_t trackID);

}  // namespace AtomReader
