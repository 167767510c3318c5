// The picture renderer: draws a parsed picture opcode by opcode into a bitmap context whose
// coordinates have their origin at the top-left corner and y growing downward. It keeps the pen
// and text state that state opcodes change, carries out shapes, lines, text, bitmaps, pixmaps and
// QuickTime images, and acts on picture comments. A failing opcode is logged and skipped; the
// drawing goes on with the next one.
#pragma once
#include "CatalogPreview/QuickDraw/PictureClock.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawOpcodes.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawParser.hpp"
#include "CatalogPreview/QuickDraw/QuickDrawPort.hpp"
#include "Platform/Graphics/BitmapContext.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace PlatformImage {
class RgbProfileConversion;
}
namespace PlatformText {
class FontFace;
}

namespace QuickDraw {

struct CoreGraphicRenderError {
    enum class Kind {
        notRgbConvertible,
        notNSColorConvertible,
        imageCreationFailed,
        imageSourceFailure,
        doesNotBlend,
        imageFailure,
        unsupportedOpcode,
        inconsistentPoly,
        unsupportedMode,
        emptyIccData,
        invalidIccData,
        missingGradient,
        noContext,
        // The drawing layer refused a transform that cannot be inverted (a zero-sized arc, a text
        // ratio of 0, a degenerate image matrix): drawing it would stop all later drawing.
        singularTransform,
    };
    Kind kind;
    std::string message;  // the text, or the carried record's text form
    std::string detail;   // the second value: the QuickTime opcode or the pixel data's text
    std::vector<std::uint8_t> data;  // invalidIccData

    std::string description() const;  // the case name and its labelled values
};

// Any failure of one opcode's drawing.
struct RenderError {
    std::variant<QuickDrawError, CoreGraphicRenderError, QuickTimeError> error;
    RenderError(QuickDrawError error) : error(std::move(error)) {}
    RenderError(CoreGraphicRenderError error) : error(std::move(error)) {}
    RenderError(QuickTimeError error) : error(std::move(error)) {}
    std::string description() const {
        return std::visit([](const auto& failure) { return failure.description(); }, error);
    }
};

using RenderResult = Result<Unit, RenderError>;

// The colour of a QuickDraw colour in device RGB (CMYK colours converted without a profile).
PlatformGraphics::Color cgColor(const QDColor& color);
// Red, green and blue of a colour as bytes (each component times 255, truncated).
std::array<std::uint8_t, 3> rgbBytes(const PlatformGraphics::Color& color);
// The colour as an RGB QuickDraw colour: each byte widened to 16 bits.
QDColor qdColor(const PlatformGraphics::Color& color);
// The blend of b toward a: a fraction `weight` of a and the rest of b.
PlatformGraphics::Color Blend(const PlatformGraphics::Color& a, const PlatformGraphics::Color& b, double weight);
// The three bytes of each entry of a table, for an indexed image; fails for more than 256 entries
// or none.
Result<std::vector<std::uint8_t>, QuickDrawError> ToColorSpace(const QDColorTable& table);

class QuickdrawCGRenderer {
public:
    // A context for drawing a picture at a zoom: the frame's size times the zoom (each side at
    // least 1), white, its coordinates turned so that y grows downward from the top-left corner.
    // Nothing when the size is outside what a bitmap context may have.
    static std::unique_ptr<PlatformGraphics::BitmapContext> makeContext(const QDPicture& picture, double zoom);

    // The context's coordinates must have y growing downward; it is borrowed, not owned.
    explicit QuickdrawCGRenderer(PlatformGraphics::BitmapContext* context);
    ~QuickdrawCGRenderer();
    QuickdrawCGRenderer(const QuickdrawCGRenderer&) = delete;
    QuickdrawCGRenderer& operator=(const QuickdrawCGRenderer&) = delete;

    // Draws every opcode; fails only without a context. Each failing opcode is logged and skipped.
    // Past the deadline, when one is set, no further opcode is drawn, and a costly shape being drawn
    // then is cut where it reached (see ranOutOfTime()).
    RenderResult execute(const QDPicture& picture, double zoom);
    RenderResult execute(const OpCode& opcode);

    // The processor time by which drawing must end: a picture of many cheap opcodes (or a few that
    // each decode a large image, or one shape of many crossing edges) is cut there, as a picture
    // cut short in its file would be.
    void setDeadline(std::optional<ProcessorTime::Deadline> deadline) { clock_ = PictureClock(deadline); }
    // Whether execute(picture) stopped at the deadline with opcodes, or part of one, left to draw.
    bool ranOutOfTime() const { return ranOutOfTime_; }

    // The texts of the failures met by execute(picture), in order.
    const std::vector<std::string>& failures() const { return failures_; }
    // Whether any opcode put paint on the context (a shape, line, text or image), whatever its
    // colour: a picture painted in one colour is not one that drew nothing.
    bool painted() const { return painted_; }

    // The drawing port that shape, line and text opcodes call.
    RenderResult stdLine(const std::vector<QDPoint>& points);
    RenderResult stdRect(const QDRect& rect, QDVerb verb);
    RenderResult stdRoundRect(const QDRect& rect, QDVerb verb);
    RenderResult stdOval(const QDRect& rect, QDVerb verb);
    RenderResult stdArc(const QDRect& rect, std::int16_t startAngle, std::int16_t angle, QDVerb verb);
    RenderResult stdPoly(const QDPolygon& polygon, QDVerb verb);
    RenderResult stdRegion(const QDRegion& region, QDVerb verb);
    RenderResult stdText(const std::string& text);
    RenderResult stdGradient(const GradientDescription& gradient);

    RenderResult executeComment(const CommentOp& commentOp);
    RenderResult executeBitRect(const BitRectOpcode& bitRectOp);
    RenderResult executeDirectBitOp(const DirectBitOpcode& directBitOp);
    RenderResult executeDirectBitMaskOp(const DirectBitOpcodeWithMask& directBitMaskOp);
    RenderResult executeQuickTime(const QuickTimeOpcode& quicktimeOp);
    RenderResult executePaletteImage(const PixMapMetadata& metadata, const QDRect& destination,
                                     QuickDrawTransferMode mode, std::span<const std::uint8_t> data,
                                     const QDColorTable& clut);
    RenderResult executeRGBImage(const PixMapMetadata& metadata, const QDRect& destination, QuickDrawTransferMode mode,
                                 std::span<const std::uint8_t> data);

    QDPenState penState;
    QDFontState fontState;
    QDPortBits portBits;
    QDPolygon lastPoly;
    QDRect lastRect;
    QDRegion lastRegion = QDRegion::empty();
    std::optional<QDPolygon> polyAccumulator;
    std::optional<GradientDescription> gradient;
    std::optional<std::vector<std::uint8_t>> iccData;
    // Whether an embedded profile has replaced device RGB as the colour space of images.
    bool hasColorProfile() const { return profile_ != nullptr; }

    // The system's highlight colour, which the default-highlight opcode makes the pen's.
    static PlatformGraphics::Color systemHighlightColor();

private:
    struct Paint;

    Result<PlatformGraphics::BitmapContext*, RenderError> requireContext() const;
    RenderResult applyVerbToPath(QDVerb verb);
    RenderResult paintPath(const QDPixPattern& pattern, bool invertSetBits, std::optional<double> strokeWidth);
    Result<Paint, RenderError> paintOf(const QDPixPattern& pattern, bool invertSetBits);
    RenderResult drawPaint(const Paint& paint, std::optional<double> strokeWidth);
    RenderResult applyMode(QuickDrawTransferMode mode);
    // What an image's pixels are, checked against the bytes that hold them.
    struct ImageLayout {
        std::int64_t width = 0, height = 0, bits = 0, rowBytes = 0;
        bool indexed = false;
        std::vector<std::uint8_t> entries;  // the colour table's RGB triples when indexed
    };
    Result<ImageLayout, RenderError> imageLayout(const PixMapMetadata& metadata, std::size_t dataSize,
                                                 const QDColorTable* clut);
    // A pixel map drawn by its transfer mode, its rows converted one by one straight into the
    // memory drawn from (unpacked there when still packed).
    RenderResult drawPixMap(const PixMapMetadata& metadata, const QDRect& destination, QuickDrawTransferMode mode,
                            ImageRows rows, const QDColorTable* clut);
    // The image's pixels as straight RGBA in device RGB, through the embedded profile if any.
    Result<std::vector<std::uint8_t>, RenderError> imagePixels(const PixMapMetadata& metadata,
                                                              std::span<const std::uint8_t> data,
                                                              const QDColorTable* clut);
    RenderResult drawImage(std::vector<std::uint8_t> rgba, int width, int height, const QDRect& destination,
                           QuickDrawTransferMode mode, const PixMapMetadata& metadata,
                           PlatformGraphics::Interpolation interpolation);
    RenderResult clipToMask(const std::optional<QDRegion>& mask);
    RenderResult setIccProfile(const std::vector<std::uint8_t>& data);
    const PlatformText::FontFace* font(const std::string& family, bool bold, bool italic, double size);

    PlatformGraphics::BitmapContext* context_;
    std::unique_ptr<PlatformImage::RgbProfileConversion> profile_;
    std::map<std::tuple<std::string, bool, bool, double>, std::unique_ptr<PlatformText::FontFace>> fonts_;
    std::vector<std::string> failures_;
    bool painted_ = false;
    PictureClock clock_;
    bool ranOutOfTime_ = false;
};

// The installed family that draws a classic font name: Times, Helvetica and Courier in their
// metric-compatible families, the system faces in the closest installed ones; other names as
// they are, for fontconfig to match.
std::string installedFamily(const std::string& classicName);
// How large text may be drawn, in pixels, and how far a text ratio may stretch it.
constexpr double maxGlyphSize = 1024;
constexpr double maxTextRatio = 64;
// The edges a glyph's outline is expected to hand the scan converter in each device row it covers.
constexpr double glyphEdgesPerRow = 8;

}  // namespace QuickDraw
