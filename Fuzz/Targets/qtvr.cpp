// QuickTime VR movies: the kind of movie, then the panorama (nodes, views, tiles) and its
// geometry, all from the movie's bytes.
#include "Decoding/QTVR.hpp"
#include "Platform/Media/AtomReader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Files::ByteSource source(std::span<const std::uint8_t>(data, size));
    (void)QTVR::sniff(source);
    (void)QTVR::movieHeader(source);
    if (auto panorama = QTVR::read(source)) (void)QTVR::geometry(*panorama);
    return 0;
}
