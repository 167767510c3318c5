// What a movie reader keeps of one "trak" atom: its ID, handler, size, references, where its
// media lies, its sample description and, when asked for, its samples. Reading never fails: what
// is missing or short keeps its default, and a sample table that does not add up gives fewer samples.
#pragma once
#include "Platform/Media/AtomReader.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace AtomReader {

struct Sample {
    std::int64_t offset = 0;  // in the file
    std::int64_t size = 0;
    bool operator==(const Sample&) const = default;
};

// The largest sample description entry read whole.
constexpr std::uint32_t maxSampleDescription = 16 << 20;
// The most samples one track's table gives.
constexpr std::size_t maxSamplesPerTrack = 1 << 20;

struct Track {
    std::uint32_t id = 0;
    std::optional<std::string> handler;  // the handler's component subtype ("qtvr", "pano", "vide")
    double width = 0, height = 0;        // from the track header
    std::map<std::string, std::vector<std::uint32_t>> references;  // "pano", "imgt"... to track IDs
    std::vector<Sample> samples;         // filled by withSamples
    bool dataIsInFile = true;            // false when the first data reference names another file
    std::optional<Atom> stsd;
    std::optional<Atom> stbl;

    // Reads a track without its samples.
    static Track read(const ByteSource& source, const Atom& trak);
    // Fills `samples` from the sample table, at most `limit` of them (and maxSamplesPerTrack).
    void withSamples(const ByteSource& source, std::size_t limit);

    enum class DescriptionFault { missing, cutShort };
    // The bytes of the first sample description entry, its size and format fields included; an
    // entry larger than maxSampleDescription counts as cut short.
    Result<std::vector<std::uint8_t>, DescriptionFault> sampleDescription(const ByteSource& source) const;
    // The data format of the first sample description entry, when there is one.
    std::optional<std::string> dataFormat(const ByteSource& source) const;
};

// The samples a sample table lays out: sizes from stsz, chunks from stco or co64, and runs of
// samples a chunk from stsc; at most `limit`.
std::vector<Sample> sampleTable(const ByteSource& source, const Atom& stbl, std::size_t limit);

}  // namespace AtomReader
