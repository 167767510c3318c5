// Catalogs of the older iView and Media Pro applications ("ivc", "mpcatalog"): the item count and
// the thumbnails of the first items, read through a chain of named chunks whose start a trailer
// gives. Thumbnails are QuickDraw pictures; a JPEG stored at its known place inside one is taken
// as it is, any other picture is drawn and encoded as PNG.
//
// The file is read piece by piece, never whole, and every offset and length read from it is
// checked against the file's size before it is used, without overflow.
#pragma once
#include "CatalogPreview/CatalogPreview.hpp"
#include "Platform/Files/ByteSource.hpp"
#include "Support/ProcessorTime.hpp"
#include "Support/Result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace IviewCatalog {

// At most this many chunks of the chain are walked.
constexpr std::size_t maxChunks = 256;
// A thumbnail picture holds 1 to this many bytes.
constexpr std::int64_t maxPictureBytes = 8388608;
// Pictures without an embedded JPEG are drawn at most this large on their longer side.
constexpr int pictureSide = 512;
// How much processor time the reading and drawing of all the thumbnails of one catalog may take
// together: the preview still draws its contact sheet and answers within seconds.
constexpr std::chrono::milliseconds thumbnailsTime{5000};

struct Chunk {
    std::uint64_t offset = 0;  // where its data starts, just after its 8-byte head
    std::uint64_t size = 0;
};

struct Container {
    std::string tag;  // "025i" (4-byte offsets) or "030i" (8-byte offsets)
    std::uint32_t itemCount = 0;
    std::map<std::string, Chunk> chunks;  // a later chunk of a name replaces an earlier one
};

// The catalog's bytes, in a file or in memory: a read gives fewer at its end, none when it cannot be read.
using ReadAt = Files::ByteSource;

// The catalog file at a path; its name is the file name without its extension.
Result<CatalogPreview, CatalogPreviewError> read(const std::string& path);

// A catalog held in memory, with the name to give it.
Result<CatalogPreview, CatalogPreviewError> read(std::span<const std::uint8_t> bytes, const std::string& name);

// A catalog of `fileSize` bytes read through `readAt`.
Result<CatalogPreview, CatalogPreviewError> read(const ReadAt& readAt, std::uint64_t fileSize, const std::string& name);

// The header, the trailer and the chunk chain.
Result<Container, CatalogPreviewError> readContainer(const ReadAt& readAt, std::uint64_t fileSize);

// The JPEG stored inside a thumbnail picture at its fixed place, if there is one.
std::optional<std::vector<std::uint8_t>> jpegInPict(std::span<const std::uint8_t> picture);

// A thumbnail picture drawn at most pictureSide pixels large and encoded as PNG; nothing when it
// does not decode, is one flat colour, or is not read and drawn to its end by the deadline, in the
// calling thread's processor time (by default, a single picture's own drawing time).
std::optional<std::vector<std::uint8_t>> rendered(std::span<const std::uint8_t> picture,
                                                  std::optional<ProcessorTime::Deadline> deadline = std::nullopt);

}  // namespace IviewCatalog
