// The renderer's core: its failures, colour conversion, the embedded profile, set-up, the opcode
// dispatch and picture comments. Shapes, text, pixel maps and QuickTime images have files of their own.
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRenderSupport.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Log/Log.hpp"
#include "Platform/Text/FontFace.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace QuickDraw {

namespace {

// The failure requireContext returns when the renderer holds no context; it carries no message or
// detail, so its description is the case name alone.
CoreGraphicRenderError noContext() { return renderError(CoreGraphicRenderError::Kind::noContext); }

std::uint8_t channelByte(double value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 1.0) * 255.0);
}

}  // namespace

// Each kind is rendered by its case name with its own labelled values, taken from message and
// detail; message-like texts are quoted.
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
    // Only the size of the refused profile is reported, e.g. "4096 bytes", never its contents.
    case Kind::invalidIccData: return render("invalidIccData", {{"data", std::to_string(data.size()) + " bytes"}});
    case Kind::missingGradient: return render("missingGradient", {{"message", CaseText::quoted(message)}});
    case Kind::noContext: return render("noContext", {});
    case Kind::singularTransform: return render("singularTransform", {{"message", CaseText::quoted(message)}});
    }
    // Reached only for a kind outside the enumeration, which yields an empty text.
    return {};
}

// ---- Colour conversion ----

Color cgColor(const QDColor& color) {
    switch (color.kind) {
    case QDColor::Kind::rgb:
        // Each 16-bit component is divided by 65535, so 0 gives 0.0, 65535 gives 1.0 and 32768
        // gives about 0.50001; alpha is always opaque.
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
        // A value outside the eight named colours falls through to opaque black.
        return {0, 0, 0, 1};
    case QDColor::Kind::cmyk: {
        const std::uint64_t raw = color.cmyk.rawValue;
        // The four 16-bit inks are packed from the top of the 64-bit value down: cyan in bits
        // 48–63, then magenta, yellow, and black in bits 0–15.
        const double c = ((raw >> 48) & 0xFFFF) / 65535.0, m = ((raw >> 32) & 0xFFFF) / 65535.0;
        const double y = ((raw >> 16) & 0xFFFF) / 65535.0, k = (raw & 0xFFFF) / 65535.0;
        // Naive conversion with no profile: each channel is (1 − ink) times (1 − black). For
        // example, cyan 0.5 with no black gives red 0.5, green 1 and blue 1.
        return {(1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k), 1};
    }
    case QDColor::Kind::blend: {
        // A blend nests at most as deep as the pen's colours: each blend is made of two plain ones.
        if (!color.colorA || !color.colorB) return {0, 0, 0, 1};
        // Each half is converted first, so a CMYK or QD1 half is mixed in device RGB; weight is
        // colorA's share, as in Blend.
        return Blend(cgColor(*color.colorA), cgColor(*color.colorB), color.weight);
    }
    }
    return {0, 0, 0, 1};
}

// Alpha is dropped; only the three colour channels are converted, each through channelByte.
std::array<std::uint8_t, 3> rgbBytes(const Color& color) {
    return {channelByte(color.red), channelByte(color.green), channelByte(color.blue)};
}

QDColor qdColor(const Color& color) {
    auto bytes = rgbBytes(color);
    // Multiplying by 257 spreads 0–255 over the full 16-bit range: 0 gives 0, 128 gives 32896 and
    // 255 gives 65535. A 16-bit colour sent through here keeps only its 8-bit precision.
    return QDColor::fromRGB(RGBColor::make(static_cast<std::uint16_t>(bytes[0] * 257),
                                           static_cast<std::uint16_t>(bytes[1] * 257),
                                           static_cast<std::uint16_t>(bytes[2] * 257)));
}

Color Blend(const Color& a, const Color& b, double weight) {
    // A NaN or infinite weight counts as 0, which gives all of b. An out-of-range weight is
    // clamped, so 1.5 gives all of a.
    const double w = std::isfinite(weight) ? std::clamp(weight, 0.0, 1.0) : 0.0;
    auto mix = [w](double x, double y) { return x * w + y * (1 - w); };
    // Alpha is mixed like the colour channels. For example, weight 0.25 with a.red 1 and b.red 0
    // gives 0.25.
    return {mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue), mix(a.alpha, b.alpha)};
}

Result<std::vector<std::uint8_t>, QuickDrawError> ToColorSpace(const QDColorTable& table) {
    // The size limit is tested before emptiness, so an oversized table reports clutTooBigError. A
    // table of exactly 256 entries passes.
    if (table.clut.size() > 256) return fail(QuickDrawError::withText(QuickDrawErrorKind::clutTooBigError, table.description()));
    // An empty table has nothing to index, so it fails as a rendering error instead of yielding an
    // empty palette.
    if (table.clut.empty()) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::renderingError,
                                             "CGColorSpace creation failed for " + table.description()));
    }
    std::vector<std::uint8_t> bytes;
    // Exactly three bytes per entry, in table order, so an index n reads bytes 3n to 3n+2.
    bytes.reserve(table.clut.size() * 3);
    for (const RGBColor& entry : table.clut) {
        // The three shifts take bits 40–47, 24–31 and 8–15 of the raw value. These are the high
        // bytes of the 16-bit fields at bits 32, 16 and 0, in the order pushed, so a component of
        // 0xABCD becomes 0xAB.
        bytes.push_back(static_cast<std::uint8_t>(entry.rawValue >> 40));
        bytes.push_back(static_cast<std::uint8_t>(entry.rawValue >> 24));
        bytes.push_back(static_cast<std::uint8_t>(entry.rawValue >> 8));
    }
    return bytes;
}

// ---- The embedded colour profile ----

RenderResult QuickdrawCGRenderer::setIccProfile(const std::vector<std::uint8_t>& data) {
    // Only an RGB profile can stand under the three-byte entries of colour tables and direct
    // pixels; a profile of another model is refused like an unreadable one.
    auto conversion = PlatformImage::RgbProfileConversion::make(data);
    // A null conversion means the bytes were refused. The whole buffer rides in the error, though
    // its description gives only the byte count.
    if (!conversion) {
        auto error = renderError(CoreGraphicRenderError::Kind::invalidIccData);
        error.data = data;
        return fail(error);
    }
    // Only a profile that parses replaces the current one. A refused later profile therefore
    // leaves an earlier accepted one in force.
    profile_ = std::move(conversion);
    return Unit{};
}

// ---- Set-up and dispatch ----

QuickdrawCGRenderer::QuickdrawCGRenderer(BitmapContext* context) : context_(context) {}
// Defined here, not in the header, because the unique_ptr members hold types that the header only
// forward-declares. They must be complete where they are destroyed.
QuickdrawCGRenderer::~QuickdrawCGRenderer() = default;

std::unique_ptr<BitmapContext> QuickdrawCGRenderer::makeContext(const QDPicture& picture, double zoom) {
    // A NaN, infinite, zero or negative zoom gives no context.
    if (!std::isfinite(zoom) || zoom <= 0) return nullptr;
    // Sides are rounded up: a frame 100.2 wide at zoom 2 is 200.4 and becomes 201 pixels.
    const double width = std::ceil(picture.frame.width().value() * zoom);
    const double height = std::ceil(picture.frame.height().value() * zoom);
    // Written as a negated less-than so that a NaN side also fails. After rounding up, any side up
    // to maxSide is accepted.
    if (!(width < BitmapContext::maxSide + 1.0) || !(height < BitmapContext::maxSide + 1.0)) return nullptr;
    // A zero or negative side, from an empty or inverted frame, is widened to one pixel.
    auto context = BitmapContext::create(std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height)));
    if (!context) return nullptr;
    // The white fill covers the whole bitmap in its own coordinates, before the flip below is
    // applied.
    context->fill({0, 0, static_cast<double>(context->width()), static_cast<double>(context->height())}, {1, 1, 1, 1});
    // The matrix maps y to height − y. With height 201, y = 0 lands at 201 and y = 201 at 0, so
    // picture coordinates grow downward from the top-left corner.
    context->concatenate({1, 0, 0, -1, 0, static_cast<double>(context->height())});
    return context;
}

Color QuickdrawCGRenderer::systemHighlightColor() { return {0.70, 0.84, 1.0, 1}; }

Result<BitmapContext*, RenderError> QuickdrawCGRenderer::requireContext() const {
    if (!context_) return fail(noContext());
    return context_;
}

RenderResult QuickdrawCGRenderer::execute(const QDPicture& picture, double zoom) {
    // The only way this method can fail; every later problem is recorded in failures_ and skipped.
    BitmapContext& context = *QD_TRY(requireContext());
    // The frame's top-left corner is the context's origin at every zoom: the picture is scaled
    // about that corner, so a zoomed picture fills a context of its zoomed frame.
    QD_TRY(concatenate(context, {zoom, 0, 0, zoom, 0, 0}, "picture zoom"));
    // For example, with a frame whose left is 10 and top is 20 at zoom 2, the picture point (15,
    // 30) lands on context pixel (10, 20).
    QD_TRY(concatenate(context, translation(-picture.frame.left().value(), -picture.frame.top().value()), "picture frame"));
    context.beginPath();
    context.addRect(cgRect(picture.frame));
    // The frame is painted white in picture coordinates, so a context not made by makeContext
    // still starts with a white picture area.
    context.fillPath(Color{1, 1, 1, 1}, PlatformGraphics::FillRule::winding);
    // One shape can cost more than the whole picture's time (a polygon whose thousands of edges
    // cross one another, framed with a wide pen): a costly one is drawn in bands on the picture's
    // clock, each only when the time it is expected to take is left, and the picture ends where
    // the clock cut it, as if its file ended there.
    context.setInterruption([this](double seconds) { return clock_.wouldPass(seconds); });
    for (const OpCode& opcode : picture.opcodes) {
        // Checked before each opcode, so an opcode is never started after the clock has passed.
        if (clock_.passed()) {
            ranOutOfTime_ = true;
            break;
        }
        // A failure is recorded and logged but never returned, so one bad opcode does not stop the
        // ones after it.
        auto result = execute(opcode);
        if (!result) {
            failures_.push_back(result.error().description());
            Log::write(Log::Category::render, Log::Level::error, "Failed rendering: " + failures_.back());
        }
        // Checked again after the opcode, so an opcode that the interruption cut short ends the
        // picture there instead of letting the next opcode start.
        if (clock_.ranOut()) {
            ranOutOfTime_ = true;
            break;
        }
    }
    // The callback captures this renderer; it is cleared because the borrowed context may outlive
    // the renderer.
    context.setInterruption(nullptr);
    if (ranOutOfTime_) Log::write(Log::Category::render, Log::Level::error, "Drawing stopped: the picture's time ran out");
    // Succeeds even when opcodes failed or time ran out. Callers learn of those through failures()
    // and ranOutOfTime().
    return Unit{};
}

namespace {

// Merges the lambdas below into one visitor whose call operator is overloaded on each opcode
// alternative. std::visit then needs one lambda for every type the OpCode variant can hold, or it
// does not compile.
template <class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};
// The deduction guide lets the braced list of lambdas name the template arguments.
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace

// std::visit calls the single lambda that matches the alternative held. State opcodes only change
// penState or fontState, while drawing opcodes go to the std* and execute* methods.
RenderResult QuickdrawCGRenderer::execute(const OpCode& opcode) {
    // Short aliases of the public members; changes made through them persist for later opcodes.
    QDPenState& pen = penState;
    QDFontState& text = fontState;
    return std::visit(
        Overloaded{
            // Pen state.
            [&](const ColorOp& op) -> RenderResult {
                // There is no default, so a selection outside the four leaves every colour as it
                // was and still succeeds.
                switch (op.selection) {
                case QDColorSelection::foreground: pen.fgColor = op.color; break;
                case QDColorSelection::background: pen.bgColor = op.color; break;
                case QDColorSelection::operations: pen.opColor = op.color; break;
                case QDColorSelection::highlight: pen.highlightColor = op.color; break;
                }
                return Unit{};
            },
            [&](const PatternOp& op) -> RenderResult {
                // Paint and fill share the fill pattern, frame sets the draw pattern, and any
                // other verb fails.
                if (op.verb == QDVerb::frame) pen.drawPattern = QDPixPattern::bw(op.pattern);
                else if (op.verb == QDVerb::paint || op.verb == QDVerb::fill) pen.fillPattern = QDPixPattern::bw(op.pattern);
                else return fail(QuickDrawError::withText(QuickDrawErrorKind::unsupportedVerb, description(op.verb)));
                return Unit{};
            },
            [&](const PixPatternOp& op) -> RenderResult {
                // Unlike PatternOp, verbs other than frame and fill change nothing and still
                // succeed.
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
                // The fraction is added to the current location, so successive opcodes accumulate.
                pen.location.horizontal += op.penFraction;
                return Unit{};
            },
            // Text state.
            [&](const FontOp& op) -> RenderResult {
                // The id is set first, so a name that arrives with an id is recorded under the new
                // id, and a name alone is recorded under the current one.
                if (op.fontId) text.fontId = *op.fontId;
                if (op.fontName) {
                    text.fontMapping[text.fontId] = *op.fontName;
                    // An opcode carrying only an id keeps the previous fontName.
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
                // Long text places the pen absolutely, while DHDV text below moves it relative to
                // the last text position.
                text.location = op.position;
                return stdText(op.text);
            },
            [&](const DHDVTextOp& op) -> RenderResult {
                // For example, location (10, 20) with a delta of (5, −3) becomes (15, 17) before
                // the text is drawn.
                text.location.horizontal += op.delta.dh;
                text.location.vertical += op.delta.dv;
                return stdText(op.text);
            },
            // Opcodes acted on by kind.
            [&](const OriginOp& op) -> RenderResult {
                BitmapContext& context = *QD_TRY(requireContext());
                // The translation is concatenated onto the current transform, so successive origin
                // opcodes accumulate. After a delta of (10, 0), a later point at x = 10 lands
                // where x = 0 did before.
                return concatenate(context, translation(-op.delta.dh.value(), -op.delta.dv.value()), "origin");
            },
            [&](const BitRectOpcode& op) -> RenderResult { return executeBitRect(op); },
            [&](const DirectBitOpcode& op) -> RenderResult { return executeDirectBitOp(op); },
            [&](const DirectBitOpcodeWithMask& op) -> RenderResult { return executeDirectBitMaskOp(op); },
            [&](const QuickTimeOpcode& op) -> RenderResult { return executeQuickTime(op); },
            [&](const CommentOp& op) -> RenderResult { return executeComment(op); },
            [&](const DefHiliteOp&) -> RenderResult {
                // The fixed colour goes through 8-bit bytes, so it becomes red 178, green 214 and
                // blue 255, which is 45746, 54998 and 65535 in 16 bits.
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

// ---- Comments ----

RenderResult QuickdrawCGRenderer::stdGradient(const GradientDescription&) {
    // Like every drawing step, it fails without a context, even though it draws nothing.
    QD_TRY(requireContext());
    // Gradients are drawn only while the gradient bit is on, and nothing turns it on: the
    // picture's own drawing between the gradient comments shows instead.
    return Unit{};
}

RenderResult QuickdrawCGRenderer::executeComment(const CommentOp& commentOp) {
    using Payload = CommentPayload;
    const auto& payload = commentOp.payload.value;
    // Every accumulator inconsistency reports the inconsistentPoly kind with its own message.
    auto inconsistent = [](const char* message) {
        return fail(renderError(CoreGraphicRenderError::Kind::inconsistentPoly, message));
    };
    switch (commentOp.kind) {
    // Only a TextPict payload opens text mode; any other payload falls through to the payload
    // handling below.
    case CommentType::textBegin:
        if (const auto* record = std::get_if<TextPictPayload>(&payload)) {
            fontState.textPictRecord = record->textPictRecord;
            // The bits are replaced, not combined, so any other port bit is cleared.
            portBits.rawValue = QDPortBits::text;
            return Unit{};
        }
        break;
    // Ending text resets every port bit, not just the text bit.
    case CommentType::textEnd: portBits.rawValue = QDPortBits::initial; return Unit{};
    // A new polygon begin discards any polygon that was still being collected.
    case CommentType::polyBegin: polyAccumulator = QDPolygon{}; return Unit{};
    case CommentType::polyEnd: {
        if (!polyAccumulator) return inconsistent("Ending non existing polygon.");
        portBits.rawValue = QDPortBits::initial;
        BitmapContext& context = *QD_TRY(requireContext());
        // Drawn as a polygon, not collected again.
        QDPolygon polygon = std::move(*polyAccumulator);
        // The accumulator is emptied before drawing, so the polygon drawn here is not collected
        // again as it is drawn.
        polyAccumulator.reset();
        SavedState saved(context);
        auto drawn = stdPoly(polygon, QDVerb::frame);
        // On failure the polygon is put back, so a later polyEnd can draw it; on success the
        // accumulator stays empty.
        if (!drawn) polyAccumulator = std::move(polygon);
        return drawn;
    }
    case CommentType::polyIgnore: return Unit{};
    case CommentType::polySmooth:
        if (const auto* smooth = std::get_if<Payload::PolySmooth>(&payload)) {
            if (!polyAccumulator) return inconsistent("Ending non existing polygon.");
            // The payload's bits are ORed in, keeping options set earlier, such as close.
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
                // Each begin starts a fresh buffer and discards any partial profile.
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
                // The total is capped at 16 << 20, or 16,777,216 bytes. The check runs before
                // appending, so an oversized chunk leaves the buffer as it was while the error
                // carries what was collected.
                if (iccData->size() + profile->data->size() > (16u << 20)) {
                    auto error = renderError(CoreGraphicRenderError::Kind::invalidIccData);
                    error.data = *iccData;
                    return fail(error);
                }
                iccData->insert(iccData->end(), profile->data->begin(), profile->data->end());
                return Unit{};
            case IccProfileSelector::iccEnd:
                if (!iccData) return fail(renderError(CoreGraphicRenderError::Kind::emptyIccData, "No iccBegin before iccEnd"));
                // If the profile is refused, QD_TRY returns before the reset, so the collected
                // bytes stay in iccData.
                QD_TRY(setIccProfile(*iccData));
                iccData.reset();
                return Unit{};
            }
        }
        break;
    // Any other comment kind is handled by its payload alone below.
    default: break;
    }

    // Payloads are acted on here whatever the comment kind, including kinds whose case above broke
    // out for a mismatched payload.
    if (const auto* record = std::get_if<TextPictPayload>(&payload)) {
        fontState.textPictRecord = record->textPictRecord;
    } else if (const auto* centre = std::get_if<TextCenterPayload>(&payload)) {
        fontState.textCenter = centre->center;
    } else if (const auto* width = std::get_if<LineWidthPayload>(&payload)) {
        // A single line width sets both the pen's width and its height.
        penState.penSize = {width->width, width->width};
    } else if (const auto* color = std::get_if<Payload::Color>(&payload)) {
        penState.fgColor = color->color;
    } else if (const auto* described = std::get_if<Payload::Gradient>(&payload)) {
        gradient = described->gradient;
        // The bits become the gradient bit alone, and only when it is already set; otherwise
        // portBits is left as it was.
        if (portBits.contains(QDPortBits::gradient)) portBits.rawValue = QDPortBits::gradient;
    } else if (std::get_if<Payload::GradientEnd>(&payload)) {
        if (!gradient) {
            return fail(renderError(CoreGraphicRenderError::Kind::missingGradient, "Closing gradient with no begining"));
        }
        // If the step fails, it returns before the reset, so the gradient stays pending.
        QD_TRY(stdGradient(*gradient));
        gradient.reset();
        // A finished gradient resets every port bit.
        portBits.rawValue = QDPortBits::initial;
    }
    // A payload of any other type succeeds without changing anything.
    return Unit{};
}

}  // namespace QuickDraw
