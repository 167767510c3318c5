// Encodes pictures as WebP files through libwebp's simple encoding interface.
#pragma once
#include "CatalogPreview/DecodeError.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Support/Result.hpp"

#include <cstdint>
#include <vector>

namespace WebPEncoder {

// A lossy WebP file at libwebp's quality factor, handed over unchanged: a quality outside 0 to
// 100, or a side of 16384 pixels or more, is refused by the library and fails with encodeFailed.
// Colours reach the encoder in sRGB with straight alpha, so half-transparent pixels keep their colour.
Result<std::vector<std::uint8_t>, DecodeError> encode(const PlatformImage::Picture& picture, float quality);

// A lossless WebP file of the same pixels.
Result<std::vector<std::uint8_t>, DecodeError> encodeLossless(const PlatformImage::Picture& picture);

// What writing a file failed of: the encoder (encodeFailed, invalidDimensions), or the file's
// write, with the system's error number.
struct WriteError {
    DecodeError error = DecodeError::encodeFailed;
    int systemError = 0;  // above 0 when the file's write failed
};

// The same files, lossy or lossless, written into an open file as the encoder makes them: its
// bytes are never held whole. Gives the bytes written. The picture is let go of once the encoder
// holds its own planes of it, before it encodes: a caller that holds it only to write it hands it
// over.
Result<std::uint64_t, WriteError> encodeInto(PlatformImage::Picture picture, bool lossless, float quality,
                                             int descriptor);

// The picture as encodeInto writes it without a copy of its own: an opaque picture that is not
// untagged 8-bit RGB brought to sRGB at three samples a pixel for a lossy file, any other handed
// back as it is. A caller that holds the picture only to write it hands it over: the picture is let
// go of once copied, before the encoder's planes and tokens are held beside the copy.
PlatformImage::Picture readied(PlatformImage::Picture picture, bool lossless);

// What writing a picture as WebP holds at its peak, in bytes a pixel of the picture, for an 8-bit
// picture without alpha, one with alpha, and a deep one: the picture it is handed (let go of once
// libwebp holds its own planes of it), the 8-bit RGBA copy made of a picture with alpha or written
// losslessly (let go of in turn), libwebp's planes (YUV and alpha for a lossy file, ARGB words for
// a lossless one), and what the encoder holds as the content asks, at least (the cheapest content:
// one colour) or at most (the costliest: noise in every sample).
enum class Content { least, most };
PlatformImage::KeptBytes heldBytesPerPixel(bool lossless, Content content);

}  // namespace WebPEncoder
