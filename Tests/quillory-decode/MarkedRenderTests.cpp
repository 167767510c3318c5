// A redrawn export is made over the decoded picture's own rows and a watermark
// drawn a band at a time where its ink falls, from the part of its picture that
// lands: every byte is what drawing the whole picture on a bitmap of the whole
// canvas, with the whole watermark picture, gives.
#include "Encoding/ImageEncoder.hpp"
#include "Encoding/Watermark.hpp"

#include "Platform/Graphics/BitmapContext.hpp"
#include "Platform/Graphics/TransparencyLayer.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Platform/Text/FontFace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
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
  const int channels = format.channels(), bytes = format.bytesPerSample();
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height *
                                   channels * bytes);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        const bool alpha = format.alpha != Alpha::none && c == channels - 1;
        double value =
            alpha ? 0.3 + 0.7 * ((x / 37 + y / 23) % 4) / 3.0
                  : 0.5 + 0.5 *
                              std::sin((x * (c + 1) + y * (3 - c) + seed * 31) /
                                       97.0) *
                              std::cos(((x ^ y) & 15) / 7.0);
        const std::size_t at =
            ((static_cast<std::size_t>(y) * width + x) * channels + c) * bytes;
        if (bytes == 1) {
          pixels[at] = static_cast<std::uint8_t>(std::lround(value * 255));
        } else {
          const auto sample =
              static_cast<std::uint16_t>(std::lround(value * 65535));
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
  if (onWhite)
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      for (int c = 0; c < 3; ++c)
        rgba[i + c] = static_cast<std::uint8_t>(
            std::min(255, rgba[i + c] + 255 - rgba[i + 3]));
      rgba[i + 3] = 255;
    }
  auto context = PlatformGraphics::BitmapContext::create(width, height);
  context->drawImage(rgba, width, height, static_cast<std::size_t>(width) * 4,
                     {0, 0, double(width), double(height)});
  {
    PlatformGraphics::TransparencyLayer layer(*context, opacity / 100);
    mark(*context);
  }
  PlatformGraphics::Bitmap bitmap = context->bitmap();
  Picture drawn =
      Picture::make(
          width, height, {ColorModel::rgb, Sample::uint8, Alpha::premultiplied},
          static_cast<std::size_t>(width) * 4, std::move(bitmap.pixels))
          .value();
  if (onWhite || !picture.hasAlpha())
    return PlatformImage::toSRGB8(drawn, Alpha::none);
  return drawn;
}

std::vector<std::uint8_t> bytesOf(const Picture &picture) {
  const std::size_t row = static_cast<std::size_t>(picture.width()) *
                          picture.format().bytesPerPixel();
  std::vector<std::uint8_t> bytes;
  for (int y = 0; y < picture.height(); ++y)
    bytes.insert(bytes.end(), picture.row(y), picture.row(y) + row);
  return bytes;
}

// The whole canvas is 1900 x 1500: a mark's band of rows is about 550 of them,
// so the marks below cross two or three bands.
constexpr int canvasWidth = 1900, canvasHeight = 1500;

struct Source {
  const char *name;
  PixelFormat format;
  ImageEncoder::ExportFormat exportFormat;
};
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
    const Source &source = sources[i % std::size(sources)];
    const Placement &place = placements[i % std::size(placements)];
    SCOPED_TRACE(std::string(source.name) + ", angle " +
                 std::to_string(place.angle));
    Watermark::Options options;
    options.mode = "text";
    options.text = "Quillory\nWatermark ÅÉ";
    options.fontName = "DejaVu Sans";
    options.fontPx = 330;
    options.color = "#ff8000";
    options.opacity = 55;
    options.angle = place.angle;
    options.horizontal = place.horizontal;
    options.vertical = place.vertical;
    const Picture picture = pattern(canvasWidth, canvasHeight, source.format,
                                    static_cast<int>(place.angle));
    auto font = Watermark::resolveFont(options);
    ASSERT_TRUE(font);
    const Picture expected = wholeCanvas(
        picture,
        source.exportFormat == ImageEncoder::ExportFormat::jpeg &&
            picture.hasAlpha(),
        options.opacity, [&](PlatformGraphics::BitmapContext &context) {
          Watermark::drawText(options, *font.value(), context, canvasWidth,
                              canvasHeight);
        });
    // Handed over whole, as an export hands its decoded picture.
    auto rendered =
        ImageEncoder::render(pattern(canvasWidth, canvasHeight, source.format,
                                     static_cast<int>(place.angle)),
                             source.exportFormat, {}, options, std::nullopt);
    ASSERT_TRUE(rendered) << rendered.error().description();
    EXPECT_FALSE(rendered->watermarkMessage);
    EXPECT_EQ(rendered->picture.format(), expected.format());
    EXPECT_TRUE(bytesOf(rendered->picture) == bytesOf(expected));
  }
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
  EXPECT_FALSE(Watermark::visiblePart(options, 50, 50, 40, 40));
}

} // namespace
