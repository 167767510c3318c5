// Picture comments: the short comment (a kind) and the long one (a kind, a size and data). The kinds
// that matter for drawing are read into payloads; the rest keep their raw bytes.
#pragma once
#include "CatalogPreview/QuickDraw/PictureError.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawColor.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawPolygon.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawRect.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawText.hpp"
#include "CatalogPreview/QuickDraw/TypeCode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace QuickDraw {

enum class CommentType : std::uint16_t {
    groupBegin = 0, groupEnd = 1, proprietary = 100, macDrawBegin = 130, macDrawEnd = 131, groupedBegin = 140,
    groupedEnd = 141, bitmapBegin = 142, bitmapEnd = 143, textBegin = 150, textEnd = 151, stringBegin = 152,
    stringEnd = 153, textCenter = 154, lineLayoutOff = 155, lineLayoutOn = 156, lineLayoutClient = 157,
    polyBegin = 160, polyEnd = 161, polyCurve = 162, polyIgnore = 163, polySmooth = 164, polyClose = 165,
    arrow1 = 170, arrow2 = 171, arrow3 = 172, arrowEnd = 173, dashedLineBegin = 180, dashedLineEnd = 181,
    setLineWidth = 182, postscriptStart = 190, postscriptEnd = 191, postscriptHandle = 192, postscriptFile = 193,
    textIsPostscript = 194, resourcePostscript = 195, postscriptBeginNoSave = 196, setGrayLevel = 197,
    rotateBegin = 200, rotateEnd = 201, rotateCenter = 202, formsPrinting = 210, endFormsPrinting = 211,
    picAutoNap = 214, picAutoWake = 215, picManNap = 216, picManWake = 217, iccColorProfile = 224, creator = 498,
    scale = 499, bitmapThinBegin = 1000, bitmapThinEnd = 1001, picLasso = 12345, unknown = 0xFFFF,
};

// The kind of a raw value; `unknown` for values the table does not name.
CommentType commentTypeFromRaw(std::uint16_t rawValue);
std::string description(CommentType type);  // the case name

enum class IccProfileSelector : std::uint32_t { iccBegin = 0, iccContinuation = 1, iccEnd = 2 };

struct GradientDescription {
    enum class Type { linear, radial };
    Type type = Type::linear;
    std::int64_t angleDegrees = 0;  // linear gradients
    std::vector<QDColor> colors;
};

// A text-begin comment's rotation and layout, applied to the text state.
struct TextPictPayload {
    QDTextPictRecord textPictRecord;
};
// A text-centre comment: the rotation centre relative to the text origin.
struct TextCenterPayload {
    QDDelta center;
};
// A line-width comment: both components of the pen size.
struct LineWidthPayload {
    FixedPoint width;
};

struct CommentPayload {
    struct NoPayload {};
    struct Data {
        MacTypeCode creator;
        std::vector<std::uint8_t> data;
    };
    struct PostScript {
        std::string source;
    };
    struct PolySmooth {
        PolygonOptions verb;
    };
    struct CanvasUnknown {
        std::uint16_t code;
        std::vector<std::uint8_t> data;
    };
    struct CanvasEnd {};
    struct Creator {
        MacTypeCode creator;
        QDRect frame;
    };
    struct Color {
        MacTypeCode creator;
        QDColor color;
        std::optional<std::uint16_t> selector;
    };
    struct Unknown {
        std::uint16_t rawType;
        std::vector<std::uint8_t> data;
    };
    struct IccColorProfile {
        IccProfileSelector selector;
        std::optional<std::vector<std::uint8_t>> data;
    };
    struct Gradient {
        MacTypeCode creator;
        GradientDescription gradient;
    };
    struct GradientEnd {
        MacTypeCode creator;
    };
    struct ClarisUnknown {
        std::int16_t code;
        std::vector<std::uint8_t> data;
    };

    std::variant<NoPayload, Data, PostScript, TextPictPayload, TextCenterPayload, LineWidthPayload, PolySmooth,
                 CanvasUnknown, CanvasEnd, Creator, Color, Unknown, IccColorProfile, Gradient, GradientEnd,
                 ClarisUnknown>
        value;

    std::string description() const;
};

struct CommentOp {
    bool longComment = false;
    CommentType kind = CommentType::unknown;
    CommentPayload payload;
    bool canCull() const { return true; }

    // Fills kind and payload and leaves the reader after the comment. A long comment whose data
    // does not read becomes a comment without payload; only a failure that leaves the comment
    // unskippable (a short comment, or a size past the data) is returned.
    Result<Unit, PictureError> load(QuickDrawDataReader& reader);
    std::string description() const;  // "CommentOp kind: [payload]"
};

// The data of a proprietary comment of creator "drw2".
Result<CommentPayload, QuickDrawError> parseCanvasPayload(MacTypeCode creator, std::vector<std::uint8_t> data);
// The data of a proprietary comment of creator "dPro".
Result<CommentPayload, QuickDrawError> parseClarisPayload(MacTypeCode creator, std::vector<std::uint8_t> data);
Result<GradientDescription, QuickDrawError> readClarisGradient(QuickDrawDataReader& reader);

}  // namespace QuickDraw
