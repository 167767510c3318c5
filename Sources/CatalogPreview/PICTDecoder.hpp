// QuickDraw pictures (PICT): whether a file is one, by its extension, its content type and the
// picture header at the start of its data, and its decoding.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Types/ContentType.hpp"
#include "Support/PropertyValue.hpp"
#include "Support/Result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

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
    PropertyMap properties;
    std::string format;  // "PICT"
};

// Whether a picture smaller than maxPixel is drawn larger, up to maxPixel.
enum class Enlarge { never, toMaxPixel };

// The picture of a recognised file, no larger than maxPixel (enlarged to it when asked).
// FIXME: QuickDraw pictures are not rendered: every call fails with DecodeError::noImage.
Result<Decoded, DecodeError> decode(const std::filesystem::path& path, int maxPixel, Enlarge enlarge);

}  // namespace PICTDecoder
