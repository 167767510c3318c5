// What a job of this program's workers (a document drawn, a picture decoded) reads from its
// arguments and writes on its standard output, and how the service reads a picture back.
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Support/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace WorkerJob {

// A whole decimal number of an argument; nothing for any other text.
std::optional<std::int64_t> number(const std::string& text);

// A picture is written as "P" and its head (width, height, colour model, sample, alpha, whether
// linear, row bytes, and the sizes of its profile and of its pixels, each 8 bytes little-endian),
// then its profile and pixels as they are; a failure as "E" and a thumbnail error's number.
inline constexpr std::size_t pictureHeadBytes = 1 + 9 * 8;
std::vector<std::uint8_t> pictureHeader(const PlatformImage::Picture& picture);
// The picture or the failure of such an answer held whole; undecodable for bytes that are neither.
Result<PlatformImage::Picture, PlatformImage::ThumbnailError> deserialized(std::span<const std::uint8_t> bytes);

// Writes to standard output until all is written; false when a write fails.
bool writeAll(std::span<const std::uint8_t> bytes);
bool writeError(PlatformImage::ThumbnailError error);
// The picture's header, then its profile and pixels straight from where they are.
bool writePicture(const PlatformImage::Picture& picture);

}  // namespace WorkerJob
