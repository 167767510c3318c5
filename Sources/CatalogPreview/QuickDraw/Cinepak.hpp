// The Cinepak codec ("cvid"): a frame of horizontal strips of 4 × 4 blocks, each block drawn from one
// V1 codebook entry spread over it or from four V4 entries, one per 2 × 2 patch; the codebooks hold
// luma patches with shared chroma and carry over from strip to strip. Without a colour table the
// pixels are red, green, blue; with one, the luma samples are indexes into it.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

namespace QuickDraw {

// The cases that name the frame's expected size take it as its text form.
struct CinepakError : CodecError {
    static CinepakError inconsistentHeight(std::string frame, std::int64_t height) {
        return {{"inconsistentHeight", {{"frame", std::move(frame)}, {"height", decimal(height)}}}};
    }
    static CinepakError inconsistentWidth(std::string frame, std::int64_t width) {
        return {{"inconsistentWidth", {{"frame", std::move(frame)}, {"width", decimal(width)}}}};
    }
    static CinepakError tooManyStrips(std::int64_t strips) { return {{"tooManyStrips", {{"strips", decimal(strips)}}}}; }
    static CinepakError tooManyCodebookEntries(std::int64_t number) {
        return {{"tooManyCodebookEntries", {{"number", decimal(number)}}}};
    }
    static CinepakError invalidStripId(std::int64_t id) { return {{"invalidStripId", {{"", decimal(id)}}}}; }
    // A chunk type reads as its number in upper-case hexadecimal.
    static CinepakError unsupportChunkType(std::int64_t type);
};

// Fails with CinepakError for a frame header that does not fit the picture or chunks it cannot read,
// with the reader's failure for data that ends inside a header or chunk, and with the block map's
// failures for a picture the data could not fill. Strips, chunks and vector data that end early stop
// the drawing without a failure; blocks never drawn stay zero.
Result<CodecImage, PictureError> decodeCinepak(const CodecInput& input);

}  // namespace QuickDraw
