// Signatures: 20 x 20 gray pictures (400 bytes, rows from the top, 0 black) that the host compares
// to find near-duplicates. Flat borders are trimmed first so that mats and letterboxing do not
// dominate.
#pragma once
#include "Decoding/Sphere.hpp"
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

// The small picture each road that reads a file gives, at most pictureEdge on its long side;
// nothing when the file yields none.
// A QuickTime VR movie's poster.
std::optional<Source> quickTimeVRPoster(const std::filesystem::path& path);
// A movie's poster frame, under the request's packing and projection.
std::optional<Source> moviePoster(const std::filesystem::path& path, const std::optional<FramePacking>& packing,
                                  const std::optional<VideoProjection>& projection);
// The default poster view of a 360-degree frame.
std::optional<PlatformImage::Picture> videoSpherePoster(const std::filesystem::path& path,
                                                        std::optional<std::int64_t> orientation,
                                                        const std::optional<FramePacking>& packing,
                                                        const VideoProjection& projection);
// The default poster view of a photo sphere.
std::optional<PlatformImage::Picture> spherePoster(const std::filesystem::path& path,
                                                   std::optional<std::int64_t> orientation, const Sphere::Found& found);
// The eye of a stereo pair that the packing names.
std::optional<PlatformImage::Picture> framePackedImage(const std::filesystem::path& path,
                                                       std::optional<std::int64_t> orientation,
                                                       const FramePacking& packing);
// A QuickDraw picture.
std::optional<PlatformImage::Picture> quickDrawImage(const std::filesystem::path& path);
// Any other picture, upright; a stereo picture by the eye that "decode" shows.
std::optional<PlatformImage::Picture> pictureImage(const std::filesystem::path& path,
                                                   std::optional<std::int64_t> orientation);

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
