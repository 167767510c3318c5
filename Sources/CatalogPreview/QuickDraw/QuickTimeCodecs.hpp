// Which codec decodes the QuickTime image data inside a picture, by the description's codec type:
// one row per codec in one table. A row without a decoder hands its data on unchanged.
//
// A codec decodes to pixels (decode) or, as the QuickTake decoder does, to a planar YUV 4:2:0 picture
// that the platform converts when the picture is drawn (decodePlanar).
#pragma once
#include "CatalogPreview/QuickDraw/Blitting.hpp"

#include <span>
#include <string_view>

namespace QuickDraw {

// How a row's code is compared with the description's: as the four characters exactly, or as the
// characters a code begins with (every code beginning with "dv" is a DV frame).
enum class CodeMatch { exact, prefix };

// Whether the codec's pixels are indexes, and so cannot decode without the description's colour table.
enum class ColourTable { optional, required };

using PlanarDecode = Result<YUV420Image, PictureError> (*)(const CodecInput&);

struct QuickTimeCodec {
    std::string_view typeCode;
    std::string_view name;
    CodecDecode decode;  // nullptr (and no decodePlanar): the data stays as stored, for the picture decoder
    CodeMatch match = CodeMatch::exact;
    ColourTable colourTable = ColourTable::optional;
    PlanarDecode decodePlanar = nullptr;
};

std::span<const QuickTimeCodec> quickTimeCodecs();
// The first row whose code matches `typeCode`, or nullptr.
const QuickTimeCodec* findQuickTimeCodec(std::string_view typeCode);

}  // namespace QuickDraw
