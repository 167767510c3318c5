// Catalog thumbnails decoded for drawing, no larger than the cell they are drawn in: the size a
// file declares is never what decides how much is decoded. Private to the contact sheet.
#pragma once
#include "Platform/Image/ThumbnailCodecs.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ThumbnailDecoding {

// Premultiplied 8-bit RGBA rows, top row first, tightly packed.
using DecodedThumbnail = PlatformImage::ThumbnailCodecs::Pixels;

using Clock = std::chrono::steady_clock;

// How long the thumbnails of one sheet may take to decode, all of them together: the request
// still has to draw, encode and answer within its few seconds.
constexpr std::chrono::milliseconds sheetTime{4000};

// Pictures the general road decodes whole (it cannot read them at a reduced scale) are refused
// from their header past sixteen times the pixels of their cell, never below 4 Mi pixels (what
// catalogs store decodes in moments) and never above 16 Mi: this bounds the memory a sheet holds
// as much as its time.
constexpr std::int64_t cellPixelsFactor = 16;
constexpr std::int64_t leastRefusedPixels = std::int64_t{4} << 20;
constexpr std::int64_t mostDecodedPixels = std::int64_t{16} << 20;
// How many stored pixels a whole decode is taken to read in a second: a picture whose header says
// it cannot be read by its deadline at this pace is refused before it starts.
constexpr std::int64_t pixelsPerSecond = std::int64_t{20} << 20;

// The least share a thumbnail is given while the sheet's time lasts: an ordinary thumbnail
// decodes in milliseconds, but on a busy machine an even share of a few seconds over two dozen
// cells would leave sound thumbnails out.
constexpr std::chrono::milliseconds leastShare{500};

// The end of the share of a thumbnail that starts now, with `remaining` thumbnails (itself
// among them) still to come before the sheet's end, decoded by `workers` threads side by side:
// an even share of what is left for each thread, so that a quick thumbnail leaves more to those
// after it and a slow one cannot starve them, at least `leastShare`, never past the end. Now
// itself once the end has passed.
Clock::time_point shareEnd(Clock::time_point now, Clock::time_point end, std::size_t remaining,
                           std::size_t workers = 1);

// The first picture of the bytes, fitted within side x side pixels (never enlarged); nothing when
// the bytes do not decode. A JPEG comes instead at the smallest of libjpeg's fast scales (1/1,
// 1/2, 1/4, 1/8) whose long side still reaches `side` or its stored size: under twice the side,
// or an eighth of a large stored size (at most 512 pixels); it is drawn scaled down to its cell.
// Nothing, too, when the deadline passes before the picture is decoded, or when its header shows
// a picture the general road would decode whole that is too large for the cell or its time.
std::optional<DecodedThumbnail> decode(std::span<const std::uint8_t> bytes, int side,
                                       std::optional<Clock::time_point> deadline = std::nullopt);

// The same picture when the bytes take one of this component's own decoders (WebP, JPEG), which
// keep no state between calls and may run on any thread at once; nothing when they decline, and
// decode() then takes the general picture road, which stays on the calling thread.
std::optional<DecodedThumbnail> decodeOwn(std::span<const std::uint8_t> bytes, int side,
                                          std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace ThumbnailDecoding
