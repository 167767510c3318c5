// Any failure met while a picture's opcode is read: the reader's and parser's own, PackBits rows,
// and QuickTime image data. Its text is the failing case's, rendered as every legacy-picture
// failure is.
#pragma once
#include "CatalogPreview/QuickDraw/CodecErrors.hpp"
#include "CatalogPreview/QuickDraw/PackBit.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawErrors.hpp"
#include "CatalogPreview/QuickDraw/QuickTimeError.hpp"
#include "Platform/Media/VideoDecoder.hpp"

#include <string>
#include <variant>

namespace QuickDraw {

struct PictureError {
    std::variant<QuickDrawError, PackbitError, QuickTimeError, CodecError, Media::CallError> error;

    PictureError(QuickDrawError error) : error(std::move(error)) {}
    PictureError(PackbitError error) : error(std::move(error)) {}
    PictureError(QuickTimeError error) : error(std::move(error)) {}
    PictureError(CodecError error) : error(std::move(error)) {}  // any codec's own, whatever its case
    PictureError(Media::CallError error) : error(std::move(error)) {}  // the platform video decoder's

    std::string description() const {
        return std::visit([](const auto& failure) { return failure.description(); }, error);
    }
};

}  // namespace QuickDraw
