// QuickDraw pictures (PICT): whether a file is one, by its extension, its content type and the
// picture header at the start of its data, and its decoding.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Support/ProcessorTime.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace PICTDecoder {

// Extensions (lower case) whose files count as pictures only when their bytes carry a header.
constexpr std::array<std::string_view, 1> contentCheckedExtensions{"pic"};
// The signature test reads no more than this: a 512-byte file header and the picture's own.
constexpr std::size_t signatureBytes = 530;

// Whether the file at a path is decoded as a QuickDraw picture. Never fails: a file that cannot
// be examined is not one.
bool handles(const std::filesystem::path& path);

// Whether a regular file carries a picture header at offset 512 (behind the file header) or at
// offset 0, and is not recognised as another picture format by its first bytes.
bool hasSignature(const std::filesystem::path& path);

// Whether a content type says nothing of the file: a dynamic type, "public.data" or
// "public.unix-executable".
bool isUntyped(const ContentType::Type& type);

// Whether the first bytes of a file (at most signatureBytes) of this total length carry a picture
// header at offset 512 or, failing that, at offset 0.
bool signature(std::span<const std::uint8_t> head, std::uint64_t totalLength);

struct Decoded {
    PlatformImage::Picture picture;
    PropertyMap properties;  // a rendered picture: "PixelWidth" and "PixelHeight" of its frame
    std::string format;      // "PICT", or the format found behind a picture name ("JPEG")
    // False when the reading or drawing stopped at its deadline before the picture's end: the
    // picture holds what was drawn by then, as for a picture cut short in its file.
    bool drawnToEnd = true;
};

// AddressSanitizer makes the same reading and drawing three to four times as costly in processor
// time: a sanitizer build gives each picture three times the time, so that it draws what a release
// build draws.
#if defined(__SANITIZE_ADDRESS__)
constexpr int sanitizerSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int sanitizerSlowdown = 3;
#else
constexpr int sanitizerSlowdown = 1;
#endif
#else
constexpr int sanitizerSlowdown = 1;
#endif

// How much processor time one picture may take to be read and drawn, both on one clock, when the
// caller sets no deadline of its own: the request still has to encode and answer within about two
// seconds.
constexpr std::chrono::milliseconds drawingTime{1000 * sanitizerSlowdown};

// Why a picture did not decode: one of the shared decoding failures, or the text of what could
// not be read (the file, or the picture's header).
class Error {
public:
    Error(DecodeError failure) : failure_(failure) {}
    static Error unreadable(std::string text) {
        Error error(DecodeError::noImage);
        error.text_ = std::move(text);
        return error;
    }
    // A picture whose drawing at the asked size would pass the caller's limit; it holds the size
    // of the picture's frame.
    static Error tooLarge(std::int64_t frameWidth, std::int64_t frameHeight) {
        Error error(DecodeError::noImage);
        error.text_ = "the picture would be drawn larger than allowed";
        error.frame_ = {frameWidth, frameHeight};
        return error;
    }
    // The frame of a picture refused as too large to draw.
    std::optional<std::pair<std::int64_t, std::int64_t>> oversizedFrame() const { return frame_; }
    // The shared failure, when it is one.
    std::optional<DecodeError> decodeError() const {
        return text_.empty() ? std::optional<DecodeError>(failure_) : std::nullopt;
    }
    // The text the host receives as "error".
    std::string description() const { return text_.empty() ? ::description(failure_) : text_; }

private:
    DecodeError failure_;
    std::string text_;
    std::optional<std::pair<std::int64_t, std::int64_t>> frame_;
};

// Whether a picture smaller than maxPixel is drawn larger, up to maxPixel.
enum class Enlarge { never, toMaxPixel };

// The picture of a recognised file, no larger than maxPixel (enlarged to it when asked). The
// picture is drawn once, at that size; a drawing of more than maxDrawnPixels is refused before it
// is made (Error::tooLarge). Bytes of another picture format behind a picture name decode as that
// format.
Result<Decoded, Error> decode(const std::filesystem::path& path, int maxPixel, Enlarge enlarge,
                              std::optional<std::uint64_t> maxDrawnPixels = std::nullopt);

// The same for the bytes of a whole file, with or without its 512-byte file header; `label`
// names the picture in the log.
Result<Decoded, Error> decodeFile(std::vector<std::uint8_t> bytes, int maxPixel, Enlarge enlarge,
                                  const std::optional<std::string>& label = std::nullopt,
                                  std::optional<std::uint64_t> maxDrawnPixels = std::nullopt);

// Picture bytes without the 512-byte file header (a picture resource, a catalog thumbnail), no
// larger than maxPixel and never enlarged, read and drawn by a deadline of the calling thread's
// processor time (by default, drawingTime from now).
Result<Decoded, Error> decodeResource(std::span<const std::uint8_t> resource, int maxPixel,
                                      std::optional<ProcessorTime::Deadline> deadline = std::nullopt);

// Bytes of another picture format behind a picture name, decoded as that format: nothing when no
// other format claims them, or their picture is blank.
std::optional<Decoded> mislabeledFallback(std::span<const std::uint8_t> data, int maxPixel);

}  // namespace PICTDecoder
