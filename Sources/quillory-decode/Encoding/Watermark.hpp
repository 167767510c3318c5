// Export watermarks: a block of text, or another picture, drawn into the export's bitmap at a
// corner, an edge or the centre, with an offset and a right-angle turn.
#pragma once
#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Text/FontFace.hpp"
#include "Protocol/ExportRecords.hpp"
#include "Support/Result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Watermark {

// Whether the options draw anything: mode "text" with text that is not blank once white space and
// line breaks are trimmed from both ends, or mode "image" with a picture path. Case counts.
bool draws(const WatermarkOptions& options);

// The size a font is asked for when fontPx is 0 or below (or not a number).
constexpr double defaultFontSize = 12;
// The largest font size drawn: no glyph needs more than the largest bitmap side, and the text
// layer's fixed-point sizes would overflow far beyond it.
constexpr double largestFontSize = PlatformGraphics::BitmapContext::maxSide;

// fontPx with those limits applied.
double fontSize(const WatermarkOptions& options);

// The font of the options at fontSize: from fontFile when one is named, else the installed family
// fontName, bold when weight is "bold". Fails with the message that explains why no font can be
// had (the file holds no font, the family is not installed, or it has no bold face); no bold is
// ever made up from a regular face.
Result<std::unique_ptr<PlatformText::FontFace>, std::string> resolveFont(const WatermarkOptions& options);

// "#RRGGBB" or "RRGGBB" in hexadecimal (either case; a leading "+" counts as one of the six) as an
// opaque colour; any other text is opaque white.
PlatformGraphics::Color color(std::string_view text);

// The offset clamped to 0 to 100; one that is not finite is 0.
double clampedOffset(const WatermarkOptions& options);
// The left edge of a block span wide in a bitmap extent wide: "left", "center", else right.
double originX(const WatermarkOptions& options, double span, double extent);
// The bottom edge of a block span high in a bitmap extent high (y up): "top", "middle", else bottom.
double originY(const WatermarkOptions& options, double span, double extent);

// The lines of a text, split at every line break character; a CR LF pair makes an empty line.
std::vector<std::string> lines(std::string_view text);

// Draws the text block of the options into a bitmap of width x height pixels. Nothing when it was
// drawn or there was nothing to draw, else the message of why it was not drawn.
std::optional<std::string> drawText(const WatermarkOptions& options, PlatformGraphics::BitmapContext& context,
                                    int width, int height);

// Draws the picture decoded from imagePath at its natural pixel size; nothing in `picture` means
// imagePath could not be opened. The same results as drawText.
std::optional<std::string> drawImage(const WatermarkOptions& options, const std::optional<PlatformImage::Picture>& picture,
                                     PlatformGraphics::BitmapContext& context, int width, int height);

}  // namespace Watermark
