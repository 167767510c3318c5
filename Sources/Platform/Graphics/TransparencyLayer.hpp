// Drawing at one overall opacity: everything drawn while a layer is open is gathered and then
// laid onto the bitmap at the layer's alpha, so overlapping strokes do not darken each other.
#pragma once
#include "Platform/Graphics/BitmapContext.hpp"

namespace PlatformGraphics {

class TransparencyLayer {
public:
    // Opens the layer; alpha is clamped to 0 to 1, and a value that is not finite counts as 0.
    TransparencyLayer(BitmapContext& context, double alpha);
    // Lays what was drawn onto the bitmap and restores the state the layer was opened in.
    ~TransparencyLayer();
    TransparencyLayer(const TransparencyLayer&) = delete;
    TransparencyLayer& operator=(const TransparencyLayer&) = delete;

private:
    BitmapContext& context_;
    double alpha_;
};

}  // namespace PlatformGraphics
