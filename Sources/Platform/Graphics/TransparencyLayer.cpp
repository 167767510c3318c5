/*
 * Saves the context's state and opens a cairo group on construction; destruction paints the group
 * at the clamped alpha, then restores, so layers nest strictly like brackets.
 */
#include "Platform/Graphics/TransparencyLayer.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace PlatformGraphics {

TransparencyLayer::TransparencyLayer(BitmapContext& context, double alpha)
    : context_(context), alpha_(std::isfinite(alpha) ? std::clamp(alpha, 0.0, 1.0) : 0.0) {
    context_.saveState();
    cairo_push_group(context_.native());
}

TransparencyLayer::~TransparencyLayer() {
    cairo_t* cairo = context_.native();
    cairo_pop_group_to_source(cairo);
    cairo_paint_with_alpha(cairo, alpha_);
    context_.restoreState();
}

}  // namespace PlatformGraphics
