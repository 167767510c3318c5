// One line of text in one font and colour: measured, cut to a width with an ellipsis, and drawn
// on a baseline.
#pragma once
#include "Platform/Graphics/BitmapContext.hpp"

#include <memory>
#include <string>

namespace PlatformText {

enum class Weight { regular, emphasized };

// The system's user-interface font at a size in pixels.
struct Font {
    double size = 13;
    Weight weight = Weight::regular;
};

class TextLine {
public:
    // Nothing when no font can be found for the line.
    static std::unique_ptr<TextLine> create(const std::string& text, const Font& font, const PlatformGraphics::Color& color);
    ~TextLine();
    TextLine(const TextLine&) = delete;
    TextLine& operator=(const TextLine&) = delete;

    // The advance width of the whole line, in pixels.
    double typographicWidth() const;
    // Cuts the line at its end to fit `width`, ending it with "…" in the same font and colour.
    void truncate(double width);
    // Draws the line with its baseline starting at (x, baselineY), in the context's coordinates
    // (origin at the bottom-left).
    void draw(PlatformGraphics::BitmapContext& context, double x, double baselineY) const;

private:
    TextLine() = default;
    struct Layout;
    std::unique_ptr<Layout> layout_;
    PlatformGraphics::Color color_;
};

}  // namespace PlatformText
