// A font chosen by family name among the installed fonts, or taken from a font file, at a size in
// pixels: its family, its weight, its vertical metrics, and lines of text measured and drawn in it.
#pragma once
#include "Platform/Graphics/BitmapContext.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace PlatformText {

class FontFace {
public:
    // The installed font that fontconfig matches for a family, bold or regular. The match may be
    // a font of another family, or a regular face when bold was asked: family() and isBold() tell
    // what was found. Nothing when no font at all can be loaded or the size is not above 0.
    static std::unique_ptr<FontFace> named(const std::string& family, bool bold, double size);
    // The same with an italic (or oblique) face asked for too; isItalic() tells what was found.
    static std::unique_ptr<FontFace> named(const std::string& family, bool bold, bool italic, double size);
    // The first face of a font file, used alone (no installed font stands in for it). Nothing
    // when the file holds no font or the size is not above 0.
    static std::unique_ptr<FontFace> fromFile(const std::filesystem::path& path, double size);

    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    // The family name of the font found.
    const std::string& family() const { return family_; }
    // Whether the font found is a bold face (its weight is bold or heavier).
    bool isBold() const { return bold_; }
    bool isItalic() const { return italic_; }

    double ascent() const { return ascent_; }
    double descent() const { return descent_; }
    // The gap the font asks for between one line's descent and the next line's ascent.
    double leading() const { return leading_; }

    // One line of text laid out once, its glyphs and their positions, measured and drawn from that
    // one layout as many times as asked. It holds its own copy of the text and may outlive the face.
    //
    // The text library keeps places along a line in 32 bits of 1/1024 pixel, which wrap past
    // 2,097,152 pixels: a line's places are held here in 64 bits, as the text library finds them
    // glyph after glyph, so a line of any length is measured, placed and drawn where its glyphs
    // lie.
    class Line {
    public:
        ~Line();
        Line(Line&& other) noexcept;
        Line& operator=(Line&& other) noexcept;
        // The advance width, in pixels.
        double width() const;
        // The box its glyphs' ink lies in, from the glyph extents of the font at the glyphs' places,
        // in pixels from the start of its baseline (y up); empty when the line inks nothing. A
        // glyph is drawn at a whole pixel nearest its place, so its ink may lie up to half a pixel
        // beside this box.
        PlatformGraphics::Rect ink() const;
        // Draws the line with its baseline starting at (x, baselineY) in the context's current
        // coordinates (y up), so a transform concatenated before turns the text with it. A line
        // whose places pass the text library's 32 bits is drawn glyph for glyph where the text
        // library would place them, only those that may land within the context's clip.
        //
        // Glyphs drawn larger than largestImagedSize device pixels per em are filled as their outlines,
        // one glyph at a time, as drawStyledLine draws them past its own size. Smaller ones are
        // drawn from the images the drawing library makes of them and keeps while their font is in
        // use: a glyph takes about the square of its size in bytes there (0.3 MB at 512 pixels, and
        // a hundred megabytes at 10,000), and every glyph of a text the size of a picture would be
        // held at once.
        static constexpr double largestImagedSize = 512;
        void draw(PlatformGraphics::BitmapContext& context, const PlatformGraphics::Color& color, double x,
                  double baselineY) const;
        // Lets go of the image of the last glyph the font engine rendered in each font of the line,
        // which it keeps until it next loads a glyph of that font: at thousands of pixels a glyph
        // takes tens of megabytes there, or hundreds.
        void letGoOfRenderedGlyphs() const;

        // The longest piece of a line the text library shapes at once, in bytes: a longer line is
        // laid out in pieces that end after a space (or between two clusters), each shaped apart
        // from the next, whose glyphs are placed one after another as the whole line's. The text
        // library keeps a buffer as large as the longest piece it shaped for as long as the
        // process lives: about 60 bytes a character, 15 MB at this length.
        static constexpr std::size_t pieceBytes = std::size_t{256} << 10;

    private:
        friend class FontFace;
        struct Layout;
        explicit Line(std::unique_ptr<Layout> layout);
        std::unique_ptr<Layout> layout_;
    };
    // Lays one line of text out (a line break in it is laid out as any other character), in
    // pieces of at most Line::pieceBytes.
    Line layOut(std::string_view text) const;

    // What laying out one line and drawing it holds at most, counted from its text before it is
    // laid out: each character's glyphs and their places, and for the characters of the longest
    // piece shaped at once (Line::pieceBytes), the shaping buffer the text library keeps and the
    // glyph list a drawing hands over, measured at 95 bytes a character for lines of printable
    // ASCII in a face that has them all (five families, 1 to 240 pixels) and at 30 to 48 bytes a
    // character beyond one piece, with a piece's 18 MB besides; a combining mark, placed by the
    // shaper on the character before it, at up to 140 bytes in all (a line of 500,000 marks); a
    // character that may begin a run of its own in the layout (one the face has no glyph for, of
    // another script or written right to left) at up to 380 bytes more, and a tab, which the text
    // library sets apart with the character after it, at twice that; and the layout itself, 830 to
    // 1200 bytes.
    static constexpr std::uint64_t layoutBytesPerLine = 2048;
    static constexpr std::uint64_t layoutBytesPerCharacter = 36;
    static constexpr std::uint64_t layoutBytesPerShapedCharacter = 64;
    static constexpr std::uint64_t layoutBytesPerMark = 100;
    static constexpr std::uint64_t layoutBytesPerRun = 2048;
    std::uint64_t layoutBytes(std::string_view line) const;
    // The least of layoutBytes for a line in any face, known from its text alone: its characters,
    // its marks and its tabs, as if the face had a glyph for every character and no character began
    // a run of its own.
    static std::uint64_t leastLayoutBytes(std::string_view line);
    // The work laying out one line costs the text library beyond what its length costs, in steps
    // of about 5 nanoseconds of processor time at most: for each tab, a walk over what comes before
    // it in the line (the text library places a tab by measuring the line so far); for each run of
    // combining marks on one character, the square of their number (each mark looks back over the
    // marks before it for the character it sits on); and, in a line that has runs of both
    // directions, the reordering of its runs for drawing, as the text library itemizes the line
    // (reorderStepsPerWork of its steps to one). The text library adds each run of the line's
    // lowest level, where that level is written left to right, after all the runs before it, walking
    // past each: a line of n such turns costs about n squared (a right-to-left mark after every
    // letter, an override, or a Hebrew word among Latin ones; 80,000 runs took 5 s), and one whose
    // own direction is right to left, or whose levels are all written one way (embeddings and
    // isolates of text written left to right, Arabic digits among Latin letters), only its length.
    // A line without tabs, stacked marks or such turns costs 0.
    std::uint64_t layoutWork(std::string_view line) const;
    // Steps of the reordering counted as one step of work: each walks past one run in a list, and
    // took 1.6 to 2 nanoseconds.
    static constexpr std::uint64_t reorderStepsPerWork = 2;

    // Lets go of what drawing text left in the drawing library's caches of fonts no longer in use,
    // which it keeps for the whole process: a glyph's image is kept with its font (a glyph of
    // thousands of pixels takes tens of megabytes, and hundreds at the largest size), and the last
    // 256 fonts let go of are kept whole. Costs some tens of milliseconds; what a later drawing
    // needs is made again.
    static void letGoOfGlyphCaches();

    // The advance width of one line of text, in pixels.
    double lineWidth(const std::string& text) const;
    // Lays one line out and draws it as Line::draw does.
    void drawLine(PlatformGraphics::BitmapContext& context, const std::string& text, const PlatformGraphics::Color& color,
                  double x, double baselineY) const;
    // Whether the face itself has a glyph for a character.
    bool hasGlyph(char32_t c) const;

    // The size asked for, in pixels per em.
    double size() const { return size_; }

    // How drawStyledLine draws a line: glyphs filled with `fill`, outlined with `outline` when one
    // is given, underlined, and `letterSpacing` pixels added after each character (negative
    // squeezes).
    //
    // Glyphs drawn larger than outlineSize device pixels per em are drawn as their outlines, one
    // glyph at a time, each filled (and outlined) through the context's own fills: in bands when
    // costly, the context's interruption asked before each glyph and each band, the rest of the
    // line left undrawn once it stops. Smaller glyphs are drawn from the glyph images the text
    // library makes and keeps for the whole process; a glyph of thousands of pixels would take
    // tens of megabytes there, and its rasterising would run on no clock.
    static constexpr double outlineSize = 256;
    struct LineStyle {
        PlatformGraphics::Color fill;
        std::optional<PlatformGraphics::Color> outline;
        bool underline = false;
        double letterSpacing = 0;
    };
    void drawStyledLine(PlatformGraphics::BitmapContext& context, const std::string& text, const LineStyle& style,
                        double x, double baselineY) const;

    // The pango objects behind the face; opaque outside the text layer.
    struct State;

private:
    FontFace() = default;
    // The steps of layoutWork the reordering of a line's runs takes, in a line that may turn.
    std::uint64_t reorderWork(std::string_view line) const;
    std::unique_ptr<State> state_;
    std::string family_;
    bool bold_ = false;
    bool italic_ = false;
    double size_ = 0;
    double ascent_ = 0;
    double descent_ = 0;
    double leading_ = 0;
};

}  // namespace PlatformText
