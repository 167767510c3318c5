// Catalog thumbnails decoded for drawing, no larger than the cell they are drawn in: the size a
// file declares is never what decides how much is decoded. Private to the contact sheet.
#pragma once
#include "Platform/Image/ThumbnailCodecs.hpp"
#include "Support/ProcessorTime.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ThumbnailDecoding {

// Premultiplied 8-bit RGBA rows, top row first, tightly packed.
using DecodedThumbnail = PlatformImage::ThumbnailCodecs::Pixels;

// How much processor time the thumbnails of one sheet may take to decode, all of them and every
// thread that decodes them together: the request still has to draw, encode and answer within its
// few seconds. Processor time, so that a sheet shows the same thumbnails on a busy machine.
constexpr std::chrono::milliseconds sheetTime{4000};

// Pictures the general road decodes whole (it cannot read them at a reduced scale) are refused
// from their header past sixteen times the pixels of their cell, never below 4 Mi pixels (what
// catalogs store decodes in moments) and never above 16 Mi: this bounds the memory a sheet holds
// as much as its time.
constexpr std::int64_t cellPixelsFactor = 16;
constexpr std::int64_t leastRefusedPixels = std::int64_t{4} << 20;
constexpr std::int64_t mostDecodedPixels = std::int64_t{16} << 20;
// How many stored pixels a whole decode is taken to read in a second of processor time: a picture
// whose header says it cannot be read within its share at this pace is refused before it starts.
constexpr std::int64_t pixelsPerSecond = std::int64_t{20} << 20;

// The least share a thumbnail is given while the sheet's time lasts: an ordinary thumbnail
// decodes in milliseconds, but an even share of a few seconds over two dozen cells would leave
// sound thumbnails of some size out.
constexpr std::chrono::milliseconds leastShare{500};

// The share of a thumbnail that starts now, with `left` of the sheet's time and `remaining`
// thumbnails (itself among them) still to come: an even share of what is left, so that a quick
// thumbnail leaves more to those after it and a slow one cannot starve them, at least
// `leastShare`, never more than is left. Nothing once the sheet's time is spent.
ProcessorTime::Duration shareOf(ProcessorTime::Duration left, std::size_t remaining);

// The time one thumbnail may take: its share of the sheet's time, counted by the meter of the
// thread that decodes it, and never past the end of the sheet's time, which the other threads
// spend too. Made and asked on that thread only.
class Share {
public:
    Share(ProcessorTime::Meter& sheet, std::size_t remaining)
        : sheet_(&sheet), start_(sheet.charged()), share_(shareOf(sheet.left(), remaining)) {}
    bool passed() { return sheet_->charged() - start_ >= share_ || sheet_->passed(); }
    ProcessorTime::Duration left() {
        const auto spent = sheet_->charged() - start_;
        return std::min(spent >= share_ ? ProcessorTime::Duration{0} : share_ - spent, sheet_->left());
    }

private:
    ProcessorTime::Meter* sheet_;
    ProcessorTime::Duration start_;
    ProcessorTime::Duration share_;
};

// The first picture of the bytes, fitted within side x side pixels (never enlarged); nothing when
// the bytes do not decode. A JPEG comes instead at the smallest of libjpeg's fast scales (1/1,
// 1/2, 1/4, 1/8) whose long side still reaches `side` or its stored size: under twice the side,
// or an eighth of a large stored size (at most 512 pixels); it is drawn scaled down to its cell.
// Nothing, too, when its share passes before the picture is decoded, or when its header shows a
// picture the general road would decode whole that is too large for the cell or its share.
std::optional<DecodedThumbnail> decode(std::span<const std::uint8_t> bytes, int side, Share* share = nullptr);

// The same picture when the bytes take one of this component's own decoders (WebP, JPEG), which
// keep no state between calls and may run on any thread at once; nothing when they decline (a
// lossless WebP, or a lossy one with alpha, of more than `leastRefusedPixels` stored pixels, a JPEG
// of a side past 4096 among others), and decode() then takes the general picture road, which
// stays on the calling thread. A lossy WebP is taken at any size, its decode ended when the share
// passes.
std::optional<DecodedThumbnail> decodeOwn(std::span<const std::uint8_t> bytes, int side, Share* share = nullptr);

}  // namespace ThumbnailDecoding
