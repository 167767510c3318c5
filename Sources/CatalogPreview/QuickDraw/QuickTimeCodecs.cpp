/*
 * Keeps one table of QuickTime codecs, keyed by an image description's type code, and looks a code
 * up in it. Rows are tried in order and the first match wins, so a prefix row takes every code
 * that begins with its characters.
 */
#include "CatalogPreview/QuickDraw/QuickTimeCodecs.hpp"

#include "CatalogPreview/QuickDraw/Animation.hpp"
#include "CatalogPreview/QuickDraw/Cinepak.hpp"
#include "CatalogPreview/QuickDraw/DV.hpp"
#include "CatalogPreview/QuickDraw/IntelRaw.hpp"
#include "CatalogPreview/QuickDraw/MacPaint.hpp"
#include "CatalogPreview/QuickDraw/Planar.hpp"
#include "CatalogPreview/QuickDraw/QuickTake.hpp"
#include "CatalogPreview/QuickDraw/QuickTimeGraphics.hpp"
#include "CatalogPreview/QuickDraw/RoadPizza.hpp"
#include "CatalogPreview/QuickDraw/Targa.hpp"
#include "CatalogPreview/QuickDraw/Yuv2.hpp"

namespace QuickDraw {

namespace {
// An earlier row wins when a code matches two rows. The "qktk" row has only a planar decoder, and
// "smc " needs the colour table.
constexpr QuickTimeCodec codecs[] = {
    {"rpza", "Road Pizza", decodeRoadPizza},
    {"yuv2", "Component Y'CbCr", decodeYuv2},
    {"8BPS", "Planar", decodePlanar},
    {"PNTG", "MacPaint", decodeMacPaint},
    {"rle ", "Animation", decodeAnimation},
    {"smc ", "QuickTime Graphics", decodeQuickTimeGraphics, CodeMatch::exact, ColourTable::required},
    {"tga ", "Targa", decodeTarga},
    {"YVU9", "Intel Raw", decodeIntelRaw},
    {"cvid", "Cinepak", decodeCinepak},
    {"qktk", "QuickTake 100", nullptr, CodeMatch::exact, ColourTable::optional, decodeQuickTake},
    {"dv", "DV", decodeDV, CodeMatch::prefix},
    {"h263", "H.263", decodeDV},
};
}  // namespace

std::span<const QuickTimeCodec> quickTimeCodecs() { return codecs; }

const QuickTimeCodec* findQuickTimeCodec(std::string_view typeCode) {
    for (const auto& codec : codecs) {
        // Exact rows compare the whole code; prefix rows compare only the row's own characters, so
        // "dvc " matches the "dv" row.
        const bool matches = codec.match == CodeMatch::exact ? typeCode == codec.typeCode
                                                             : typeCode.starts_with(codec.typeCode);
        if (matches) return &codec;
    }
    return nullptr;
}

}  // namespace QuickDraw
