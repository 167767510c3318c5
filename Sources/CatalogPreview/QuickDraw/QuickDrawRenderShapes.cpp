// Shapes, lines and the paint verbs: the pen's pattern and transfer mode laid over a path.
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"

#include "CatalogPreview/QuickDraw/QuickDrawRenderSupport.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace QuickDraw {

namespace {

// Gives a mode's name for error text. A value outside the listed modes gives an empty string.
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

}  // namespace


// A solid colour or an RGBA tile. Tiles are anchored at originX and originY in the coordinates in
// force when drawn.
struct QuickdrawCGRenderer::Paint {
    std::variant<Color, PlatformGraphics::Tile> source;
    double originX = 0, originY = 0;  // where the tile's top-left corner lies
    // drawPaint only discards the path for this paint.
    bool nothing = false;             // an inverting paint of an empty pattern
};

// Maps each transfer mode to a blend mode. bicMode and notXorMode fail with unsupportedMode
// instead of drawing approximately.
RenderResult QuickdrawCGRenderer::applyMode(QuickDrawTransferMode mode) {
    BitmapContext& context = *QD_TRY(requireContext());
    switch (mode) {
    case QuickDrawTransferMode::copyMode:
    case QuickDrawTransferMode::notBic: context.setBlendMode(PlatformGraphics::BlendMode::normal); break;
    case QuickDrawTransferMode::orMode:
    // Darken keeps the darker of each channel, so a white source leaves what lies beneath it and a
    // black one covers it.
    case QuickDrawTransferMode::notCopyMode: context.setBlendMode(PlatformGraphics::BlendMode::darken); break;
    // Exclusive or inverts what it covers, as QuickDraw does; a Porter-Duff XOR of opaque colours
    // would clear the pixels instead.
    case QuickDrawTransferMode::xorMode: context.setBlendMode(PlatformGraphics::BlendMode::difference); break;
    // notOrMode draws with destinationAtop.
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
        // Inverting with a solid colour paints white, which the difference blend turns into full
        // inversion.
        return Paint{invertSetBits ? white : cgColor(pattern.color)};
    case QDPixPattern::Kind::bw: {
        const QDPattern bits = pattern.pattern;
        if (invertSetBits) {
            // With every bit clear, inverting changes nothing, so the path is dropped. With every
            // bit set, it is solid white.
            if (bits.rawValue == 0) return Paint{white, 0, 0, true};
            if (bits.rawValue == ~std::uint64_t{0}) return Paint{white};
        } else if (bits.isShade()) {
            // Works on a copy of the pen state, so asking drawColor for the pattern's colour
            // leaves penState unchanged.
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
            // Bits are read from the most significant down and laid out row by row, 8 per row. i =
            // 0 is bit 63, the top-left pixel; i = 9 is bit 54, at row 1, column 1.
            const bool set = (bits.rawValue >> (63 - i)) & 1;
            std::uint8_t* pixel = &tile.pixels[static_cast<std::size_t>(i) * 4];
            if (invertSetBits) {
                const std::uint8_t v = set ? 255 : 0;
                // Clear bits are all zero, transparent and with no colour, so they leave the
                // canvas alone under difference.
                pixel[0] = pixel[1] = pixel[2] = pixel[3] = v;
            } else {
                const auto& rgb = set ? foreground : background;
                pixel[0] = rgb[0], pixel[1] = rgb[1], pixel[2] = rgb[2], pixel[3] = 255;
            }
        }
        return Paint{std::move(tile)};
    }
    case QDPixPattern::Kind::pattern: {
        // A pattern kind with no bitmap paints the pen's foreground colour.
        if (!pattern.bitmap) return Paint{cgColor(penState.fgColor)};
        const QDBitMapInfo& bitmap = *pattern.bitmap;
        // The bitmap's own table comes first, then the pen's, and failure to get one is reported.
        std::shared_ptr<const QDColorTable> table =
            bitmap.pixMapInfo && bitmap.pixMapInfo->clut ? bitmap.pixMapInfo->clut : nullptr;
        if (!table) table = QD_TRY(penState.colorTable());
        PixMapMetadata metadata = bitmap.pixMap();
        metadata.dimensions = bitmap.bounds.dimensions();
        auto rgba = QD_TRY(imagePixels(metadata, bitmap.data, table.get()));
        if (invertSetBits) {
            // Set bits are the darker ones: white where the pattern is dark, nothing elsewhere.
            for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
                // A pixel counts as set when its channels average below 128. For example, (100,
                // 100, 100) sums to 300 and is set; (200, 200, 0) sums to 400 and is not.
                const bool set = rgba[i] + rgba[i + 1] + rgba[i + 2] < 3 * 128;
                rgba[i] = rgba[i + 1] = rgba[i + 2] = rgba[i + 3] = set ? 255 : 0;
            }
        }
        // Premultiplies after the threshold, because the threshold reads straight colour.
        premultiply(rgba);
        const int width = static_cast<int>(metadata.dimensions.dh.rounded());
        const int height = static_cast<int>(metadata.dimensions.dv.rounded());
        // Tiles wider or taller than 4096 pixels are refused.
        if (width > 4096 || height > 4096) {
            return fail(renderError(CoreGraphicRenderError::Kind::imageFailure,
                                    "Could not create CGImage from palette image.", metadata.description()));
        }
        // Anchors the tile at the bitmap's top-left corner, which drawPaint translates to.
        return Paint{PlatformGraphics::Tile{width, height, std::move(rgba)}, bitmap.bounds.left().value(),
                     bitmap.bounds.top().value()};
    }
    }
    // Reached only for a pattern kind not handled above; it paints the foreground colour.
    return Paint{cgColor(penState.fgColor)};
}

RenderResult QuickdrawCGRenderer::drawPaint(const Paint& paint, std::optional<double> strokeWidth) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (paint.nothing) {
        // An empty inverting pattern drops the path without painting and leaves painted_ as it
        // was.
        context.beginPath();
        return Unit{};
    }
    painted_ = true;
    if (const Color* color = std::get_if<Color>(&paint.source)) {
        // Strokes with square caps when a width is given, and otherwise fills with the winding
        // rule.
        if (strokeWidth) context.strokePath(*color, *strokeWidth, PlatformGraphics::LineCap::square);
        else context.fillPath(*color, PlatformGraphics::FillRule::winding);
        return Unit{};
    }
    const auto& tile = std::get<PlatformGraphics::Tile>(paint.source);
    // The tile is anchored in the coordinates in force when it is used: move them to its corner.
    // The path is already in device space and does not move with them.
    SavedState saved(context);
    // Tiles are anchored at the origin of the current coordinates, so those coordinates move to
    // the tile's corner; SavedState undoes the move.
    QD_TRY(concatenate(context, translation(paint.originX, paint.originY), "pattern origin"));
    if (strokeWidth) context.strokePath(tile, *strokeWidth, PlatformGraphics::LineCap::square);
    else context.fillPath(tile, PlatformGraphics::FillRule::winding);
    return Unit{};
}

RenderResult QuickdrawCGRenderer::paintPath(const QDPixPattern& pattern, bool invertSetBits,
                                            std::optional<double> strokeWidth) {
    Paint paint = QD_TRY(paintOf(pattern, invertSetBits));
    // The paint is built before anything is drawn, so a failing pattern leaves the path unpainted.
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
        // The stroke is the mean of the pen's height and width: a 2 × 4 pen strokes at 3.
        const double width = (penState.penSize.vertical.value() + penState.penSize.horizontal.value()) / 2;
        return paintPath(penState.drawPattern, inverting, width);
    }
    case QDVerb::paint: return paintPath(penState.drawPattern, inverting, std::nullopt);
    case QDVerb::erase:
        painted_ = true;
        // Erase fills with the background colour, whatever the pattern, under the blend set above.
        context.fillPath(cgColor(penState.bgColor), PlatformGraphics::FillRule::winding);
        return Unit{};
    case QDVerb::invert: {
        // Inverting turns every pixel it covers into its opposite, whatever the pen's colours.
        painted_ = true;
        // SavedState restores the earlier blend once the inversion is done.
        SavedState saved(context);
        context.setBlendMode(PlatformGraphics::BlendMode::difference);
        context.fillPath(Color{1, 1, 1, 1}, PlatformGraphics::FillRule::winding);
        return Unit{};
    }
    case QDVerb::fill: {
        // Filling in xor mode inverts where the fill pattern is set.
        if (inverting) return paintPath(penState.fillPattern, true, std::nullopt);
        const QDColor color = QD_TRY(penState.fillColor());
        painted_ = true;
        context.fillPath(cgColor(color), PlatformGraphics::FillRule::winding);
        return Unit{};
    }
    case QDVerb::clip:
        // Resetting first makes the path replace the clip, not narrow it.
        context.resetClip();
        context.clipToPath(PlatformGraphics::FillRule::winding);
        return Unit{};
    // Ignore discards the path unpainted.
    case QDVerb::ignore: context.beginPath(); return Unit{};
    }
    return Unit{};
}

RenderResult QuickdrawCGRenderer::stdRect(const QDRect& rect, QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    // With the shape's port bit off, this succeeds without drawing; clip always applies. lastRect
    // is recorded only after the verb succeeds.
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
    // Each corner is capped at half the box's extent: a box 10 wide with ovalSize.dh 30 gets
    // corners of width 5.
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
    // The arc's scaling is undone on return, after the verb has painted.
    SavedState saved(context);
    context.beginPath();
    const double centreX = (rect.left().value() + rect.right().value()) / 2;
    const double centreY = (rect.top().value() + rect.bottom().value()) / 2;
    // The unit circle becomes the inscribed ellipse; an empty rectangle has no ellipse to draw.
    QD_TRY(concatenate(context, {-rect.width().value() / 2, 0, 0, rect.height().value() / 2, centreX, centreY}, "arc"));
    const double toRadians = -2 * std::numbers::pi / 360;
    // With the negative radian factor and the negated x, 0° lies at the top and 90° at the right.
    // startAngle 45 with angle 90 runs from 135 to 225 before conversion.
    const int from = (startAngle + 90) % 360;
    const int to = (startAngle + 90 + angle) % 360;
    context.moveTo(0, 0);
    // The arc's direction flag is set only when the angle is positive.
    context.addArc(0, 0, 1, from * toRadians, to * toRadians, angle > 0);
    context.moveTo(0, 0);
    return applyVerbToPath(verb);
}

RenderResult QuickdrawCGRenderer::stdPoly(const QDPolygon& polygon, QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::poly) && verb != QDVerb::clip) return Unit{};
    // An empty polygon draws nothing but still becomes lastPoly.
    if (!polygon.points.empty()) {
        context.beginPath();
        context.moveTo(polygon.points[0].horizontal.value(), polygon.points[0].vertical.value());
        for (std::size_t i = 1; i < polygon.points.size(); ++i)
            context.lineTo(polygon.points[i].horizontal.value(), polygon.points[i].vertical.value());
        // The path is closed only when the polygon asks for it.
        if (polygon.options.contains(PolygonOptions::close)) context.closePath();
        QD_TRY(applyVerbToPath(verb));
    }
    lastPoly = polygon;
    return Unit{};
}

RenderResult QuickdrawCGRenderer::stdRegion(const QDRegion& region, QDVerb verb) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::region) && verb != QDVerb::clip) return Unit{};
    if (region.refusal) return fail(*region.refusal);
    context.beginPath();
    // A region with no rectangles uses its bounding box, as clipToMask does.
    if (region.rects.empty()) context.addRect(cgRect(region.boundingBox));
    for (const QDRect& rect : region.rects) context.addRect(cgRect(rect));
    QD_TRY(applyVerbToPath(verb));
    // lastRegion is recorded only once the verb succeeds.
    lastRegion = region;
    return Unit{};
}

RenderResult QuickdrawCGRenderer::stdLine(const std::vector<QDPoint>& points) {
    BitmapContext& context = *QD_TRY(requireContext());
    if (!portBits.contains(QDPortBits::line)) return Unit{};
    if (polyAccumulator) {
        // While an accumulator exists, lines are collected rather than drawn.
        polyAccumulator->addLine(points);
    } else {
        // The offset is half the mean pen size: a 2 × 2 pen shifts the path by 1 on each axis, so
        // the stroke covers the area below and right of the points.
        const double width = (penState.penSize.vertical.value() + penState.penSize.horizontal.value()) / 2;
        {
            // The pen hangs below and to the right of its coordinates.
            SavedState saved(context);
            // The path is built under the translation; the saved state then drops the translation,
            // while the path keeps its device-space position.
            context.beginPath();
            QD_TRY(concatenate(context, translation(width / 2, width / 2), "line"));
            for (std::size_t i = 0; i < points.size(); ++i) {
                if (i == 0) context.moveTo(points[i].horizontal.value(), points[i].vertical.value());
                else context.lineTo(points[i].horizontal.value(), points[i].vertical.value());
            }
        }
        QD_TRY(applyVerbToPath(QDVerb::frame));
    }
    // The pen moves to the last point, even when accumulating; an empty list leaves it where it
    // was.
    if (!points.empty()) penState.location = points.back();
    return Unit{};
}

}  // namespace QuickDraw
