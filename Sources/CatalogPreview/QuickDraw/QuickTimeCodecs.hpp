// Which codec decodes the QuickTime image data inside a picture, by the description's codec type:
// one row per codec in one table. A row without a decoder hands its data on unchanged.
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

#include <span>
#include <string_view>

struct QuickTimeCodec {
    std::string_view typeCode;  // the four characters, compared exactly
    std::string_view name;
    CodecDecode decode;  // nullptr: the data stays as stored, for the picture decoder
};

std::span<const QuickTimeCodec> quickTimeCodecs();
// The row whose code is `typeCode`, or nullptr.
const QuickTimeCodec* findQuickTimeCodec(std::string_view typeCode);
