// Export watermarks: a block of text, or another picture, drawn into the export's bitmap at a
// corner, an edge or the centre, with an offset and a right-angle turn.
#pragma once
#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Image/Picture.hpp"
#include "Platform/Text/FontFace.hpp"
#include "Support/Result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Watermark {

// What to draw and where: a block of text or a picture, placed at a corner, an edge or the centre.
struct Options {
    std::string mode;  // "text" or "image"
    std::string text;
    std::optional<std::string> fontFile;
    std::string fontName;
    std::string weight = "normal";
    double fontPx = 36;
    std::string color = "#ffffff";
    std::string imagePath;
    std::string horizontal = "right";
    std::string vertical = "bottom";
    double offset = 20;
    double opacity = 100;
    std::int64_t angle = 0;  // 0, 90, 180 or 270
};

// Whether the options draw anything: mode "text" with text that is not blank once white space and
// line breaks are trimmed from both ends, or mode "image" with a picture path. Case counts.
bool draws(const Options& options);

// The size a font is asked for when fontPx is 0 or below (or not a number).
constexpr double defaultFontSize = 12;
// The largest font size drawn: no glyph needs more than the largest bitmap side, and the text
// layer's fixed-point sizes would overflow far beyond it.
constexpr double largestFontSize = PlatformGraphics::BitmapContext::maxSide;

// fontPx with those limits applied.
double fontSize(const Options& options);

// Why a watermark was not drawn.
enum class ErrorKind {
    fontFileUnopened,  // detail: the font file
    notInstalled,      // detail: the family asked for
    fileHasNoBold,     // detail: the family of the font file
    familyHasNoBold,   // detail: the family asked for
    imageUnopened,     // detail: the watermark picture's path
    imageTooSlow,      // detail: the watermark picture's path
    textTooLong,       // detail: the text's length in characters
    textTooSlow,       // detail: the text's length in characters
};

struct Error {
    ErrorKind kind;
    std::string detail;
    // The text the host receives as "watermarkError".
    std::string description() const;
};

// Why a text is not drawn where its layout cannot be held beside the export ("too long to draw
// within the memory").
Error textTooLong(std::string_view text);

// The font of the options at fontSize: from fontFile when one is named, else the installed family
// fontName, bold when weight is "bold". Fails when no font can be had (the file holds no font,
// the family is not installed, or it has no bold face); no bold is ever made up from a regular
// face.
Result<std::unique_ptr<PlatformText::FontFace>, Error> resolveFont(const Options& options);

// "#RRGGBB" or "RRGGBB" in hexadecimal (either case; a leading "+" counts as one of the six) as an
// opaque colour; any other text is opaque white.
PlatformGraphics::Color color(std::string_view text);

// The offset clamped to 0 to 100; one that is not finite is 0.
double clampedOffset(const Options& options);
// The left edge of a block span wide in a bitmap extent wide: "left", "center", else right.
double originX(const Options& options, double span, double extent);
// The bottom edge of a block span high in a bitmap extent high (y up): "top", "middle", else bottom.
double originY(const Options& options, double span, double extent);

// A text split at its first line break character: the line before it and the text after it, or
// the whole text and nothing after it when it has none. Split again and again, a text gives all
// its lines: a CR LF pair makes an empty line between them, and a text that ends in a line break
// ends in an empty line.
struct SplitLine {
    std::string_view line;
    std::optional<std::string_view> rest;
};
SplitLine firstLine(std::string_view text);

// What laying out a text holds beside its lines (see PlatformText::FontFace::layoutBytes): the
// font's caches a first drawing fills, about 2 MB.
constexpr std::uint64_t layoutBytesPerText = std::uint64_t{8} << 20;
// The work a line's layout may cost beyond its length (PlatformText::FontFace::layoutWork): about
// 5 s of processor time.
constexpr std::uint64_t layoutWorkPerLine = std::uint64_t{1} << 30;
// The processor time laying out a text's lines may take, one after another.
constexpr std::chrono::seconds layoutTime{30};

// The least a text's layout holds (TextBlock::layOut counts at least this much), known from the
// text alone before any font is looked at: layoutBytesPerText and its costliest line at
// FontFace::leastLayoutBytes.
std::uint64_t leastTextBytes(std::string_view text);

// The text block of the options laid out once for a bitmap of width x height pixels, each line's
// layout kept where its ink reaches the bitmap, to be drawn from as often as asked (a band of an
// export at a time).
class TextBlock {
public:
    // Lays the lines out one at a time: a line's width is kept to place the block, and its layout
    // only where its ink can reach the bitmap. Fails when what the layout holds would pass
    // `available`: the costliest line while it is laid out or drawn, with the lines kept
    // (layoutBytesPerText and each line's FontFace::layoutBytes); and when a line would cost more
    // work than layoutWorkPerLine, or the lines more processor time than layoutTime; as one that
    // cannot fit, on a bitmap with a side past BitmapContext::maxCanvasSide. A text that cannot
    // fit, or whose one line would take too long, fails before any line is laid out.
    static Result<TextBlock, Error> layOut(const Options& options, const PlatformText::FontFace& font, int width,
                                           int height, std::uint64_t available);
    // What the layout was counted at: layoutBytesPerText, the costliest line and the lines kept.
    std::uint64_t countedBytes() const { return counted_; }
    // The pixels of the bitmap (rows from its top) the block's ink can touch, rounded out to whole
    // pixels; nothing when no ink reaches the bitmap. Never smaller than the ink drawn: it is taken
    // from the glyph extents of the layout, half a pixel wider on each side where a glyph lands on
    // the whole pixel nearest its place.
    std::optional<PlatformGraphics::PixelRect> inkExtent() const { return ink_; }
    // Draws the block; a line whose ink, two pixels wider, misses the context's pixels is passed
    // over.
    void draw(PlatformGraphics::BitmapContext& context) const;
    // Lets go of what the font engine keeps of the glyphs the block drew last (see
    // FontFace::Line::letGoOfRenderedGlyphs), once it is drawn.
    void letGoOfRenderedGlyphs() const;

private:
    struct PlacedLine {
        PlatformText::FontFace::Line line;
        double x = 0;
        double baseline = 0;
        PlatformGraphics::PixelRect reach;  // its ink on the bitmap with two pixels more
    };
    TextBlock() = default;
    std::vector<PlacedLine> lines_;
    PlatformGraphics::Color color_;
    std::int64_t angle_ = 0;
    double centreX_ = 0, centreY_ = 0;  // what a turned block turns about
    std::optional<PlatformGraphics::PixelRect> ink_;
    std::uint64_t counted_ = 0;
};

// The part of a watermark picture that can reach an export: its pixels ready to draw, where they lie
// in the whole picture (from its top-left corner), and the whole picture's size. Nothing to draw when
// no pixel of the picture lands on the export.
struct MarkPicture {
    std::shared_ptr<const PlatformGraphics::Image> part;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Nothing was read: the system's thumbnailer, the only reader of the picture, was stopped at its
    // time limit (DecodeError::thumbnailerTimedOut).
    bool thumbnailerTimedOut = false;
};

// The rows of a watermark picture's part made drawable at a time: a band of about this many bytes.
constexpr std::size_t drawableBandBytes = std::size_t{4} << 20;

// A watermark picture's part (pixels decoded at their natural size, from (x, y) of a picture of
// width x height) made ready to draw, a band of rows at a time (drawableBandBytes): the part and its
// drawable pixels are held together, never a third copy between them.
MarkPicture markPicture(const PlatformImage::Picture& part, int x, int y, int width, int height);

// The rectangle of a picture of pictureWidth x pictureHeight, placed as the options place it on a
// bitmap of width x height, whose pixels can reach the bitmap (with the neighbours a turned picture
// is sampled between), in the picture's own pixels from its top-left corner; nothing when none can.
std::optional<PlatformGraphics::PixelRect> visiblePart(const Options& options, int pictureWidth, int pictureHeight,
                                                       int width, int height);

// Draws the watermark picture at its natural pixel size; nothing in `picture` means imagePath could
// not be opened. Nothing when it was drawn or there was nothing to draw, else why it was not drawn.
std::optional<Error> drawImage(const Options& options, const std::optional<MarkPicture>& picture,
                               PlatformGraphics::BitmapContext& context, int width, int height);

}  // namespace Watermark
