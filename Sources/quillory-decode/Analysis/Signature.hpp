// Signatures: 20 x 20 gray pictures (400 bytes, rows from the top, 0 black) that the host compares
// to find near-duplicates. Flat borders are trimmed first so that mats and letterboxing do not
// dominate.
#pragma once
#include "Platform/Image/Picture.hpp"
#include "Protocol/DecodeRecords.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace Signature {

constexpr int side = 20;
// Every route decodes its picture at most this long on its long side.
constexpr int pictureEdge = 96;
// A row or column whose gray values span at least this much holds content.
constexpr int contentRange = 7;

struct Source {
    PlatformImage::Picture picture;
    bool blank = false;  // a movie frame that looked blank
};

// A small picture of what the file shows, or nothing when it yields none. Never fails.
std::optional<Source> sourceImage(const std::filesystem::path& path, std::optional<std::int64_t> orientation,
                                  const std::optional<FramePacking>& packing,
                                  const std::optional<VideoProjection>& projection);

// The small picture of catalog thumbnail bytes, or nothing when they do not decode.
std::optional<PlatformImage::Picture> thumbnailImage(std::span<const std::uint8_t> bytes);

// The 400-byte signature of a picture; nothing for an empty one.
std::optional<std::vector<std::uint8_t>> grid(const PlatformImage::Picture& picture);

struct Box {
    int left = 0;
    int top = 0;
    int right = 0;   // exclusive
    int bottom = 0;  // exclusive
    bool operator==(const Box&) const = default;
};

// The part of a gray picture (rows of exactly width bytes) inside its flat borders: at most a
// third is trimmed from each side, and a box thinner than 4 pixels gives the whole picture.
Box contentBox(std::span<const std::uint8_t> gray, int width, int height);

}  // namespace Signature
