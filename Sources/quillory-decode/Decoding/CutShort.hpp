// Tells whether a picture file stops before its picture data does, from the file's own structure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace Files {
class BoundedFile;
}

namespace CutShort {

// Files larger than this are not read for the test: they count as complete.
constexpr std::uintmax_t maxFileBytes = std::uintmax_t{1} << 30;

// True only on positive evidence that the file ends early: JPEG, PNG, JPEG 2000 and the
// box-structured formats (HEIC, HEIF, AVIF, JPEG XL) are read; every other type, and every file
// that cannot be read or understood, is not cut short.
// `imageData`, when the picture was made from the first part of a PNG's image data alone (an
// interlaced picture's early passes), is how many bytes that part inflates to: the PNG's data is
// inflated no further than that, and a stream that gives that many bytes counts as whole, so the
// test costs what the picture cost, however large the rest of the stream would inflate.
bool endsEarly(const std::filesystem::path& path, const std::string& identifier,
               std::optional<std::uint64_t> imageData = std::nullopt);
// The same for a file already open: read through its descriptor, never opened again, and never
// held whole. The box-structured formats are walked box header by box header; JPEG, PNG and JPEG
// 2000 files, whose tests look into their coded data, through a window that moves with the walk
// (PNG image data a piece at a time into the decompressor).
bool endsEarly(const Files::BoundedFile& file, const std::string& identifier,
               std::optional<std::uint64_t> imageData = std::nullopt);

// The tests of each structure, over the whole file.
bool jpegEndsEarly(std::span<const std::uint8_t> data);
bool pngEndsEarly(std::span<const std::uint8_t> data, std::optional<std::uint64_t> imageData = std::nullopt);
bool jpeg2000EndsEarly(std::span<const std::uint8_t> data);
// True when a box claims more bytes than remain, false when the boxes fit, nothing when the
// bytes are no boxes.
std::optional<bool> boxesOverrun(std::span<const std::uint8_t> data, std::size_t start);
std::optional<bool> boxesOverrun(const Files::BoundedFile& file, std::uint64_t start);
// True when the zlib stream (its 2-byte header first) reaches its end.
bool zlibStreamEnds(std::span<const std::uint8_t> data);
bool containsEOC(std::span<const std::uint8_t> data, std::size_t start);

}  // namespace CutShort
