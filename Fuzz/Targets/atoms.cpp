// QuickTime atoms: the walk of every container down a few levels, and the video sample
// description of the first tracks.
#include "Platform/Media/AtomReader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace {

bool isContainer(std::string_view type) {
    static constexpr std::array<std::string_view, 9> containers{"moov", "trak", "mdia", "minf", "stbl", "udta", "edts", "dinf", "meta"};
    for (auto container : containers)
        if (type == container) return true;
    return false;
}

// budget is shared by reference across the whole recursion, so at most 20000 atoms are visited in
// total, whatever the nesting. depth below 6 allows seven levels.
void walk(const AtomReader::ByteSource& source, std::uint64_t begin, std::uint64_t end, int depth, int& budget) {
    for (const auto& atom : AtomReader::children(source, begin, end)) {
        if (--budget < 0) return;
        // Each reported atom must lie inside the source with begin not after end; otherwise the
        // process traps so the fuzzer records a crash.
        if (atom.begin > atom.end || atom.end > source.size()) __builtin_trap();
        if (depth < 6 && isContainer(atom.type)) walk(source, atom.begin, atom.end, depth + 1, budget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Files::ByteSource source(std::span<const std::uint8_t>(data, size));
    int budget = 20000;
    walk(source, 0, size, 0, budget);
    (void)AtomReader::child(source, "moov", 0, size);
    // Tracks 1 to 3 are asked for whatever the input holds; results are discarded, since only
    // crashes matter.
    for (std::uint32_t track = 1; track <= 3; ++track) (void)AtomReader::videoSampleDescription(source, track);
    return 0;
}
