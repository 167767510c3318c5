// The cut-short test: each format's check on bytes, and the whole test on a file of each kind.
#include "Decoding/CutShort.hpp"
#include "FuzzSupport.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One memory file serves every run and is overwritten by each input.
    static FuzzSupport::MemoryFile file;
    static const std::array<std::string, 7> identifiers{"public.jpeg", "public.png", "public.jpeg-2000", "public.heic",
                                                       "public.avif", "public.jpeg-xl", "public.tiff"};
    if (size < 1) return 0;
    // The first byte picks the identifier: 9 % 7 = 2 chooses "public.jpeg-2000". The remaining
    // bytes go to every check, including the whole test on the file.
    const std::string& identifier = identifiers[data[0] % identifiers.size()];
    std::span<const std::uint8_t> bytes(data + 1, size - 1);
    (void)CutShort::jpegEndsEarly(bytes);
    (void)CutShort::pngEndsEarly(bytes);
    (void)CutShort::jpeg2000EndsEarly(bytes);
    (void)CutShort::boxesOverrun(bytes, 0);
    (void)CutShort::zlibStreamEnds(bytes);
    (void)CutShort::containsEOC(bytes, 0);
    (void)CutShort::endsEarly(file.write(bytes), identifier);
    return 0;
}
