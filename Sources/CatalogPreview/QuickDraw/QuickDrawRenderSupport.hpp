// What the renderer's files share and no caller needs: the failures they build, the scoped graphics
// state, rectangle and matrix helpers, and the largest image the renderer holds.
#pragma once
#include "CatalogPreview/QuickDraw/QuickDrawRender.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace QuickDraw {

using PlatformGraphics::BitmapContext;
using PlatformGraphics::Color;
using PlatformGraphics::Matrix;

// An image may hold at most this many pixels: 8192 × 8192 of RGBA.
constexpr std::int64_t maxImagePixels = std::int64_t{1} << 26;

inline CoreGraphicRenderError renderError(CoreGraphicRenderError::Kind kind, std::string message = {}, std::string detail = {}) {
    return {kind, std::move(message), std::move(detail), {}};
}

inline CoreGraphicRenderError singular(std::string what) {
    return renderError(CoreGraphicRenderError::Kind::singularTransform, std::move(what));
}

inline PlatformGraphics::Rect cgRect(const QDRect& rect) {
    return {rect.left().value(), rect.top().value(), rect.width().value(), rect.height().value()};
}

inline Matrix translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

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

inline RenderResult concatenate(BitmapContext& context, const Matrix& matrix, const char* what) {
    if (!context.concatenate(matrix)) return fail(singular(what));
    return Unit{};
}

inline void premultiply(std::vector<std::uint8_t>& rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        if (alpha == 255) continue;
        for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * alpha + 127) / 255);
    }
}

}  // namespace QuickDraw
