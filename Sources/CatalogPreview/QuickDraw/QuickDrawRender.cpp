#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"

#include "CatalogPreview/QuickDraw/QuickTake.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Text/FontFace.hpp"
#include "Support/ByteReader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

namespace QuickDraw {

using PlatformGraphics::BitmapContext;
using PlatformGraphics::Color;
using PlatformGraphics::Matrix;

namespace {

// The 16-bit pixel at column x of a row of big-endian pixels.
unsigned pixel16(const std::uint8_t* row, std::int64_t x) {
    return loadUInt16(std::span<const std::uint8_t, 2>(row + x * 2, 2), ByteOrder::big);
}

// An image may hold at most this many pixels: 8192 × 8192 of RGBA.
constexpr std::int64_t maxImagePixels = std::int64_t{1} << 26;

CoreGraphicRenderError renderError(CoreGraphicRenderError::Kind kind, std::string message = {}, std::string detail = {}) {
    return {kind, std::move(message), std::move(detail), {}};
}

CoreGraphicRenderError noContext() { return renderError(CoreGraphicRenderError::Kind::noContext); }

CoreGraphicRenderError singular(std::string what) {
    return renderError(CoreGraphicRenderError::Kind::singularTransform, std::move(what));
}

PlatformGraphics::Rect cgRect(const QDRect& rect) {
    return {rect.left().value(), rect.top().value(), rect.width().value(), rect.height().value()};
}

Matrix translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

// Saves the context's graphics state and restores it when the scope ends, on every path.
class SavedState {
public:
    explicit SavedState(BitmapContext& context) : context_(context) { context_.saveState(); }
    ~SavedState() { context_.restoreState(); }
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;

private:
    BitmapContext& context_;
};

RenderResult concatenate(BitmapContext& context, const Matrix& matrix, const char* what) {
    if (!context.concatenate(matrix)) return fail(singular(what));
    return Unit{};
}

const char* transferName(QuickDrawTransferMode mode) {
    switch (mode) {
    case QuickDrawTransferMode::copyMode: return "copyMode";
    case QuickDrawTransferMode::orMode: return "orMode";
    case QuickDrawTransferMode::xorMode: return "xorMode";
    case QuickDrawTransferMode::bicMode: return "bicMode";
    case QuickDrawTransferMode::notCopyMode: return "notCopyMode";
    case QuickDrawTransferMode::notOrMode: return "notOrMode";
    case QuickDrawTransferMode::notXorMode: return "notXorMode";
    case QuickDrawTransferMode::notBic: return "notBic";
    }
    return "";
}

void premultiply(std::vector<std::uint8_t>& rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        if (alpha == 255) continue;
        for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * alpha + 127) / 255);
    }
}

std::uint8_t channelByte(double value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 1.0) * 255.0);
}

}  // namespace

std::string CoreGraphicRenderError::description() const {
    using CaseText::render;
    switch (kind) {
    case Kind::notRgbConvertible: return render("notRgbConvertible", {{"color", message}});
    case Kind::notNSColorConvertible: return render("notNSColorConvertible", {{"color", message}});
    case Kind::imageCreationFailed:
        return render("imageCreationFailed", {{"message", CaseText::quoted(message)}, {"quicktimeOpcode", detail}});
    case Kind::imageSourceFailure: return render("imageSourceFailure", {{"status", message}});
    case Kind::doesNotBlend: return render("doesNotBlend", {{"colorA", message}, {"colorB", detail}});
    case Kind::imageFailure: return render("imageFailure", {{"message", CaseText::quoted(message)}, {"metadata", detail}});
    case Kind::unsupportedOpcode: return render("unsupportedOpcode", {{"opcode", message}});
    case Kind::inconsistentPoly: return render("inconsistentPoly", {{"message", CaseText::quoted(message)}});
    case Kind::unsupportedMode: return render("unsupportedMode", {{"mode", message}});
    case Kind::emptyIccData: return render("emptyIccData", {{"message", CaseText::quoted(message)}});
    case Kind::invalidIccData: return render("invalidIccData", {{"data", std::to_string(data.size()) + " bytes"}});
    case Kind::missingGradient: return render("missingGradient", {{"message", CaseText::quoted(message)}});
    case Kind::noContext: return render("noContext", {});
    case Kind::singularTransform: return render("singularTransform", {{"message", CaseText::quoted(message)}});
    }
    return {};
}

// ---- Colour conversion ----

Color cgColor(const QDColor& color) {
    switch (color.kind) {
    case QDColor::Kind::rgb:
        return {color.rgb.red() / 65535.0, color.rgb.green() / 65535.0, color.rgb.blue() / 65535.0, 1};
    case QDColor::Kind::qd1:
        switch (color.qd1) {
        case QD1Color::black: return {0, 0, 0, 1};
        case QD1Color::white: return {1, 1, 1, 1};
        case QD1Color::red: return {1, 0, 0, 1};
        case QD1Color::green: return {0, 1, 0, 1};
        case QD1Color::blue: return {0, 0, 1, 1};
        case QD1Color::cyan: return {0, 1, 1, 1};
        case QD1Color::magenta: return {1, 0, 1, 1};
        case QD1Color::yellow: return {1, 1, 0, 1};
        }
        return {0, 0, 0, 1};
    case QDColor::Kind::cmyk: {
        const std::uint64_t raw = color.cmyk.rawValue;
        const double c = ((raw >> 48) & 0xFFFF) / 65535.0, m = ((raw >> 32) & 0xFFFF) / 65535.0;
        const double y = ((raw >> 16) & 0xFFFF) / 65535.0, k = (raw & 0xFFFF) / 65535.0;
        return {(1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k), 1};
    }
    case QDColor::Kind::blend: {
        // A blend nests at most as deep as the pen's colours: each blend is made of two plain ones.
        if (!color.colorA || !color.colorB) return {0, 0, 0, 1};
        return Blend(cgColor(*color.colorA), cgColor(*color.colorB), color.weight);
    }
    }
    return {0, 0, 0, 1};
}

std::array<std::uint8_t, 3> rgbBytes(const Color& color) {
    return {channelByte(color.red), channelByte(color.green), channelByte(color.blue)};
}

QDColor qdColor(const Color& color) {
    auto bytes = rgbBytes(color);
    return QDColor::fromRGB(RGBColor::make(static_cast<std::uint16_t>(bytes[0] * 257),
                                           static_cast<std::uint16_t>(bytes[1] * 257),
                                           static_cast<std::uint16_t>(bytes[2] * 257)));
}

Color Blend(const Color& a, const Color& b, double weight) {
    const double w = std::isfinite(weight) ? std::clamp(weight, 0.0, 1.0) : 0.0;
    auto mix = [w](double x, double y) { return x * w + y * (1 - w); };
    return {mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue), mix(a.alpha, b.alpha)};
}

Result<std::vector<std::uint8_t>, QuickDrawError> ToColorSpace(const QDColorTable& table) {
    if (table.clut.size() > 256) return fail(QuickDrawError::withText(QuickDrawErrorKind::clutTooBigError, table.description()));
    if (table.clut.empty()) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::renderingError,
                                             "CGColorSpace creation failed for " + table.description()));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(table.clut.size() * 3);
    for (const RGBColor& entry : table.clut) {
        bytes.push_back(static_cast<std::uint8_t>(entry.rawValue >> 40));
        bytes.push_back(static_cast<std::uint8_t>(entry.rawValue >> 24));
        bytes.push_back(static_cast<std::uint8_t>(entry.rawValue >> 8));
    }
    return bytes;
}

std::string installedFamily(const std::string& classicName) {
    static const std::map<std::string, std::string> families = {
        {"Times", "Liberation Serif"},      {"Helvetica", "Liberation Sans"},  {"Courier", "Liberation Mono"},
        {"Courrier", "Liberation Mono"},    {"New York", "DejaVu Serif"},      {"Geneva", "DejaVu Sans"},
        {"Chicago", "DejaVu Sans"},         {"Charcoal", "DejaVu Sans"},       {"Monaco", "DejaVu Sans Mono"},
        {"Venice", "DejaVu Serif"},         {"Athens", "DejaVu Serif"},        {"San Francisco", "DejaVu Sans"},
        {"Toronto", "DejaVu Serif"},        {"Cairo", "DejaVu Sans"},          {"Los Angeles", "DejaVu Sans"},
        {"Mobile", "DejaVu Sans"},          {"Symbol", "DejaVu Sans"},         {"London", "DejaVu Serif"},
        {"Palatino", "DejaVu Serif"},       {"Avant Garde", "DejaVu Sans"},    {"Lucida Grande", "DejaVu Sans"}};
    auto found = families.find(classicName);
    return found == families.end() ? classicName : found->second;
}

// ---- The embedded colour profile ----

RenderResult QuickdrawCGRenderer::setIccProfile(const std::vector<std::uint8_t>& data) {
    // Only an RGB profile can stand under the three-byte entries of colour tables and direct
    // pixels; a profile of another model is refused like an unreadable one.
    auto conversion = PlatformImage::RgbProfileConversion::make(data);
    if (!conversion) {
        auto error = renderError(CoreGraphicRenderError::Kind::invalidIccData);
        error.data = data;
        return fail(error);
    }
    profile_ = std::move(conversion);
    return Unit{};
}

// ---- Set-up and dispatch ----

QuickdrawCGRenderer::QuickdrawCGRenderer(BitmapContext* context) : context_(context) {}
QuickdrawCGRenderer::~QuickdrawCGRenderer() = default;

std::unique_ptr<BitmapContext> QuickdrawCGRenderer::makeContext(const QDPicture& picture, double zoom) {
    if (!std::isfinite(zoom) || zoom <= 0) return nullptr;
    const double width = std::ceil(picture.frame.width().value() * zoom);
    const double height = std::ceil(picture.frame.height().value() * zoom);
    if (!(width < BitmapContext::maxSide + 1.0) || !(height < BitmapContext::maxSide + 1.0)) return nullptr;
    auto context = BitmapContext::create(std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height)));
    if (!context) return nullptr;
    context->fill({0, 0, static_cast<double>(context->width()), static_cast<double>(context->height())}, {1, 1, 1, 1});
    context->concatenate({1, 0, 0, -1, 0, static_cast<double>(context->height())});
    return context;
}

Color QuickdrawCGRenderer::systemHighlightColor() { return {0.70, 0.84, 1.0, 1}; }

Result<BitmapContext*, RenderError> QuickdrawCGRenderer::requireContext() const {
    if (!context_) return fail(noContext());
    return context_;
}

RenderResult QuickdrawCGRenderer::execute(const QDPicture& picture, double zoom) {
    BitmapContext& context = *QD_TRY(requireContext());
    // The frame's top-left corner is the context's origin at every zoom: the picture is scaled
    // about that corner, so a zoomed picture fills a context of its zoomed frame.
    QD_TRY(concatenate(context, {zoom, 0, 0, zoom, 0, 0}, "picture zoom"));
    QD_TRY(concatenate(context, translation(-picture.frame.left().value(), -picture.frame.top().value()), "picture frame"));
    context.beginPath();
    context.addRect(cgRect(picture.frame));
    context.fillPath(Color{1, 1, 1, 1}, PlatformGraphics::FillRule::winding);
    for (const OpCode& opcode : picture.opcodes) {
        // Reading the clock costs far less than the cheapest opcode.
        if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
            ranOutOfTime_ = true;
            Log::write(Log::Category::render, Log::Level::error, "Drawing stopped: the picture's time ran out");
            break;
        }
        auto result = execute(opcode);
        if (!result) {
            failures_.push_back(result.error().description());
            Log::write(Log::Category::render, Log::Level::error, "Failed rendering: " + failures_.back());
        }
    }
    return Unit{};
}

namespace {

template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace

RenderResult QuickdrawCGRenderer::execute(const OpCode& opcode) {
    QDPenState& pen = penState;
    QDFontState& text = fontState;
    return std::visit(
        Overloaded{
            // Pen state.
            [&](const ColorOp& op) -> RenderResult {
                switch (op.selection) {
                case QDColorSelection::foreground: pen.fgColor = op.color; break;
                case QDColorSelection::background: pen.bgColor = op.color; break;
                case QDColorSelection::operations: pen.opColor = op.color; break;
                case QDColorSelection::highlight: pen.highlightColor = op.color; break;
                }
                return Unit{};
            },
            [&](const PatternOp& op) -> RenderResult {
                if (op.verb == QDVerb::frame) pen.drawPattern = QDPixPattern::bw(op.pattern);
                else if (op.verb == QDVerb::paint || op.verb == QDVerb::fill) pen.fillPattern = QDPixPattern::bw(op.pattern);
                else return fail(QuickDrawError::withText(QuickDrawErrorKind::unsupportedVerb, description(op.verb)));
                return Unit{};
            },
            [&](const PixPatternOp& op) -> RenderResult {
                if (op.verb == QDVerb::frame) pen.drawPattern = op.patternType;
                else if (op.verb == QDVerb::fill) pen.fillPattern = op.patternType;
                return Unit{};
            },
            [&](const PenSizeOp& op) -> RenderResult {
                pen.penSize = op.penSize;
                return Unit{};
            },
            [&](const PenModeOp& op) -> RenderResult {
                pen.mode = op.mode;
                return Unit{};
            },
            [&](const OvalSizeOp& op) -> RenderResult {
                pen.ovalSize = op.size;
                return Unit{};
            },
            [&](const PnLocHFracOp& op) -> RenderResult {
                pen.location.horizontal += op.penFraction;
                return Unit{};
            },
            // Text state.
            [&](const FontOp& op) -> RenderResult {
                if (op.fontId) text.fontId = *op.fontId;
                if (op.fontName) {
                    text.fontMapping[text.fontId] = *op.fontName;
                    text.fontName = op.fontName;
                }
                return Unit{};
            },
            [&](const FontSizeOp& op) -> RenderResult {
                text.fontSize = op.textSize;
                return Unit{};
            },
            [&](const FontStyleOp& op) -> RenderResult {
                text.fontStyle = op.fontStyle;
                return Unit{};
            },
            [&](const TextModeOp& op) -> RenderResult {
                text.fontMode = op.mode;
                return Unit{};
            },
            [&](const SpaceExtraOp& op) -> RenderResult {
                text.extraSpace = op.extraSpace;
                return Unit{};
            },
            [&](const TextRatioOp& op) -> RenderResult {
                text.xRatio = op.x;
                text.yRatio = op.y;
                return Unit{};
            },
            [&](const GlyphStateOp& op) -> RenderResult {
                text.glyphState = op.glyphState;
                return Unit{};
            },
            // Port operations.
            [&](const RectOp& op) -> RenderResult { return stdRect(op.rect.value_or(lastRect), op.verb); },
            [&](const RoundRectOp& op) -> RenderResult { return stdRoundRect(op.rect.value_or(lastRect), op.verb); },
            [&](const OvalOp& op) -> RenderResult { return stdOval(op.rect.value_or(lastRect), op.verb); },
            [&](const ArcOp& op) -> RenderResult { return stdArc(op.rect, op.startAngle, op.angle, op.verb); },
            [&](const PolygonOp& op) -> RenderResult { return stdPoly(op.poly ? *op.poly : lastPoly, op.verb); },
            [&](const RegionOp& op) -> RenderResult { return stdRegion(op.region ? *op.region : lastRegion, op.verb); },
            [&](const LineOp& op) -> RenderResult { return stdLine(op.getPoints(pen.location)); },
            [&](const LongTextOp& op) -> RenderResult {
                text.location = op.position;
                return stdText(op.text);
            },
            [&](const DHDVTextOp& op) -> RenderResult {
                text.location.horizontal += op.delta.dh;
                text.location.vertical += op.delta.dv;
                return stdText(op.text);
            },
            // Opcodes acted on by kind.
            [&](const OriginOp& op) -> RenderResult {
                BitmapContext& context = *QD_TRY(requireContext());
                return concatenate(context, translation(-op.delta.dh.value(), -op.delta.dv.value()), "origin");
            },
            [&](const BitRectOpcode& op) -> RenderResult { return executeBitRect(op); },
            [&](const DirectBitOpcode& op) -> RenderResult { return executeDirectBitOp(op); },
            [&](const DirectBitOpcodeWithMask& op) -> RenderResult { return executeDirectBitMaskOp(op); },
            [&](const QuickTimeOpcode& op) -> RenderResult { return executeQuickTime(op); },
            [&](const CommentOp& op) -> RenderResult { return executeComment(op); },
            [&](const DefHiliteOp&) -> RenderResult {
                pen.highlightColor = qdColor(systemHighlightColor());
                return Unit{};
            },
            // Picture operations took effect while parsing.
            [&](const NoOp&) -> RenderResult { return Unit{}; },
            [&](const EndOp&) -> RenderResult { return Unit{}; },
            [&](const VersionOp&) -> RenderResult { return Unit{}; },
            [&](const Version2HeaderOp&) -> RenderResult { return Unit{}; },
            [&](const ReservedOp&) -> RenderResult { return Unit{}; },
        },
        opcode);
}

// ---- Shapes, lines and paint verbs ----

struct QuickdrawCGRenderer::Paint {
    std::variant<Color, PlatformGraphics::Tile> source;
    double originX = 0, originY = 0;  // where the tile's top-left corner lies
    bool nothing = false;             // an inverting paint of an empty pattern
};

RenderResult QuickdrawCGRenderer::applyMode(QuickDrawTransferMode mode) {
    BitmapContext& context = *QD_TRY(requireContext());
    switch (mode) {
    case QuickDrawTransferMode::copyMode:
    case QuickDrawTransferMode::notBic: context.setBlendMode(PlatformGraphics::BlendMode::normal); break;
    case QuickDrawTransferMode::orMode:
    case QuickDrawTransferMode::notCopyMode: context.setBlendMode(PlatformGraphics::BlendMode::darken); break;
    // Exclusive or inverts what it covers, as QuickDraw does; a Porter-Duff XOR of opaque colours
    // would clear the pixels instead.
    case QuickDrawTransferMode::xorMode: context.setBlendMode(PlatformGraphics::BlendMode::difference); break;
    case QuickDrawTransferMode::notOrMode: context.setBlendMode(PlatformGraphics::BlendMode::destinationAtop); break;
    case QuickDrawTransferMode::bicMode:
    case QuickDrawTransferMode::notXorMode:
        return fail(renderError(CoreGraphicRenderError::Kind::unsupportedMode, transferName(mode)));
    }
    return Unit{};
}

Result<QuickdrawCGRenderer::Paint, RenderError> QuickdrawCGRenderer::paintOf(const QDPixPattern& pattern,
                                                                            bool invertSetBits) {
    const Color white{1, 1, 1, 1};
    switch (pattern.kind) {
    case QDPixPattern::Kind::color:
        return Paint{invertSetBits ? white : cgColor(pattern.color)};
    case QDPixPattern::Kind::bw: {
        const QDPattern bits = pattern.pattern;
        if (invertSetBits) {
            if (bits.rawValue == 0) return Paint{white, 0, 0, true};
            if (bits.rawValue == ~std::uint64_t{0}) return Paint{white};
        } else if (bits.isShade()) {
            QDPenState probe = penState;
            probe.drawPattern = pattern;
            return Paint{cgColor(QD_TRY(probe.drawColor()))};
        }
        // One pixel of the 8 × 8 tile per bit: foreground where set, background where clear (or,
        // inverting, white where set and nothing where clear).
        const auto foreground = rgbBytes(cgColor(penState.fgColor));
        const auto background = rgbBytes(cgColor(penState.bgColor));
        PlatformGraphics::Tile tile{8, 8, std::vector<std::uint8_t>(8 * 8 * 4)};
        for (int i = 0; i < 64; ++i) {
            const bool set = (bits.rawValue >> (63 - i)) & 1;
            std::uint8_t* pixel = &tile.pixels[static_cast<std::size_t>(i) * 4];
            if (invertSetBits) {
                const std::uint8_t v = set ? 255 : 0;
                pixel[0] = pixel[1] = pixel[2] = pixel[3] = v;
            } else {
                const auto& rgb = set ? foreground : background;
                pixel[0] = rgb[0], pixel[1] = rgb[1], pixel[2] = rgb[2], pixel[3] = 255;
            }
        }
        return Paint{std::move(tile)};
    }
    case QDPixPattern::Kind::pattern: {
        if (!pattern.bitmap) return Paint{cgColor(penState.fgColor)};
        const QDBitMapInfo& bitmap = *pattern.bitmap;
        std::shared_ptr<const QDColorTable> table =
            bitmap.pixMapInfo && bitmap.pixMapInfo->clut ? bitmap.pixMapInfo->clut : nullptr;
        if (!table) table = QD_TRY(penState.colorTable());
        PixMapMetadata metadata = bitmap.pixMap();
        metadata.dimensions = bitmap.bounds.dimensions();
        auto rgba = QD_TRY(imagePixels(metadata, bitmap.data, table.get()));
        if (invertSetBits) {
            // Set bits are the darker ones: white where the pattern is dark, nothing elsewhere.
            for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
                const bool set = rgba[i] + rgba[i + 1] + rgba[i + 2] < 3 * 128;
                rgba[i] = rgba[i + 1] = rgba[i + 2] = rgba[i + 3] = set ? 255 : 0;
            }
        }
        premultiply(rgba);
        const int width = static_cast<int>(metadata.dimensions.dh.rounded());
        const int height = static_cast<int>(metadata.dimensions.dv.rounded());
        if (width > 4096 || height > 4096) {
            return fail(renderError(CoreGraphicRenderError::Kind::imageFailure,
                                    "Could not create CGImage from palette image.", metadata.description()));
        }
        return Paint{PlatformGraphics::Tile{width, height, std::move(rgba)}, bitmap.bounds.left().value(),
                     bitmap.bounds.top().value()};
    }
    }
    return Paint{cgColor(penState.fgColor)};
}

RenderResult QuickdrawCGRenderer::drawPaint(const Paint& paint, std::optional<double> strokeWidth) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (paint.nothing) {
        context.beginPath();
        return Unit{};
    }
    painted_ = true;
    if (const Color* color = std::get_if<Color>(&paint.source)) {
        if (strokeWidth) context.strokePath(*color, *strokeWidth, PlatformGraphics::LineCap::square);
        else context.fillPath(*color, PlatformGraphics::FillRule::winding);
        return Unit{};
    }
    const auto& tile = std::get<PlatformGraphics::Tile>(paint.source);
    // The tile is anchored in the coordinates in force when it is used: move them to its corner.
    // The path is already in device space and does not move with them.
    SavedState saved(context);
    QD_TRY(concatenate(context, translation(paint.originX, paint.originY), "pattern origin"));
    if (strokeWidth) context.strokePath(tile, *strokeWidth, PlatformGraphics::LineCap::square);
    else context.fillPath(tile, PlatformGraphics::FillRule::winding);
    return Unit{};
}

RenderResult QuickdrawCGRenderer::paintPath(const QDPixPattern& pattern, bool invertSetBits,
                                            std::optional<double> strokeWidth) {
    Paint paint = QD_TRY(paintOf(pattern, invertSetBits));
    return drawPaint(paint, strokeWidth);
}

RenderResult QuickdrawCGRenderer::applyVerbToPath(QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    const QuickDrawTransferMode transfer = penState.mode.transferMode();
    // The exclusive-or modes, with or without the pattern bit, invert where the pattern is set.
    const bool inverting = transfer == QuickDrawTransferMode::xorMode && verb != QDVerb::clip && verb != QDVerb::ignore;
    if (inverting) context.setBlendMode(PlatformGraphics::BlendMode::difference);
    else if (penState.mode.isPattern()) context.setBlendMode(PlatformGraphics::BlendMode::normal);
    else QD_TRY(applyMode(transfer));

    switch (verb) {
    case QDVerb::frame: {
        const double width = (penState.penSize.vertical.value() + penState.penSize.horizontal.value()) / 2;
        return paintPath(penState.drawPattern, inverting, width);
    }
    case QDVerb::paint: return paintPath(penState.drawPattern, inverting, std::nullopt);
    case QDVerb::erase:
        painted_ = true;
        context.fillPath(cgColor(penState.bgColor), PlatformGraphics::FillRule::winding);
        return Unit{};
    case QDVerb::invert: {
        // Inverting turns every pixel it covers into its opposite, whatever the pen's colours.
        painted_ = true;
        SavedState saved(context);
        context.setBlendMode(PlatformGraphics::BlendMode::difference);
        context.fillPath(Color{1, 1, 1, 1}, PlatformGraphics::FillRule::winding);
        return Unit{};
    }
    case QDVerb::fill: {
        if (inverting) return paintPath(penState.fillPattern, true, std::nullopt);
        const QDColor color = QD_TRY(penState.fillColor());
        painted_ = true;
        context.fillPath(cgColor(color), PlatformGraphics::FillRule::winding);
        return Unit{};
    }
    case QDVerb::clip:
        context.resetClip();
        context.clipToPath(PlatformGraphics::FillRule::winding);
        return Unit{};
    case QDVerb::ignore: context.beginPath(); return Unit{};
    }
    return Unit{};
}

RenderResult QuickdrawCGRenderer::stdRect(const QDRect& rect, QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::rect) && verb != QDVerb::clip) return Unit{};
    context.beginPath();
    context.addRect(cgRect(rect));
    context.closePath();
    QD_TRY(applyVerbToPath(verb));
    lastRect = rect;
    return Unit{};
}

RenderResult QuickdrawCGRenderer::stdOval(const QDRect& rect, QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::oval) && verb != QDVerb::clip) return Unit{};
    context.beginPath();
    context.addEllipse(cgRect(rect));
    context.closePath();
    QD_TRY(applyVerbToPath(verb));
    lastRect = rect;
    return Unit{};
}

RenderResult QuickdrawCGRenderer::stdRoundRect(const QDRect& rect, QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::roundRect) && verb != QDVerb::clip) return Unit{};
    const auto box = cgRect(rect);
    const double cornerWidth = std::min(std::fabs(box.width) / 2, penState.ovalSize.dh.value());
    const double cornerHeight = std::min(std::fabs(box.height) / 2, penState.ovalSize.dv.value());
    context.beginPath();
    context.addRoundedRect(box, cornerWidth, cornerHeight);
    context.closePath();
    return applyVerbToPath(verb);
}

RenderResult QuickdrawCGRenderer::stdArc(const QDRect& rect, std::int16_t startAngle, std::int16_t angle, QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::arc) && verb != QDVerb::clip) return Unit{};
    SavedState saved(context);
    context.beginPath();
    const double centreX = (rect.left().value() + rect.right().value()) / 2;
    const double centreY = (rect.top().value() + rect.bottom().value()) / 2;
    // The unit circle becomes the inscribed ellipse; an empty rectangle has no ellipse to draw.
    QD_TRY(concatenate(context, {-rect.width().value() / 2, 0, 0, rect.height().value() / 2, centreX, centreY}, "arc"));
    const double toRadians = -2 * std::numbers::pi / 360;
    const int from = (startAngle + 90) % 360;
    const int to = (startAngle + 90 + angle) % 360;
    context.moveTo(0, 0);
    context.addArc(0, 0, 1, from * toRadians, to * toRadians, angle > 0);
    context.moveTo(0, 0);
    return applyVerbToPath(verb);
}

RenderResult QuickdrawCGRenderer::stdPoly(const QDPolygon& polygon, QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::poly) && verb != QDVerb::clip) return Unit{};
    if (!polygon.points.empty()) {
        context.beginPath();
        context.moveTo(polygon.points[0].horizontal.value(), polygon.points[0].vertical.value());
        for (std::size_t i = 1; i < polygon.points.size(); ++i)
            context.lineTo(polygon.points[i].horizontal.value(), polygon.points[i].vertical.value());
        if (polygon.options.contains(PolygonOptions::close)) context.closePath();
        QD_TRY(applyVerbToPath(verb));
    }
    lastPoly = polygon;
    return Unit{};
}

RenderResult QuickdrawCGRenderer::stdRegion(const QDRegion& region, QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::region) && verb != QDVerb::clip) return Unit{};
    context.beginPath();
    if (region.rects.empty()) context.addRect(cgRect(region.boundingBox));
    for (const QDRect& rect : region.rects) context.addRect(cgRect(rect));
    QD_TRY(applyVerbToPath(verb));
    lastRegion = region;
    return Unit{};
}

RenderResult QuickdrawCGRenderer::stdLine(const std::vector<QDPoint>& points) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::line)) return Unit{};
    if (polyAccumulator) {
        polyAccumulator->addLine(points);
    } else {
        const double width = (penState.penSize.vertical.value() + penState.penSize.horizontal.value()) / 2;
        {
            // The pen hangs below and to the right of its coordinates.
            SavedState saved(context);
            context.beginPath();
            QD_TRY(concatenate(context, translation(width / 2, width / 2), "line"));
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (i == 0) context.moveTo(points[i].horizontal.value(), points[i].vertical.value());
                else context.lineTo(points[i].horizontal.value(), points[i].vertical.value());
            }
        }
        QD_TRY(applyVerbToPath(QDVerb::frame));
    }
    if (!points.empty()) penState.location = points.back();
    return Unit{};
}

// ---- Text ----

const PlatformText::FontFace* QuickdrawCGRenderer::font(const std::string& family, bool bold, bool italic, double size) {
    auto key = std::make_tuple(family, bold, italic, size);
    auto found = fonts_.find(key);
    if (found != fonts_.end()) return found->second.get();
    auto face = PlatformText::FontFace::named(family, bold, italic, size);
    if (!face && (bold || italic)) face = PlatformText::FontFace::named(family, false, false, size);
    const PlatformText::FontFace* result = face.get();
    if (fonts_.size() < 64) fonts_.emplace(key, std::move(face));
    else fonts_.clear(), fonts_.emplace(key, std::move(face));
    return result;
}

RenderResult QuickdrawCGRenderer::stdText(const std::string& text) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::text)) return Unit{};
    const QDFontState& state = fontState;
    const std::string family = installedFamily(state.getFontName().value_or("Helvetica"));
    double size = state.fontSize.value();
    if (!(size > 0)) size = 12;
    size = std::min(size, maxGlyphSize);
    const std::uint8_t style = state.fontStyle.rawValue;
    const PlatformText::FontFace* face =
        font(family, style & QDFontStyle::bold, style & QDFontStyle::italic, size);
    if (!face) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::renderingError, "No font for " + family));
    }
    const Color foreground = cgColor(penState.fgColor);
    const Color background = cgColor(penState.bgColor);

    const double xRatio = state.xRatio.value(), yRatio = state.yRatio.value();
    if (xRatio == 0 || yRatio == 0 || !std::isfinite(xRatio) || !std::isfinite(yRatio)) {
        return fail(singular("text ratio " + state.xRatio.description() + "×" + state.yRatio.description()));
    }
    const double scaleX = std::clamp(xRatio, -maxTextRatio, maxTextRatio);
    const double scaleY = std::clamp(yRatio, -maxTextRatio, maxTextRatio);

    SavedState saved(context);
    const QuickDrawTransferMode transfer = state.fontMode.transferMode();
    PlatformText::FontFace::LineStyle line;
    line.underline = style & QDFontStyle::underline;
    if (transfer == QuickDrawTransferMode::xorMode) {
        // Exclusive-or text inverts what its glyphs cover.
        context.setBlendMode(PlatformGraphics::BlendMode::difference);
        line.fill = {1, 1, 1, 1};
    } else {
        QD_TRY(applyMode(transfer));
        if (style & QDFontStyle::outline) {
            line.fill = background;
            line.outline = foreground;
        } else {
            line.fill = foreground;
        }
    }
    if (state.extraSpace.fixedValue != 0) line.letterSpacing = state.extraSpace.value();

    const double originX = state.location.horizontal.value(), originY = state.location.vertical.value();
    if (state.textPictRecord && state.textPictRecord->angle.fixedValue != 0) {
        const double angle = state.textPictRecord->angle.value();
        const std::int64_t degrees = state.textPictRecord->angle.rounded();
        const double turn = (angle >= 270 && angle < 271)
                                ? -std::numbers::pi / 2
                                : static_cast<double>((degrees + 90) % 360) * -2 * std::numbers::pi / 360;
        const double centreX = originX + (state.textCenter ? state.textCenter->dh.value() : 0);
        const double centreY = originY + (state.textCenter ? state.textCenter->dv.value() : 0);
        const double c = std::cos(turn), s = std::sin(turn);
        QD_TRY(concatenate(context, translation(centreX, centreY), "text centre"));
        QD_TRY(concatenate(context, {c, s, -s, c, 0, 0}, "text rotation"));
        QD_TRY(concatenate(context, translation(-centreX, -centreY), "text centre"));
    }
    if (state.textCenter) {
        // Squeeze the text into twice the centre's horizontal offset; never spread it.
        const double target = 2 * state.textCenter->dh.value();
        const double natural = face->lineWidth(text);
        const auto characters = static_cast<double>(std::max<std::size_t>(text.size(), 2) - 1);
        line.letterSpacing = target >= natural ? 0 : -(natural - target) / characters;
    }
    fontState.textCenter.reset();
    // Glyphs are drawn upright: the layer draws with y growing upward.
    QD_TRY(concatenate(context, {scaleX, 0, 0, -scaleY, originX, originY}, "text ratio"));
    painted_ = true;
    face->drawStyledLine(context, text, line, 0, 0);
    return Unit{};
}

// ---- Bitmaps, pixmaps and QuickTime images ----

Result<std::vector<std::uint8_t>, RenderError> QuickdrawCGRenderer::imagePixels(const PixMapMetadata& metadata,
                                                                               std::span<const std::uint8_t> data,
                                                                               const QDColorTable* clut) {
    auto failure = [&](const char* message) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageFailure, message, metadata.description()));
    };
    const std::int64_t width = metadata.dimensions.dh.rounded();
    const std::int64_t height = metadata.dimensions.dv.rounded();
    const std::int64_t bits = metadata.pixelSize;
    const std::int64_t rowBytes = metadata.rowBytes;
    if (width < 1 || height < 1 || width * height > maxImagePixels || rowBytes < 1) {
        return failure(clut ? "Could not create palette image." : "Could not create RGB bitmap from data.");
    }
    if (!(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32) ||
        rowBytes * 8 < width * bits || static_cast<std::uint64_t>(rowBytes) * static_cast<std::uint64_t>(height) > data.size()) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageFailure,
                                "Could not create Provider for data: " + std::to_string(data.size()) + " bytes.",
                                metadata.description()));
    }
    // Only pixels of 8 bits or fewer index a colour table: a table beside 16-, 24- or 32-bit pixels
    // (a pixmap's own, a codec's standard one) is ignored and the pixels are direct colour.
    const bool indexed = clut && bits <= 8;
    std::vector<std::uint8_t> entries;
    if (indexed) entries = QD_TRY(ToColorSpace(*clut));
    else if (bits <= 8) return failure("Could not create palette image.");

    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height) * 4);
    std::uint8_t* out = rgba.data();
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* row = data.data() + y * rowBytes;
        for (std::int64_t x = 0; x < width; ++x, out += 4) {
            if (indexed) {
                const std::int64_t bit = x * bits;
                const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (index * 3 + 2 < entries.size()) {
                    out[0] = entries[index * 3], out[1] = entries[index * 3 + 1], out[2] = entries[index * 3 + 2];
                } else {
                    out[0] = out[1] = out[2] = 0;
                }
                out[3] = 255;
            } else if (bits == 16) {
                const unsigned v = pixel16(row, x);
                auto widen = [](unsigned five) { return static_cast<std::uint8_t>(five << 3 | five >> 2); };
                out[0] = widen((v >> 10) & 31), out[1] = widen((v >> 5) & 31), out[2] = widen(v & 31), out[3] = 255;
            } else if (bits == 24) {
                const std::uint8_t* p = row + x * 3;
                out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = 255;
            } else {
                const std::uint8_t* p = row + x * 4;
                out[0] = p[1], out[1] = p[2], out[2] = p[3], out[3] = p[0];
            }
        }
    }
    if (profile_) {
        profile_->apply(rgba.data(), static_cast<std::size_t>(width * height));
    }
    return rgba;
}

RenderResult QuickdrawCGRenderer::drawImage(std::vector<std::uint8_t> rgba, int width, int height,
                                            const QDRect& destination, QuickDrawTransferMode mode,
                                            const PixMapMetadata& metadata,
                                            PlatformGraphics::Interpolation interpolation) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (mode == QuickDrawTransferMode::xorMode) {
        // Drawn inverted and then differenced, the image's dark pixels invert what lies under them
        // and its light ones leave it alone.
        for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
            for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>(255 - rgba[i + c]);
    }
    QD_TRY(applyMode(mode));
    premultiply(rgba);
    const auto box = cgRect(destination);
    SavedState saved(context);
    QD_TRY(concatenate(context, {1, 0, 0, -1, 0, box.y + box.height}, "image"));
    if (!context.drawImage(rgba, width, height, static_cast<std::size_t>(width) * 4, {box.x, 0, box.width, box.height},
                           interpolation)) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageFailure, "Could not draw image into " + destination.description(),
                                metadata.description()));
    }
    painted_ = true;
    return Unit{};
}

RenderResult QuickdrawCGRenderer::executePaletteImage(const PixMapMetadata& metadata, const QDRect& destination,
                                                      QuickDrawTransferMode mode, std::span<const std::uint8_t> data,
                                                      const QDColorTable& clut) {
    QD_TRY(requireContext());
    auto rgba = QD_TRY(imagePixels(metadata, data, &clut));
    return drawImage(std::move(rgba), static_cast<int>(metadata.dimensions.dh.rounded()),
                     static_cast<int>(metadata.dimensions.dv.rounded()), destination, mode, metadata,
                     PlatformGraphics::Interpolation::none);
}

RenderResult QuickdrawCGRenderer::executeRGBImage(const PixMapMetadata& metadata, const QDRect& destination,
                                                  QuickDrawTransferMode mode, std::span<const std::uint8_t> data) {
    QD_TRY(requireContext());
    auto rgba = QD_TRY(imagePixels(metadata, data, nullptr));
    return drawImage(std::move(rgba), static_cast<int>(metadata.dimensions.dh.rounded()),
                     static_cast<int>(metadata.dimensions.dv.rounded()), destination, mode, metadata,
                     PlatformGraphics::Interpolation::none);
}

RenderResult QuickdrawCGRenderer::clipToMask(const std::optional<QDRegion>& mask) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!mask) return Unit{};
    context.beginPath();
    if (mask->rects.empty()) context.addRect(cgRect(mask->boundingBox));
    for (const QDRect& rect : mask->rects) context.addRect(cgRect(rect));
    context.closePath();
    context.clipToPath(PlatformGraphics::FillRule::winding);
    return Unit{};
}

namespace {

// The long side at which a stored picture of the given size shows in the destination: the
// destination's extent in the context's pixels (no more than the context holds), at the scale of
// whichever side needs more of the stored pixels; at least 1 and at most the stored long side.
int shownLongSide(const BitmapContext& context, const QDRect& destination, int storedWidth, int storedHeight) {
    const Matrix m = context.transform();
    const auto box = cgRect(destination);
    double left = INFINITY, right = -INFINITY, top = INFINITY, bottom = -INFINITY;
    for (const auto& [x, y] : {std::pair{box.x, box.y}, std::pair{box.x + box.width, box.y},
                              std::pair{box.x, box.y + box.height}, std::pair{box.x + box.width, box.y + box.height}}) {
        const double deviceX = m.a * x + m.c * y + m.tx, deviceY = m.b * x + m.d * y + m.ty;
        left = std::min(left, deviceX), right = std::max(right, deviceX);
        top = std::min(top, deviceY), bottom = std::max(bottom, deviceY);
    }
    const double shownWidth = std::min(right - left, static_cast<double>(context.width()));
    const double shownHeight = std::min(bottom - top, static_cast<double>(context.height()));
    const int storedLong = std::max(storedWidth, storedHeight);
    const double scale = std::max(shownWidth / storedWidth, shownHeight / storedHeight);
    if (!std::isfinite(scale)) return storedLong;
    return static_cast<int>(std::clamp(std::ceil(scale * storedLong), 1.0, static_cast<double>(storedLong)));
}

// The pixel map of an image opcode, sized by its bounds.
PixMapMetadata imageMetadata(const QDBitMapInfo& bitmap) {
    PixMapMetadata metadata = bitmap.pixMap();
    metadata.dimensions = bitmap.bounds.dimensions();
    return metadata;
}

QDRect destinationOf(const QDBitMapInfo& bitmap) { return bitmap.dstRect.value_or(bitmap.bounds); }

}  // namespace

RenderResult QuickdrawCGRenderer::executeBitRect(const BitRectOpcode& bitRectOp) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!bitRectOp.bitmapInfo) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::missingDestinationRect, "No bitmap in " + bitRectOp.description()));
    }
    const QDBitMapInfo& bitmap = *bitRectOp.bitmapInfo;
    // A bitmap with its own colour table needs nothing of the pen: a pen colour that has no RGB
    // form (a CMYK colour from a comment) must not keep it from drawing.
    std::shared_ptr<const QDColorTable> table;
    if (bitmap.pixMapInfo) {
        table = bitmap.pixMapInfo->clut;
        if (!table) return fail(QuickDrawError::withText(QuickDrawErrorKind::missingColorTableError, {}));
    } else {
        table = QD_TRY(penState.colorTable());
    }
    if (!portBits.contains(QDPortBits::bits)) return Unit{};
    SavedState saved(context);
    QD_TRY(clipToMask(bitRectOp.mask));
    return executePaletteImage(imageMetadata(bitmap), destinationOf(bitmap), bitmap.mode.transferMode(), bitmap.data, *table);
}

RenderResult QuickdrawCGRenderer::executeDirectBitOp(const DirectBitOpcode& directBitOp) {
    QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::bits)) return Unit{};
    const QDBitMapInfo& bitmap = directBitOp.bitmapInfo;
    return executeRGBImage(imageMetadata(bitmap), destinationOf(bitmap), bitmap.mode.transferMode(), bitmap.data);
}

RenderResult QuickdrawCGRenderer::executeDirectBitMaskOp(const DirectBitOpcodeWithMask& directBitMaskOp) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::bits)) return Unit{};
    const QDBitMapInfo& bitmap = directBitMaskOp.bitmapInfo;
    SavedState saved(context);
    QD_TRY(clipToMask(directBitMaskOp.mask));
    return executeRGBImage(imageMetadata(bitmap), destinationOf(bitmap), bitmap.mode.transferMode(), bitmap.data);
}

RenderResult QuickdrawCGRenderer::executeQuickTime(const QuickTimeOpcode& quicktimeOp) {
    BitmapContext& context = *QD_TRY(requireContext());
    const QuickTimePayload& payload = *quicktimeOp.quicktimePayload;
    const QuickDrawTransferMode mode = payload.mode.transferMode();
    SavedState saved(context);
    if (payload.transform.size() < 3) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::renderingError,
                                             "No placement matrix for " + quicktimeOp.description()));
    }
    const auto& m = payload.transform;
    QD_TRY(concatenate(context, {m[0][0].value(), m[0][1].value(), m[1][0].value(), m[1][1].value(), m[2][0].value(), m[2][1].value()},
                       "QuickTime matrix"));
    if (!payload.srcMask) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::missingDestinationRect,
                                             "No destination for " + quicktimeOp.description()));
    }
    const QDRect destination = payload.srcMask->boundingBox;
    const QuickTimeIdsc& idsc = *payload.idsc;
    if (!idsc.data) return fail(QuickTimeError{QuickTimeError::Kind::missingQuickTimePayload, quicktimeOp.description()});
    const std::vector<std::uint8_t>& data = *idsc.data;

    switch (idsc.dataStatus.kind) {
    case QuickTimePictureDataStatus::Kind::decoded: {
        if (!idsc.dataStatus.decodedMetaData) {
            return fail(QuickTimeError{QuickTimeError::Kind::missingQuickTimePayload, quicktimeOp.description()});
        }
        const PixMapMetadata& metadata = *idsc.dataStatus.decodedMetaData;
        if (metadata.clut) QD_TRY(executePaletteImage(metadata, destination, mode, data, *metadata.clut));
        else QD_TRY(executeRGBImage(metadata, destination, mode, data));
        portBits.rawValue = QDPortBits::quickTime;
        return Unit{};
    }
    case QuickTimePictureDataStatus::Kind::yuv420:
        // The platform converts the planar picture; one it cannot convert draws nothing. Either way
        // the picture's own copy of the image stays switched off, as after any QuickTime image.
        if (idsc.dataStatus.yuv420) {
            if (auto image = yuv420Pixels(*idsc.dataStatus.yuv420)) {
                QD_TRY(executeRGBImage(image->meta, destination, mode, image->pixels));
            }
        }
        portBits.rawValue = QDPortBits::quickTime;
        return Unit{};
    case QuickTimePictureDataStatus::Kind::unchanged:
    case QuickTimePictureDataStatus::Kind::patched: break;
    }
    auto source = PlatformImage::PictureSource::fromBytes(data, codecToContentType(idsc));
    if (!source) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageCreationFailed, "CGImageSourceCreateWithData",
                                quicktimeOp.description()));
    }
    // The image is sized by its own header before any pixel is decoded: its description may claim
    // 64 × 48 over data of 20000 × 20000. One no larger than its description, and no larger than
    // any image the renderer holds, is read whole, as described; any other is read only as large
    // as it shows on the canvas (formats that shrink on load do that cheaply), or refused where
    // more pixels than the renderer holds would have to be decoded one by one.
    PlatformImage::ThumbnailOptions options;
    if (auto stored = source->storedSize(0)) {
        const auto [storedWidth, storedHeight] = *stored;
        const bool overLimit = std::int64_t{storedWidth} * storedHeight > maxImagePixels;
        if (overLimit || storedWidth > idsc.dimensions.dh.rounded() || storedHeight > idsc.dimensions.dv.rounded()) {
            if (overLimit && !PlatformImage::shrinksOnLoad(source->type())) {
                return fail(renderError(CoreGraphicRenderError::Kind::imageCreationFailed,
                                        "The image's own header claims " + std::to_string(storedWidth) + " × " +
                                            std::to_string(storedHeight) + ": too large to decode whole",
                                        quicktimeOp.description()));
            }
            options.maxPixelSize = shownLongSide(context, destination, storedWidth, storedHeight);
        }
    }
    std::optional<PlatformImage::Picture> picture;
    if (source->count() > 0) {
        auto first = source->thumbnail(0, options);
        if (first) picture = std::move(first).value();
    }
    if (!picture) {
        return fail(renderError(CoreGraphicRenderError::Kind::imageCreationFailed,
                                "CGImageSourceCreateImageAtIndex " + source->type() + ": " + std::to_string(source->count()),
                                quicktimeOp.description()));
    }
    const PlatformImage::Picture& image = *picture;
    auto rgba = PlatformImage::rgba8(image, PlatformImage::Alpha::straight);
    const PixMapMetadata metadata =
        convertedImageMeta(image.width() * 4, 8, 32, {FixedPoint::whole(image.width()), FixedPoint::whole(image.height())}, nullptr);
    QD_TRY(drawImage(std::move(rgba), image.width(), image.height(), destination, QuickDrawTransferMode::copyMode, metadata,
                     PlatformGraphics::Interpolation::good));
    portBits.rawValue = QDPortBits::quickTime;
    return Unit{};
}

// ---- Comments ----

RenderResult QuickdrawCGRenderer::stdGradient(const GradientDescription&) {
    QD_TRY(requireContext());
    // Gradients are drawn only while the gradient bit is on, and nothing turns it on: the
    // picture's own drawing between the gradient comments shows instead.
    return Unit{};
}

RenderResult QuickdrawCGRenderer::executeComment(const CommentOp& commentOp) {
    using Payload = CommentPayload;
    const auto& payload = commentOp.payload.value;
    auto inconsistent = [](const char* message) {
        return fail(renderError(CoreGraphicRenderError::Kind::inconsistentPoly, message));
    };
    switch (commentOp.kind) {
    case CommentType::textBegin:
        if (const auto* record = std::get_if<TextPictPayload>(&payload)) {
            fontState.textPictRecord = record->textPictRecord;
            portBits.rawValue = QDPortBits::text;
            return Unit{};
        }
        break;
    case CommentType::textEnd: portBits.rawValue = QDPortBits::initial; return Unit{};
    case CommentType::polyBegin: polyAccumulator = QDPolygon{}; return Unit{};
    case CommentType::polyEnd: {
        if (!polyAccumulator) return inconsistent("Ending non existing polygon.");
        portBits.rawValue = QDPortBits::initial;
        BitmapContext& context = *QD_TRY(requireContext());
        // Drawn as a polygon, not collected again.
        QDPolygon polygon = std::move(*polyAccumulator);
        polyAccumulator.reset();
        SavedState saved(context);
        auto drawn = stdPoly(polygon, QDVerb::frame);
        if (!drawn) polyAccumulator = std::move(polygon);
        return drawn;
    }
    case CommentType::polyIgnore: return Unit{};
    case CommentType::polySmooth:
        if (const auto* smooth = std::get_if<Payload::PolySmooth>(&payload)) {
            if (!polyAccumulator) return inconsistent("Ending non existing polygon.");
            polyAccumulator->options.rawValue |= smooth->verb.rawValue;
            return Unit{};
        }
        break;
    case CommentType::polyClose:
        if (!polyAccumulator) return inconsistent("Closing non existing polygon.");
        polyAccumulator->options.rawValue |= PolygonOptions::close;
        return Unit{};
    case CommentType::iccColorProfile:
        if (const auto* profile = std::get_if<Payload::IccColorProfile>(&payload)) {
            switch (profile->selector) {
            case IccProfileSelector::iccBegin:
                if (!profile->data) {
                    return fail(renderError(CoreGraphicRenderError::Kind::emptyIccData, "No ICC data for iccBegin"));
                }
                iccData = *profile->data;
                return Unit{};
            case IccProfileSelector::iccContinuation:
                if (!profile->data) {
                    return fail(renderError(CoreGraphicRenderError::Kind::emptyIccData, "No ICC data for iccContinuation"));
                }
                if (!iccData) {
                    return fail(renderError(CoreGraphicRenderError::Kind::emptyIccData, "No iccBegin before iccContinuation"));
                }
                if (iccData->size() + profile->data->size() > (16u << 20)) {
                    auto error = renderError(CoreGraphicRenderError::Kind::invalidIccData);
                    error.data = *iccData;
                    return fail(error);
                }
                iccData->insert(iccData->end(), profile->data->begin(), profile->data->end());
                return Unit{};
            case IccProfileSelector::iccEnd:
                if (!iccData) return fail(renderError(CoreGraphicRenderError::Kind::emptyIccData, "No iccBegin before iccEnd"));
                QD_TRY(setIccProfile(*iccData));
                iccData.reset();
                return Unit{};
            }
        }
        break;
    default: break;
    }

    if (const auto* record = std::get_if<TextPictPayload>(&payload)) {
        fontState.textPictRecord = record->textPictRecord;
    } else if (const auto* centre = std::get_if<TextCenterPayload>(&payload)) {
        fontState.textCenter = centre->center;
    } else if (const auto* width = std::get_if<LineWidthPayload>(&payload)) {
        penState.penSize = {width->width, width->width};
    } else if (const auto* color = std::get_if<Payload::Color>(&payload)) {
        penState.fgColor = color->color;
    } else if (const auto* described = std::get_if<Payload::Gradient>(&payload)) {
        gradient = described->gradient;
        if (portBits.contains(QDPortBits::gradient)) portBits.rawValue = QDPortBits::gradient;
    } else if (std::get_if<Payload::GradientEnd>(&payload)) {
        if (!gradient) {
            return fail(renderError(CoreGraphicRenderError::Kind::missingGradient, "Closing gradient with no begining"));
        }
        QD_TRY(stdGradient(*gradient));
        gradient.reset();
        portBits.rawValue = QDPortBits::initial;
    }
    return Unit{};
}

}  // namespace QuickDraw
