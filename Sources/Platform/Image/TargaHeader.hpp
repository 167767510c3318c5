// A Targa file's header, and whether the system's picture loaders (those the system's thumbnailer
// runs) draw the picture it describes: the picture layer leaves those to the system's thumbnail and
// reads the others as before, and the fallback sizes what the thumbnailer draws by it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace TargaHeader {

struct Header {
    std::uint8_t mapType = 0;
    std::uint8_t imageType = 0;
    std::uint8_t mapEntryBits = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t bits = 0;
    std::uint8_t descriptor = 0;
};

// The first 18 bytes of a file read as a Targa header; nothing where fewer are given. Nothing here
// tells that the file is a Targa: a Targa has no signature.
std::optional<Header> read(std::span<const std::uint8_t> head);

// Whether the system's picture loaders draw it: a colour map's pixels of 8 bits through a map of 15
// to 32 bits (any colour map type but none stands for one), true colour of 16, 24 or 32 bits, gray
// of 8 bits or of 16 with alpha, each stored as it is or run-length coded, rows not interleaved, and
// sides above 0. Any other (15-bit true colour among them) they refuse.
bool drawnBySystemLoaders(const Header& header);

// Whether it is 15-bit true colour (image type 2 or 10), which the system's loaders refuse and the
// catch-all loader reads.
bool fifteenBitTrueColour(const Header& header);

// What the catch-all loader's pixel cache holds of the whole picture: 8 bytes a pixel.
std::uint64_t catchAllBytes(const Header& header);

// Whether the picture they draw has alpha: that of 16 and 32 bits, and of a map's 32-bit colours.
bool drawnWithAlpha(const Header& header);

}  // namespace TargaHeader
