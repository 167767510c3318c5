// A redrawn export is made over the decoded picture's own rows and a watermark
// drawn a band at a time where its ink falls, from the part of its picture that
// lands: every byte is what drawing the whole picture on a bitmap of the whole
// canvas, with the whole watermark picture, gives.
#include "Encoding/ImageEncoder.hpp"
#include "Encoding/Watermark.hpp"

#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Graphics/TransparencyLayer.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Text/FontFace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::PixelFormat;
using PlatformImage::Sample;

// A picture of smooth gradients and a fine pattern at the format's depth, with
// alpha that varies.
Picture pattern(int width, int height, PixelFormat format, int seed) {
  // When alpha is present it is the last channel, which the test inside the loop relies on.
  const int channels = format.channels(), bytes = format.bytesPerSample();
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height *
                                   channels * bytes);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const bool alpha = format.alpha != Alpha::none && c == channels - 1;
        // Alpha steps through 0.3, 0.53, 0.77 and 1.0 in 37x23 blocks, so compositing meets
        // several partial opacities; the colour channels multiply a slow sine, shifted by channel
        // and seed, by a cosine of the low four bits of x^y for fine detail, and always stay
        // within 0..1.
        double value =
            alpha ? 0.3 + 0.7 * ((x / 37 + y / 23) % 4) / 3.0
                  : 0.5 + 0.5 *
                              std::sin((x * (c + 1) + y * (3 - c) + seed * 31) /
                                       97.0) *
                              std::cos(((x ^ y) & 15) / 7.0);
        // Samples are interleaved with no row padding, which is why the stride given to
        // Picture::make is width × channels × bytes.
        const std::size_t at =
            ((static_cast<std::size_t>(y) * width + x) * channels + c) * bytes;
        if (bytes == 1) {
          pixels[at] = static_cast<std::uint8_t>(std::lround(value * 255));
        } else {
          const auto sample =
              static_cast<std::uint16_t>(std::lround(value * 65535));
          // Each 16-bit sample is stored in host byte order.
          std::memcpy(&pixels[at], &sample, 2);
        }
      }
  return Picture::make(width, height, format,
                       static_cast<std::size_t>(width) * channels * bytes,
                       std::move(pixels))
      .value();
}

// The redraw as a bitmap of the whole canvas gives it: the picture (laid on
// white first for JPEG) drawn whole, the watermark drawn at its opacity over
// it, read back, opaque at three samples.
Picture wholeCanvas(
    const Picture &picture, bool onWhite, double opacity,
    const std::function<void(PlatformGraphics::BitmapContext &)> &mark) {
  const int width = picture.width(), height = picture.height();
  std::vector<std::uint8_t> rgba =
      PlatformImage::rgba8(picture, Alpha::premultiplied);
  // Over premultiplied RGBA, a colour c with alpha a laid on white is c + 255 − a, e.g. c = 40 at
  // a = 100 gives 195, and then the pixel becomes opaque.
  if (onWhite)
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      for (int c = 0; c < 3; ++c)
        rgba[i + c] = static_cast<std::uint8_t>(
            std::min(255, rgba[i + c] + 255 - rgba[i + 3]));
      rgba[i + 3] = 255;
    }
  // A single bitmap holds the whole canvas, unlike the export's bands; this is the reference that
  // the render must match byte for byte.
  auto context = PlatformGraphics::BitmapContext::create(width, height);
  context->drawImage(rgba, width, height, static_cast<std::size_t>(width) * 4,
                     {0, 0, double(width), double(height)});
  {
    // The braces end the layer before bitmap() reads the pixels; the mark drawn inside it is laid
    // over at opacity/100, so 55 becomes 0.55.
    PlatformGraphics::TransparencyLayer layer(*context, opacity / 100);
    mark(*context);
  }
  PlatformGraphics::Bitmap bitmap = context->bitmap();
  // The bitmap is read back as premultiplied 8-bit RGBA, four bytes a pixel.
  Picture drawn =
      Picture::make(
          width, height, {ColorModel::rgb, Sample::uint8, Alpha::premultiplied},
          static_cast<std::size_t>(width) * 4, std::move(bitmap.pixels))
          .value();
  // An opaque result (JPEG on white, or a picture without alpha) is compared as 8-bit sRGB without
  // alpha; a picture with alpha stays premultiplied.
  if (onWhite || !picture.hasAlpha())
    return PlatformImage::toSRGB8(drawn, Alpha::none);
  return drawn;
}

// Copies only width × bytesPerPixel from each row, so pictures whose rows are padded differently
// still compare equal when their pixels match.
std::vector<std::uint8_t> bytesOf(const Picture &picture) {
  const std::size_t row = static_cast<std::size_t>(picture.width()) *
                          picture.format().bytesPerPixel();
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < picture.height(); ++y)
    bytes.insert(bytes.end(), picture.row(y), picture.row(y) + row);
  return bytes;
}

// A text block drawn as watermarks were drawn before their lines were laid out once and kept:
// every line laid out where it is drawn, all of them, on the whole canvas. The picture the kept
// layouts must give, found apart from them.
void drawTextLineByLine(const Watermark::Options &options,
                        const PlatformText::FontFace &font,
                        PlatformGraphics::BitmapContext &context, int width,
                        int height) {
  // Starts with one empty line, so text without '\n' gives one line; a doubled newline gives an
  // empty line that still takes a line step.
  std::vector<std::string> lines(1);
  for (const char c : options.text) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  }
  std::vector<double> widths;
  for (const std::string &line : lines)
    widths.push_back(font.lineWidth(line));
  // The block height counts the first line in full plus one step for each further line, e.g. six
  // lines give ascent + descent + 5 steps.
  const double lineStep = font.ascent() + font.descent() + font.leading();
  const double blockWidth = *std::max_element(widths.begin(), widths.end());
  const double blockHeight = font.ascent() + font.descent() +
                             static_cast<double>(lines.size() - 1) * lineStep;
  // At 90 or 270 degrees the block lies on its side, so its height spans the canvas across and its
  // width spans it upward.
  const bool turned = options.angle == 90 || options.angle == 270;
  const double across = turned ? blockHeight : blockWidth;
  const double up = turned ? blockWidth : blockHeight;
  // Coordinates run bottom-up: originX and originY give the lower-left corner of the block's box
  // as placed on the canvas.
  double left = Watermark::originX(options, across, width);
  double bottom = Watermark::originY(options, up, height);
  context.saveState();
  if (options.angle != 0) {
    // Moves the origin to the box's centre before turning, so every angle keeps the same centre.
    context.concatenate({1, 0, 0, 1, left + across / 2, bottom + up / 2});
    if (options.angle == 90)
      context.concatenate({0, -1, 1, 0, 0, 0});
    else if (options.angle == 270)
      context.concatenate({0, 1, -1, 0, 0, 0});
    else if (options.angle == 180)
      context.concatenate({-1, 0, 0, -1, 0, 0});
    // After the turn the block is laid out in its own unturned frame, centred on the origin.
    left = -blockWidth / 2, bottom = -blockHeight / 2;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Right alignment is the default: any horizontal value other than left or center puts the line
    // at the block's right edge.
    double x = left + (blockWidth - widths[i]);
    if (options.horizontal == "left")
      x = left;
    else if (options.horizontal == "center")
      x = left + (blockWidth - widths[i]) / 2;
    // Baselines step down from the block's top by one line step each, in bottom-up coordinates.
    const double baseline = bottom + blockHeight - font.ascent() -
                            static_cast<double>(i) * lineStep;
    font.drawLine(context, lines[i], Watermark::color(options.color), x,
                  baseline);
  }
  context.restoreState();
}

// The whole canvas is 1900 x 1500: a mark's band of rows is about 550 of them,
// so the marks below cross two or three bands.
constexpr int canvasWidth = 1900, canvasHeight = 1500;

struct Source {
  const char *name;
  PixelFormat format;
  ImageEncoder::ExportFormat exportFormat;
};
// Each source pairs a pixel format with an export format; only the 8-bit RGBA to JPEG row has the
// reference composited over white.
const Source sources[] = {
    {"8-bit RGB to PNG",
     {ColorModel::rgb, Sample::uint8, Alpha::none},
     ImageEncoder::ExportFormat::png},
    {"8-bit RGBA to PNG",
     {ColorModel::rgb, Sample::uint8, Alpha::straight},
     ImageEncoder::ExportFormat::png},
    {"8-bit RGBA to JPEG, on white",
     {ColorModel::rgb, Sample::uint8, Alpha::straight},
     ImageEncoder::ExportFormat::jpeg},
    {"16-bit RGBA to TIFF",
     {ColorModel::rgb, Sample::uint16, Alpha::straight},
     ImageEncoder::ExportFormat::tiff},
    {"16-bit RGB to JPEG",
     {ColorModel::rgb, Sample::uint16, Alpha::none},
     ImageEncoder::ExportFormat::jpeg},
};

TEST(MarkedRender, TextIsDrawnBandByBandAsOnTheWholeCanvas) {
  struct Placement {
    std::int64_t angle;
    const char *horizontal;
    const char *vertical;
  };
  const Placement placements[] = {{0, "right", "bottom"},
                                  {90, "center", "middle"},
                                  {180, "left", "top"},
                                  {270, "left", "middle"}};
  // Each placement with two of the sources, each source with two placements.
  for (std::size_t i = 0; i < 2 * std::size(placements); ++i) {
    // i runs from 0 to 7, so each placement (i mod 4) is used twice, while sources (i mod 5) 0 to
    // 2 are used twice and the last two once.
    const Source &source = sources[i % std::size(sources)];
    const Placement &place = placements[i % std::size(placements)];
    SCOPED_TRACE(std::string(source.name) + ", angle " +
                 std::to_string(place.angle));
    Watermark::Options options;
    options.mode = "text";
    // More lines than the canvas holds: the block runs past it at the top and bottom placements.
    options.text = "Quillory\nWatermark ÅÉ\n\nthree\nfour\nfive";
    options.fontName = "DejaVu Sans";
    options.fontPx = 330;
    options.color = "#ff8000";
    options.opacity = 55;
    options.angle = place.angle;
    options.horizontal = place.horizontal;
    options.vertical = place.vertical;
    // The angle is also the pattern seed, so each placement is drawn over a different picture.
    const Picture picture = pattern(canvasWidth, canvasHeight, source.format,
                                    static_cast<int>(place.angle));
    auto font = Watermark::resolveFont(options);
    ASSERT_TRUE(font);
    // onWhite is set only for a JPEG export of a picture with alpha, matching how the export
    // flattens it.
    const Picture expected = wholeCanvas(
        picture,
        source.exportFormat == ImageEncoder::ExportFormat::jpeg &&
            picture.hasAlpha(),
        options.opacity, [&](PlatformGraphics::BitmapContext &context) {
          drawTextLineByLine(options, *font.value(), context, canvasWidth,
                             canvasHeight);
        });
    // Handed over whole, as an export hands its decoded picture.
    auto rendered =
        ImageEncoder::render(pattern(canvasWidth, canvasHeight, source.format,
                                     static_cast<int>(place.angle)),
                             source.exportFormat, {}, options, std::nullopt);
    ASSERT_TRUE(rendered) << rendered.error().description();
    // An empty watermarkMessage means the mark was drawn rather than skipped.
    EXPECT_FALSE(rendered->watermarkMessage);
    EXPECT_EQ(rendered->picture.format(), expected.format());
    EXPECT_TRUE(bytesOf(rendered->picture) == bytesOf(expected));
  }
}

// A picture wider or taller than a bitmap's side is marked as the whole canvas
// would be: the canvas is seen here through bitmaps of 12000 pixels along its
// long side, the whole canvas's drawing moved onto each, where the export draws
// its bands in windows no wider than a bitmap's side, in tiles where the ink is
// wider than that.
TEST(MarkedRender, AMarkOnACanvasPastABitmapsSideIsDrawnAsOnTheWholeCanvas) {
  // Sixty repeats of an 18-character phrase make a 1080-character line for the row whose line runs
  // wider than a bitmap.
  std::string line;
  for (int i = 0; i < 60; ++i)
    line += "Quillory panorama ";
  struct Row {
    const char *name;
    int width, height; // of the canvas
    const char *mode;
    std::string text;
    double fontPx;
    int markWidth, markHeight; // of a picture
    std::int64_t angle;
    const char *horizontal;
    const char *vertical;
  };
  // The canvases of 40000 and 20000 cross several views of 12000; the 16383-wide picture has 21
  // rows and a 180 turn, so its centre falls between pixels.
  const Row rows[] = {
      {"a line wider than a bitmap", 40000, 64, "text", line, 40, 0, 0, 0,
       "right", "bottom"},
      {"upside down at the left", 40000, 64, "text", "Quillory\nmark", 30, 0,
       0, 180, "left", "top"},
      {"along a tall canvas", 64, 40000, "text", line.substr(0, 200), 40, 0, 0,
       270, "right", "bottom"},
      {"a quarter turn, centred", 20000, 96, "text", "Quillory", 60, 0, 0, 90,
       "center", "middle"},
      {"a picture at the right", 40000, 64, "image", {}, 0, 301, 41, 0,
       "right", "bottom"},
      {"a picture as wide as a bitmap, turned about a centre between pixels",
       40000, 64, "image", {}, 0, 16383, 21, 180, "center", "middle"},
      {"a picture at the top of a tall canvas", 64, 40000, "image", {}, 0, 41,
       301, 90, "left", "top"},
      {"a picture turned at the right", 20000, 64, "image", {}, 0, 101, 31,
       270, "right", "middle"},
  };
  // The reference bitmaps cut the canvas only across its long side, each at most 12000 long.
  constexpr int viewSide = 12000;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row &row = rows[i];
    // Rows take sources in turn (i mod 5), so the eight rows use each source at least once.
    const Source &source = sources[i % std::size(sources)];
    SCOPED_TRACE(std::string(row.name) + ", " + source.name);
    Watermark::Options options;
    options.mode = row.mode, options.text = row.text,
    options.fontName = "DejaVu Sans", options.fontPx = row.fontPx,
    options.color = "#ff8000", options.imagePath = "mark",
    options.opacity = 60, options.angle = row.angle,
    options.horizontal = row.horizontal, options.vertical = row.vertical;
    const int width = row.width, height = row.height;
    std::function<void(PlatformGraphics::BitmapContext &)> draw;
    // landing is the part of the mark picture that reaches the canvas, as an export would decode
    // it, and all is the whole picture for the reference; both, and the font, must outlive draw,
    // which captures them by reference.
    std::optional<Watermark::MarkPicture> landing;
    std::unique_ptr<PlatformText::FontFace> font;
    std::optional<Watermark::MarkPicture> all;
    if (options.mode == "text") {
      auto resolved = Watermark::resolveFont(options);
      ASSERT_TRUE(resolved);
      font = std::move(resolved).value();
      draw = [&](PlatformGraphics::BitmapContext &context) {
        drawTextLineByLine(options, *font, context, width, height);
      };
    } else {
      const Picture whole =
          pattern(row.markWidth, row.markHeight,
                  {ColorModel::rgb, Sample::uint8, Alpha::straight}, 5);
      all = Watermark::markPicture(whole, 0, 0, row.markWidth, row.markHeight);
      draw = [&](PlatformGraphics::BitmapContext &context) {
        Watermark::drawImage(options, all, context, width, height);
      };
      // visiblePart gives, in the mark's own pixels, the rectangle that reaches the canvas after
      // placement and turning; landing tags that crop with its offset and the whole size, so its
      // pixels land where the whole picture's would.
      const auto part = Watermark::visiblePart(
          options, row.markWidth, row.markHeight, width, height);
      ASSERT_TRUE(part);
      landing = Watermark::markPicture(
          PlatformImage::cropped(whole, part->x, part->y, part->width,
                                 part->height),
          part->x, part->y, row.markWidth, row.markHeight);
    }
    const Picture picture = pattern(width, height, source.format, 2);
    const bool onWhite =
        source.exportFormat == ImageEncoder::ExportFormat::jpeg &&
        picture.hasAlpha();
    auto rendered =
        ImageEncoder::render(pattern(width, height, source.format, 2),
                             source.exportFormat, {}, options, landing);
    ASSERT_TRUE(rendered) << rendered.error().description();
    EXPECT_FALSE(rendered->watermarkMessage);
    // Taken from the render's format; each view's reference must match it, as asserted below, or
    // the row copies would misplace bytes.
    const std::size_t pixelBytes = rendered->picture.format().bytesPerPixel();
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(width) *
                                       height * pixelBytes);
    bool marked = false;
    const bool wide = width > height;
    // Walks the long side in steps of viewSide, with a shorter last view: 40000 gives 12000,
    // 12000, 12000 and 4000.
    for (int from = 0; from < (wide ? width : height); from += viewSide) {
      const int x = wide ? from : 0, y = wide ? 0 : from;
      const int w = wide ? std::min(viewSide, width - from) : width;
      const int h = wide ? height : std::min(viewSide, height - from);
      const Picture view = PlatformImage::cropped(picture, x, y, w, h);
      const Picture drawn = wholeCanvas(
          view, onWhite, options.opacity,
          [&](PlatformGraphics::BitmapContext &context) {
            context.saveState();
            // The context is bottom-up, so a view whose top row is y and whose height is h starts
            // height − y − h rows above the canvas bottom; shifting by that amount and by −x draws
            // the canvas's mark in view coordinates, e.g. y = 12000 and h = 12000 on a 40000-tall
            // canvas shift by −16000.
            context.concatenate({1, 0, 0, 1, -double(x),
                                 -double(height - y - h)});
            draw(context);
            context.restoreState();
          });
      // The same view without the mark, to tell whether any ink fell in this view.
      const Picture unmarked = wholeCanvas(
          view, onWhite, options.opacity,
          [](PlatformGraphics::BitmapContext &) {});
      // A mark that missed every view would leave the expected canvas unmarked, so at least one
      // view must differ from its unmarked twin.
      marked = marked || bytesOf(drawn) != bytesOf(unmarked);
      ASSERT_EQ(drawn.format().bytesPerPixel(), pixelBytes);
      // Each view row goes to row y + r, column x, of the expected canvas.
      for (int r = 0; r < h; ++r)
        std::memcpy(expected.data() +
                        (static_cast<std::size_t>(y + r) * width + x) *
                            pixelBytes,
                    drawn.row(r), static_cast<std::size_t>(w) * pixelBytes);
    }
    EXPECT_TRUE(marked) << "the mark lands nowhere";
    EXPECT_TRUE(bytesOf(rendered->picture) == expected);
  }
}

// The box of pixels a drawing on a transparent canvas touched, rows from the top.
std::optional<PlatformGraphics::PixelRect>
touched(const PlatformGraphics::BitmapContext &context) {
  // right stays −1 when no pixel is nonzero, and that case returns nothing.
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  // On a transparent canvas every untouched pixel is zero, so any nonzero 32-bit word counts as
  // ink.
  context.readRows([&](int y, const std::uint32_t *row) {
    for (int x = 0; x < context.width(); ++x)
      if (row[x] != 0)
        left = std::min(left, x), right = std::max(right, x + 1),
        top = std::min(top, y), bottom = std::max(bottom, y + 1);
  });
  if (right < 0)
    return std::nullopt;
  // The exclusive right and bottom ends become width and height.
  return PlatformGraphics::PixelRect{left, top, right - left, bottom - top};
}

TEST(MarkedRender, ATextsInkExtentFromItsLayoutHoldsAllItsInk) {
  const std::string fonts = "/usr/share/fonts/truetype/dejavu/";
  struct Row {
    const char *name;
    std::string text;
    double fontPx;
    std::int64_t angle;
    const char *horizontal;
    const char *vertical;
    std::optional<std::string> fontFile;
    const char *weight;
  };
  const Row rows[] = {
      {"upright", "Quillory 2026", 48, 0, "right", "bottom", {}, "normal"},
      {"a quarter turn", "Quillory 2026", 48, 90, "left", "top", {}, "normal"},
      {"upside down", "Quillory 2026", 48, 180, "center", "middle", {},
       "normal"},
      {"three quarters", "Quillory 2026", 48, 270, "right", "top", {},
       "normal"},
      {"lines of each length", "Quillory\nWatermark \u00c5\u00c9\n\nlast",
       37, 90, "center", "bottom", {}, "normal"},
      {"bold", "Wf jy", 61, 0, "left", "middle", {}, "bold"},
      {"bold oblique overhangs", "fff jjj", 83, 270, "center", "top",
       fonts + "DejaVuSans-BoldOblique.ttf", "bold"},
      {"serif italic overhangs", "Wf\nyj f", 95, 180, "left", "bottom",
       fonts + "DejaVuSerif-Italic.ttf", "normal"},
      {"stacked accents above the line box",
       "a\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308", 40, 0,
       "center", "middle", {}, "normal"},
      {"no glyph in any font", "x\U0010FFFD\u6f22 \u05e9\u05dc", 44, 90,
       "right", "middle", {}, "normal"},
      {"tiny", "tiny text", 1.5, 0, "left", "bottom", {}, "normal"},
      {"larger than the canvas", "Wj", 900, 0, "center", "middle", {},
       "normal"},
      {"beside the canvas", "far away", 40, 0, "left", "bottom", {},
       "normal"},
  };
  constexpr int width = 700, height = 500;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Watermark::Options options;
    options.mode = "text", options.text = row.text,
    options.fontName = "DejaVu Sans", options.fontFile = row.fontFile,
    options.weight = row.weight, options.fontPx = row.fontPx,
    options.angle = row.angle, options.horizontal = row.horizontal,
    options.vertical = row.vertical;
    // Forty leading spaces and an offset of 100 push this row's text toward and past the canvas
    // edge; whatever part lands, extent and ink must agree.
    if (std::string(row.name) == "beside the canvas")
      options.offset = 100, options.text = std::string(40, ' ') + row.text;
    auto font = Watermark::resolveFont(options);
    ASSERT_TRUE(font) << font.error().description();
    // UINT64_MAX is passed as the last argument so that no limit it sets refuses any of these
    // rows.
    auto block = Watermark::TextBlock::layOut(options, *font.value(), width,
                                              height, UINT64_MAX);
    ASSERT_TRUE(block);
    auto context = PlatformGraphics::BitmapContext::create(width, height);
    block->draw(*context);
    const auto inked = touched(*context);
    const auto extent = block->inkExtent();
    // Extent and ink must both be present or both absent; an extent with nothing drawn, or ink
    // without an extent, fails.
    ASSERT_EQ(extent.has_value(), inked.has_value());
    if (!inked)
      continue;
    EXPECT_LE(extent->x, inked->x);
    EXPECT_LE(extent->y, inked->y);
    EXPECT_GE(extent->x + extent->width, inked->x + inked->width);
    EXPECT_GE(extent->y + extent->height, inked->y + inked->height);
    // No more than a pixel wider on a side than what the drawing library finds
    // from a recording of the same drawing (where glyphs that ink nothing, as
    // spaces, count too).
    auto measuring = PlatformGraphics::BitmapContext::measuring(width, height);
    block->draw(*measuring);
    const auto recorded = measuring->inkExtent();
    ASSERT_TRUE(recorded);
    EXPECT_GE(extent->x, recorded->x - 1);
    EXPECT_GE(extent->y, recorded->y - 1);
    EXPECT_LE(extent->x + extent->width, recorded->x + recorded->width + 1);
    EXPECT_LE(extent->y + extent->height, recorded->y + recorded->height + 1);
  }
}

// The text library keeps a line's places in 32 bits of 1/1024 pixel, which wrap
// past 2,097,152 pixels: there its glyphs were drawn piled over each other and
// into the margin. A line of any length lands as the same line of 1000 words,
// which also runs far past the picture, pixel for pixel.
TEST(MarkedRender, ALinePastTheTextLibrarysPlacesLandsAsTheSameLineOfAThousandWords) {
  const auto repeated = [](const std::string &unit, int times) {
    std::string line;
    for (int i = 0; i < times; ++i)
      line += unit;
    return line;
  };
  struct Row {
    const char *name;
    std::string unit; // a word, repeated
    int times;
    double fontPx;
    std::int64_t angle;
    const char *horizontal;
    const char *vertical;
    // Rows that set no size use a 97 x 131 picture.
    int width = 97, height = 131; // of the picture
  };
  const Row rows[] = {
      // 2.2 million pixels.
      {"8 px, right bottom", "mark ", 95000, 8, 0, "right", "bottom"},
      {"8 px, left top", "mark ", 95000, 8, 0, "left", "top"},
      {"8 px, a quarter turn, right bottom", "mark ", 95000, 8, 90, "right", "bottom"},
      // 9.4 million pixels: past the drawing library's own fixed-point places too.
      {"36 px, right bottom", "mark ", 90000, 36, 0, "right", "bottom"},
      {"36 px, left middle", "mark ", 90000, 36, 0, "left", "middle"},
      {"a combining accent, 8 px, right bottom", "e\u0301", 450000, 8, 0, "right", "bottom"},
      // Glyphs filled as outlines.
      {"520 px, left top", "mark ", 1500, 520, 0, "left", "top", 400, 500},
  };
  const PixelFormat rgb{ColorModel::rgb, Sample::uint8, Alpha::none};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const auto marked = [&](const Watermark::Options &options) {
      auto rendered =
          ImageEncoder::render(pattern(row.width, row.height, rgb, 1),
                               ImageEncoder::ExportFormat::png, {}, options,
                               std::nullopt);
      EXPECT_TRUE(rendered) << rendered.error().description();
      if (!rendered)
        return std::vector<std::uint8_t>();
      EXPECT_FALSE(rendered->watermarkMessage)
          << *rendered->watermarkMessage;
      return bytesOf(rendered->picture);
    };
    // With nothing drawn, a PNG export of opaque RGB is expected to be this 8-bit sRGB form
    // without alpha.
    const std::vector<std::uint8_t> unmarked = bytesOf(PlatformImage::toSRGB8(
        pattern(row.width, row.height, rgb, 1), Alpha::none));
    Watermark::Options options;
    options.mode = "text", options.fontName = "DejaVu Sans",
    options.fontPx = row.fontPx, options.angle = row.angle,
    options.horizontal = row.horizontal, options.vertical = row.vertical,
    options.color = "#ff8000";
    options.text = repeated(row.unit, row.times);
    auto font = Watermark::resolveFont(options);
    ASSERT_TRUE(font);
    // 32 bits in steps of 1/1024 pixel reach 2^31 / 1024 = 2,097,152 pixels; the width of 1000
    // copies scaled by times/1000 estimates the full line, so 95000 copies need 1000 copies wider
    // than about 22,075 px.
    ASSERT_GT(font.value()->layOut(repeated(row.unit, 1000)).width() *
                  row.times / 1000,
              2097152);
    // The full line and the line of 1000 copies are rendered alike and compared; only the part
    // near the aligned edge reaches a picture this small.
    const std::vector<std::uint8_t> drawn = marked(options);
    options.text = repeated(row.unit, 1000);
    const std::vector<std::uint8_t> expected = marked(options);
    // Guards against both renders being blank, which would also make them equal.
    EXPECT_TRUE(expected != unmarked) << "the line lands nowhere";
    EXPECT_TRUE(drawn == expected);
  }
}

TEST(MarkedRender, ATextTooLongForTheRequestsMemoryLeavesThePictureUnmarked) {
  Watermark::Options options;
  options.mode = "text", options.fontName = "DejaVu Sans", options.fontPx = 8;
  // More characters than what is left beside the picture can count.
  const std::uint64_t characters =
      PlatformImage::maxWholeDecodeBytes /
          PlatformText::FontFace::layoutBytesPerCharacter +
      1;
  options.text.assign(characters, 'm');
  const PixelFormat rgb{ColorModel::rgb, Sample::uint8, Alpha::none};
  auto rendered =
      ImageEncoder::render(pattern(300, 200, rgb, 1),
                           ImageEncoder::ExportFormat::png, {}, options, {});
  ASSERT_TRUE(rendered) << rendered.error().description();
  // The export still succeeds: the message names the character count and the picture comes back
  // unmarked.
  EXPECT_EQ(rendered->watermarkMessage,
            "the watermark text of " + std::to_string(characters) +
                " characters is too long to draw within the memory an export "
                "may use, so the watermark wasn't drawn");
  EXPECT_TRUE(bytesOf(rendered->picture) ==
              bytesOf(PlatformImage::toSRGB8(pattern(300, 200, rgb, 1),
                                             Alpha::none)));
}

TEST(MarkedRender, APictureIsDrawnFromThePartThatLandsAsTheWholeOfItWouldBe) {
  // Odd sides: a picture turned about its centre lies between pixels and is
  // sampled between them.
  struct Mark {
    int width, height;
    std::int64_t angle;
    const char *horizontal;
    const char *vertical;
  };
  const Mark marks[] = {
      {301, 101, 0, "right", "bottom"},     // whole on the canvas
      {2601, 1001, 90, "center", "middle"}, // turned, larger than the canvas
                                            // across
      {2301, 1801, 0, "left", "top"},       // larger than the canvas both ways
      {1999, 1601, 270, "right", "bottom"},
      {2501, 701, 180, "center", "bottom"},
  };
  // Each mark over one of the sources, in turn.
  for (std::size_t i = 0; i < std::size(marks); ++i) {
    // (i + 1) mod 5 starts at the second source, so the five marks use each source exactly once.
    const Source &source = sources[(i + 1) % std::size(sources)];
    const Mark &mark = marks[i];
    SCOPED_TRACE(std::string(source.name) + ", " + std::to_string(mark.width) +
                 " x " + std::to_string(mark.height) + " at " +
                 std::to_string(mark.angle));
    Watermark::Options options;
    options.mode = "image";
    options.imagePath = "mark";
    options.opacity = 70;
    options.angle = mark.angle;
    options.horizontal = mark.horizontal;
    options.vertical = mark.vertical;
    const Picture whole =
        pattern(mark.width, mark.height,
                {ColorModel::rgb, Sample::uint8, Alpha::straight}, 7);
    const std::optional<Watermark::MarkPicture> all =
        Watermark::markPicture(whole, 0, 0, mark.width, mark.height);
    const Picture picture =
        pattern(canvasWidth, canvasHeight, source.format, 3);
    // The reference draws the whole mark picture on a single canvas-sized bitmap.
    const Picture expected = wholeCanvas(
        picture,
        source.exportFormat == ImageEncoder::ExportFormat::jpeg &&
            picture.hasAlpha(),
        options.opacity, [&](PlatformGraphics::BitmapContext &context) {
          Watermark::drawImage(options, all, context, canvasWidth,
                               canvasHeight);
        });
    const auto part = Watermark::visiblePart(options, mark.width, mark.height,
                                             canvasWidth, canvasHeight);
    ASSERT_TRUE(part);
    // landing holds only the crop that reaches the canvas, tagged with its offset and the whole
    // picture's size, so render places and samples it as it would the whole picture.
    const std::optional<Watermark::MarkPicture> landing =
        Watermark::markPicture(PlatformImage::cropped(whole, part->x, part->y,
                                                      part->width,
                                                      part->height),
                               part->x, part->y, mark.width, mark.height);
    auto rendered = ImageEncoder::render(
        pattern(canvasWidth, canvasHeight, source.format, 3),
        source.exportFormat, {}, options, landing);
    ASSERT_TRUE(rendered) << rendered.error().description();
    EXPECT_FALSE(rendered->watermarkMessage);
    EXPECT_TRUE(bytesOf(rendered->picture) == bytesOf(expected));
  }
}

TEST(MarkedRender,
     ThePartOfAPictureThatLandsIsTheCanvasSeenThroughThePlacement) {
  Watermark::Options options;
  options.mode = "image";
  options.imagePath = "mark";
  options.offset = 20;
  struct Row {
    std::int64_t angle;
    const char *horizontal;
    const char *vertical;
    int width, height; // of the picture
    std::optional<PlatformGraphics::PixelRect> part;
  };
  // A 1000 x 800 canvas; two pixels more on each side, within the picture.
  const Row rows[] = {
      {0, "right", "bottom", 300, 100,
       PlatformGraphics::PixelRect{0, 0, 300, 100}},
      {0, "right", "bottom", 12000, 9000,
       PlatformGraphics::PixelRect{12000 - 982, 9000 - 782, 982, 782}},
      {0, "left", "top", 12000, 9000,
       PlatformGraphics::PixelRect{0, 0, 982, 782}},
      {90, "right", "bottom", 12000, 9000,
       PlatformGraphics::PixelRect{12000 - 782, 0, 782, 982}},
      {180, "center", "middle", 5000, 4000,
       PlatformGraphics::PixelRect{1998, 1598, 1004, 804}},
  };
  for (const Row &row : rows) {
    options.angle = row.angle;
    options.horizontal = row.horizontal;
    options.vertical = row.vertical;
    // Right-bottom with offset 20 leaves 980x780 of a 12000x9000 mark in view, and the margin adds
    // two only on the sides inside the picture, giving 982x782; a 5000x4000 mark centred upside
    // down shows columns 2000..3000 and rows 1600..2400, widened to 1998,1598 by 1004x804.
    const auto part =
        Watermark::visiblePart(options, row.width, row.height, 1000, 800);
    ASSERT_EQ(part.has_value(), row.part.has_value());
    if (!part)
      continue;
    EXPECT_EQ((std::vector<int>{part->x, part->y, part->width, part->height}),
              (std::vector<int>{row.part->x, row.part->y, row.part->width,
                                row.part->height}))
        << row.angle << " " << row.horizontal << " " << row.width;
  }
  // A bitmap narrower than the offset leaves the picture beside it.
  options.angle = 0, options.horizontal = "right", options.vertical = "bottom",
  options.offset = 100;
  // visiblePart returns nothing when the placed mark leaves no pixel on the canvas.
  EXPECT_FALSE(Watermark::visiblePart(options, 50, 50, 40, 40));
}

} // namespace
