#include "Encoding/Watermark.hpp"

#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Support/ProcessorTime.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Watermark {
namespace {

using PlatformGraphics::BitmapContext;
using PlatformGraphics::Matrix;

// The code point at the start of text, with its length in bytes; malformed bytes are taken one at
// a time as no character of interest.
std::pair<char32_t, std::size_t> codePoint(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || length > text.size()) return {0xFFFD, 1};
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    return {value, length};
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhiteSpaceOrLineBreak(char32_t c) {
    return isLineBreak(c) || c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isBlank(std::string_view text) {
    while (!text.empty()) {
        auto [c, length] = codePoint(text);
        if (!isWhiteSpaceOrLineBreak(c)) return false;
        text.remove_prefix(length);
    }
    return true;
}

// Family names compare without regard to case, the same in every locale.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isTurned(const Options& options) { return options.angle == 90 || options.angle == 270; }

// The turn of a quarter or half round, as the finished picture is seen (y up).
std::optional<Matrix> turn(std::int64_t angle) {
    switch (angle) {
    case 90: return Matrix{0, -1, 1, 0, 0, 0};
    case 270: return Matrix{0, 1, -1, 0, 0, 0};
    case 180: return Matrix{-1, 0, 0, -1, 0, 0};
    default: return std::nullopt;
    }
}

// Moves the origin to the centre of the placed block and turns about it. Returns false when the
// angle is 0, and nothing was changed.
bool turnAboutCentre(const Options& options, BitmapContext& context, double left, double bottom,
                     double horizontalExtent, double verticalExtent) {
    if (options.angle == 0) return false;
    context.concatenate(Matrix{1, 0, 0, 1, left + horizontalExtent / 2, bottom + verticalExtent / 2});
    if (auto matrix = turn(options.angle)) context.concatenate(*matrix);
    return true;
}

}  // namespace

double fontSize(const Options& options) {
    if (!std::isfinite(options.fontPx) || options.fontPx <= 0) return defaultFontSize;
    return std::min(options.fontPx, largestFontSize);
}

bool draws(const Options& options) {
    if (options.mode == "text") return !isBlank(options.text);
    if (options.mode == "image") return !options.imagePath.empty();
    return false;
}

std::string Error::description() const {
    switch (kind) {
    case ErrorKind::fontFileUnopened: return "the watermark font file couldn't be opened: " + detail;
    case ErrorKind::notInstalled: return detail + " isn't installed on this computer, so the watermark wasn't drawn";
    case ErrorKind::fileHasNoBold: return detail + " has no bold, so the watermark wasn't drawn";
    case ErrorKind::familyHasNoBold: return detail + " has no bold on this computer, so the watermark wasn't drawn";
    case ErrorKind::imageUnopened: return "the watermark image couldn't be opened: " + detail;
    case ErrorKind::imageTooSlow:
        return "the watermark image " + detail +
               " is too large for the system's thumbnailer to draw within 20 seconds, so the watermark wasn't drawn";
    case ErrorKind::textTooLong:
        return "the watermark text of " + detail +
               " characters is too long to draw within the memory an export may use, so the watermark wasn't drawn";
    case ErrorKind::textTooSlow:
        return "the watermark text of " + detail +
               " characters is too long to lay out within the time an export may take, so the watermark wasn't drawn";
    }
    return {};
}

Result<std::unique_ptr<PlatformText::FontFace>, Error> resolveFont(const Options& options) {
    const bool bold = options.weight == "bold";
    const double size = fontSize(options);
    if (options.fontFile && !options.fontFile->empty()) {
        auto font = PlatformText::FontFace::fromFile(*options.fontFile, size);
        if (!font) return fail(Error{ErrorKind::fontFileUnopened, *options.fontFile});
        if (bold && !font->isBold()) return fail(Error{ErrorKind::fileHasNoBold, font->family()});
        return font;
    }
    auto font = PlatformText::FontFace::named(options.fontName, bold, size);
    if (!font || !sameName(font->family(), options.fontName)) return fail(Error{ErrorKind::notInstalled, options.fontName});
    // fontconfig answers a bold request for a family without a bold face with its regular face.
    if (bold && !font->isBold()) return fail(Error{ErrorKind::familyHasNoBold, options.fontName});
    return font;
}

PlatformGraphics::Color color(std::string_view text) {
    const PlatformGraphics::Color white{1, 1, 1, 1};
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() != 6) return white;
    std::uint32_t value = 0;
    std::size_t start = 0;
    if (text.front() == '+') start = 1;
    if (start == text.size()) return white;
    for (std::size_t i = start; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0) return white;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0, 1};
}

double clampedOffset(const Options& options) {
    return std::isfinite(options.offset) ? std::clamp(options.offset, 0.0, 100.0) : 0.0;
}

double originX(const Options& options, double span, double extent) {
    const double offset = clampedOffset(options);
    if (options.horizontal == "left") return offset;
    if (options.horizontal == "center") return (extent - span) / 2;
    return extent - offset - span;
}

double originY(const Options& options, double span, double extent) {
    const double offset = clampedOffset(options);
    if (options.vertical == "top") return extent - offset - span;
    if (options.vertical == "middle") return (extent - span) / 2;
    return offset;
}

SplitLine firstLine(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto [c, length] = codePoint(text.substr(at));
        if (isLineBreak(c)) return {text.substr(0, at), text.substr(at + length)};
        at += length;
    }
    return {text, std::nullopt};
}

namespace {

// A glyph lands on the whole pixel nearest its place: half a pixel either way of its extents.
constexpr double landing = 0.5;
// Two pixels more for what smoothing lays beside the ink's edges.
constexpr double smoothing = 2;

// The whole pixels from 0 to `extent` that the span from low to high touches, widened by `slack`
// on each side before it is rounded out; nothing when it misses them. `flipped` counts pixels from
// the top of a span measured upwards.
std::optional<std::pair<int, int>> pixelSpan(double low, double high, double slack, int extent, bool flipped) {
    const double from = flipped ? extent - high : low, to = flipped ? extent - low : high;
    const double first = std::max(0.0, std::floor(from - slack)), end = std::min<double>(extent, std::ceil(to + slack));
    if (!(first < end)) return std::nullopt;
    return std::pair{static_cast<int>(first), static_cast<int>(end)};
}

// The bitmap's pixels (rows from its top, y up in `box`) that a box of user space touches once
// turned by `turning` about (centreX, centreY) when given, widened by `slack` on each side before it
// is rounded out; nothing when they miss the bitmap.
std::optional<PlatformGraphics::PixelRect> pixelsOf(const PlatformGraphics::Rect& box, const std::optional<Matrix>& turning,
                                                    double centreX, double centreY, double slack, int width, int height) {
    double left = INFINITY, right = -INFINITY, bottom = INFINITY, top = -INFINITY;
    for (const auto& [x, y] : {std::pair{box.x, box.y}, std::pair{box.x + box.width, box.y},
                               std::pair{box.x, box.y + box.height}, std::pair{box.x + box.width, box.y + box.height}}) {
        double u = x, v = y;
        if (turning) u = turning->a * x + turning->c * y + centreX, v = turning->b * x + turning->d * y + centreY;
        left = std::min(left, u), right = std::max(right, u), bottom = std::min(bottom, v), top = std::max(top, v);
    }
    const auto across = pixelSpan(left, right, slack, width, false);
    const auto down = pixelSpan(bottom, top, slack, height, true);
    if (!across || !down) return std::nullopt;
    return PlatformGraphics::PixelRect{across->first, down->first, across->second - across->first,
                                       down->second - down->first};
}

bool meets(const PlatformGraphics::PixelRect& a, const PlatformGraphics::PixelRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::string characterCount(std::string_view text) {
    std::uint64_t characters = 0;
    for (; !text.empty(); ++characters) text.remove_prefix(codePoint(text).second);
    return std::to_string(characters);
}

// A line laid out and measured whose ink may reach the bitmap, before the block's width places it.
struct MeasuredLine {
    PlatformText::FontFace::Line line;
    std::size_t index = 0;
    double width = 0;
    PlatformGraphics::Rect ink;  // from the start of its baseline
};

}  // namespace

Result<TextBlock, Error> TextBlock::layOut(const Options& options, const PlatformText::FontFace& font, int width,
                                           int height, std::uint64_t available) {
    TextBlock block;
    if (!draws(options)) return block;
    // What the costliest line holds while it is laid out or drawn, and then the work each line
    // costs (found, for a line that turns direction, from what the text library itemizes of it,
    // which holds less than its layout), are known from the text before any line is laid out.
    std::size_t lineCount = 0;
    std::uint64_t costliest = 0;
    for (std::optional<std::string_view> rest = options.text; rest; ++lineCount) {
        const SplitLine split = firstLine(*rest);
        costliest = std::max(costliest, font.layoutBytes(split.line));
        rest = split.rest;
    }
    // A canvas past what a window can stand for is no more drawn on than one past the memory left.
    if (layoutBytesPerText + costliest > available || width > BitmapContext::maxCanvasSide ||
        height > BitmapContext::maxCanvasSide)
        return fail(Error{ErrorKind::textTooLong, characterCount(options.text)});
    for (std::optional<std::string_view> rest = options.text; rest;) {
        const SplitLine split = firstLine(*rest);
        if (font.layoutWork(split.line) > layoutWorkPerLine)
            return fail(Error{ErrorKind::textTooSlow, characterCount(options.text)});
        rest = split.rest;
    }
    block.color_ = color(options.color);
    block.angle_ = options.angle;

    const double lineStep = font.ascent() + font.descent() + font.leading();
    const double blockHeight = font.ascent() + font.descent() + static_cast<double>(lineCount - 1) * lineStep;
    const bool turned = isTurned(options);
    // Across its lines the block's place is known from their number alone: up the bitmap upright
    // or half turned, along it turned a quarter. A line whose ink misses the bitmap across its
    // length is measured and let go of; the others are kept until the widest line places them.
    const std::optional<Matrix> turning =
        options.angle != 0 ? std::optional{turn(options.angle).value_or(Matrix{})} : std::nullopt;
    const bool acrossIsX = turning && turning->a == 0;
    double acrossOrigin = 0, lineBottom = 0;
    if (!turning) {
        lineBottom = originY(options, blockHeight, height);
    } else if (acrossIsX) {
        acrossOrigin = originX(options, blockHeight, width) + blockHeight / 2;
        lineBottom = -blockHeight / 2;
    } else {
        acrossOrigin = originY(options, blockHeight, height) + blockHeight / 2;
        lineBottom = -blockHeight / 2;
    }
    const auto baselineOf = [&](std::size_t i) {
        return lineBottom + blockHeight - font.ascent() - static_cast<double>(i) * lineStep;
    };
    const auto mayReach = [&](const PlatformGraphics::Rect& ink, double baseline) {
        const double low = baseline + ink.y, high = baseline + ink.y + ink.height;
        if (!turning) return pixelSpan(low, high, landing + smoothing, height, true).has_value();
        // What turning gives the corners across the block, as pixelsOf finds them.
        const double scale = acrossIsX ? turning->c : turning->d;
        const double from = scale * low + acrossOrigin, to = scale * high + acrossOrigin;
        return pixelSpan(std::min(from, to), std::max(from, to), landing + smoothing, acrossIsX ? width : height,
                         !acrossIsX)
            .has_value();
    };

    // A line's count holds its layout while it is laid out and drawn: what is held at any moment is
    // the lines kept and one more line, the costliest of those let go of.
    std::uint64_t kept = 0, letGo = 0;
    const auto deadline = ProcessorTime::Deadline::after(layoutTime);
    double blockWidth = 0;
    std::vector<MeasuredLine> measured;
    std::optional<std::string_view> rest = options.text;
    for (std::size_t i = 0; rest; ++i) {
        const SplitLine split = firstLine(*rest);
        rest = split.rest;
        // An empty line is no wider than nothing, and inks nothing.
        if (split.line.empty()) continue;
        if (deadline.passed()) return fail(Error{ErrorKind::textTooSlow, characterCount(options.text)});
        const std::uint64_t bytes = font.layoutBytes(split.line);
        if (layoutBytesPerText + kept + std::max(letGo, bytes) > available)
            return fail(Error{ErrorKind::textTooLong, characterCount(options.text)});
        PlatformText::FontFace::Line line = font.layOut(split.line);
        const double lineWidth = line.width();
        blockWidth = std::max(blockWidth, lineWidth);
        const PlatformGraphics::Rect ink = line.ink();
        const double baseline = baselineOf(i);
        if (!(ink.width > 0) || !(ink.height > 0) || !std::isfinite(baseline) || !mayReach(ink, baseline)) {
            letGo = std::max(letGo, bytes);
            continue;
        }
        kept += bytes;
        measured.push_back({std::move(line), i, lineWidth, ink});
    }
    block.counted_ = layoutBytesPerText + kept + letGo;

    const double horizontalExtent = turned ? blockHeight : blockWidth;
    const double verticalExtent = turned ? blockWidth : blockHeight;
    double left = originX(options, horizontalExtent, width);
    double bottom = originY(options, verticalExtent, height);
    if (turning) {
        block.centreX_ = left + horizontalExtent / 2, block.centreY_ = bottom + verticalExtent / 2;
        left = -blockWidth / 2, bottom = -blockHeight / 2;
    }
    for (MeasuredLine& kept : measured) {
        PlacedLine placed{std::move(kept.line)};
        placed.x = left + (blockWidth - kept.width);
        if (options.horizontal == "left") placed.x = left;
        else if (options.horizontal == "center") placed.x = left + (blockWidth - kept.width) / 2;
        placed.baseline = bottom + blockHeight - font.ascent() - static_cast<double>(kept.index) * lineStep;
        PlatformGraphics::Rect ink = kept.ink;
        if (!std::isfinite(placed.x) || !std::isfinite(placed.baseline)) continue;
        ink.x += placed.x, ink.y += placed.baseline;
        const auto inked = pixelsOf(ink, turning, block.centreX_, block.centreY_, landing, width, height);
        const auto reach = pixelsOf(ink, turning, block.centreX_, block.centreY_, landing + smoothing, width, height);
        // Lines whose ink misses the bitmap are never drawn: their layouts go now.
        if (!reach) continue;
        placed.reach = *reach;
        if (inked) {
            if (!block.ink_) {
                block.ink_ = inked;
            } else {
                PlatformGraphics::PixelRect& all = *block.ink_;
                const int right = std::max(all.x + all.width, inked->x + inked->width);
                const int lower = std::max(all.y + all.height, inked->y + inked->height);
                all.x = std::min(all.x, inked->x), all.y = std::min(all.y, inked->y);
                all.width = right - all.x, all.height = lower - all.y;
            }
        }
        block.lines_.push_back(std::move(placed));
    }
    return block;
}

void TextBlock::draw(BitmapContext& context) const {
    if (lines_.empty()) return;
    const PlatformGraphics::PixelRect held = context.canvasPixels();
    context.saveState();
    if (angle_ != 0) {
        context.concatenate(Matrix{1, 0, 0, 1, centreX_, centreY_});
        if (auto matrix = turn(angle_)) context.concatenate(*matrix);
    }
    for (const PlacedLine& placed : lines_)
        if (meets(placed.reach, held)) placed.line.draw(context, color_, placed.x, placed.baseline);
    context.restoreState();
}

void TextBlock::letGoOfRenderedGlyphs() const {
    for (const PlacedLine& placed : lines_) placed.line.letGoOfRenderedGlyphs();
}

namespace {

// Where a picture of pictureWidth x pictureHeight is placed on a bitmap of width x height: its
// left and bottom edges, rounded to whole pixels.
std::pair<double, double> placement(const Options& options, double pictureWidth, double pictureHeight, int width,
                                    int height) {
    const bool turned = isTurned(options);
    const double horizontalExtent = turned ? pictureHeight : pictureWidth;
    const double verticalExtent = turned ? pictureWidth : pictureHeight;
    return {std::round(originX(options, horizontalExtent, width)), std::round(originY(options, verticalExtent, height))};
}

}  // namespace

MarkPicture markPicture(const PlatformImage::Picture& part, int x, int y, int width, int height) {
    const int partWidth = part.width(), partHeight = part.height();
    const int bandRows = std::max(1, static_cast<int>(drawableBandBytes / (static_cast<std::size_t>(partWidth) * 4)));
    std::vector<std::uint8_t> band;
    int bandFirst = 0, bandEnd = 0;
    std::shared_ptr<const PlatformGraphics::Image> made =
        PlatformGraphics::Image::make(partWidth, partHeight, [&](int row, std::uint32_t* words) {
            if (row >= bandEnd) {
                bandFirst = row, bandEnd = std::min(partHeight, row + bandRows);
                band = PlatformImage::rgba8(PlatformImage::cropped(part, 0, bandFirst, partWidth, bandEnd - bandFirst),
                                            PlatformImage::Alpha::premultiplied);
            }
            const std::uint8_t* pixel = band.data() + static_cast<std::size_t>(row - bandFirst) * partWidth * 4;
            for (int i = 0; i < partWidth; ++i, pixel += 4)
                words[i] = (std::uint32_t{pixel[3]} << 24) | (std::uint32_t{pixel[0]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[2];
        });
    return {std::move(made), x, y, width, height};
}

std::optional<PlatformGraphics::PixelRect> visiblePart(const Options& options, int pictureWidth, int pictureHeight,
                                                       int width, int height) {
    if (pictureWidth < 1 || pictureHeight < 1 || width < 1 || height < 1) return std::nullopt;
    const double w = pictureWidth, h = pictureHeight;
    const auto [left, bottom] = placement(options, w, h, width, height);
    const bool turned = isTurned(options);
    // The picture's pixel (u, v), v from its top, on the bitmap (y up): drawn at (left, bottom), or
    // about the centre of the placed block, turned.
    Matrix toBitmap{1, 0, 0, -1, left, bottom + h};
    if (options.angle != 0) {
        const double centreX = left + (turned ? h : w) / 2, centreY = bottom + (turned ? w : h) / 2;
        const Matrix turning = turn(options.angle).value_or(Matrix{});
        // x' = a x + c y + tx for the drawn picture at (-w/2, -h/2): u - w/2, h/2 - v.
        const double x0 = -w / 2, y0 = h / 2;
        toBitmap = Matrix{turning.a, turning.b, -turning.c, -turning.d, turning.a * x0 + turning.c * y0 + centreX,
                          turning.b * x0 + turning.d * y0 + centreY};
    }
    // The bitmap's corners back in the picture's pixels: a right-angle turn maps the bitmap's box
    // onto a box of the picture.
    const double determinant = toBitmap.a * toBitmap.d - toBitmap.b * toBitmap.c;
    if (determinant == 0) return std::nullopt;
    double uLow = INFINITY, uHigh = -INFINITY, vLow = INFINITY, vHigh = -INFINITY;
    for (const auto& [x, y] : {std::pair<double, double>{0, 0}, {double(width), 0}, {0, double(height)},
                               {double(width), double(height)}}) {
        const double dx = x - toBitmap.tx, dy = y - toBitmap.ty;
        const double u = (toBitmap.d * dx - toBitmap.c * dy) / determinant;
        const double v = (-toBitmap.b * dx + toBitmap.a * dy) / determinant;
        uLow = std::min(uLow, u), uHigh = std::max(uHigh, u), vLow = std::min(vLow, v), vHigh = std::max(vHigh, v);
    }
    // Two pixels more on each side: a picture turned about a centre between pixels is sampled
    // between neighbours, and its edges are smoothed.
    constexpr double margin = 2;
    const double x0 = std::max(0.0, std::floor(uLow - margin)), x1 = std::min(w, std::ceil(uHigh + margin));
    const double y0 = std::max(0.0, std::floor(vLow - margin)), y1 = std::min(h, std::ceil(vHigh + margin));
    if (!(x0 < x1) || !(y0 < y1)) return std::nullopt;
    return PlatformGraphics::PixelRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                       static_cast<int>(y1 - y0)};
}

std::optional<Error> drawImage(const Options& options, const std::optional<MarkPicture>& picture,
                               BitmapContext& context, int width, int height) {
    if (!draws(options)) return std::nullopt;
    const Error unopened{ErrorKind::imageUnopened, options.imagePath};
    if (!picture) return unopened;
    // A picture the bitmap could not take (larger than its largest side) is as good as unopened.
    if (picture->width < 1 || picture->height < 1 || picture->width > BitmapContext::maxSide ||
        picture->height > BitmapContext::maxSide)
        return unopened;
    if (!picture->part) return std::nullopt;
    const double pictureWidth = picture->width, pictureHeight = picture->height;
    const auto placed = placement(options, pictureWidth, pictureHeight, width, height);
    double left = placed.first, bottom = placed.second;
    const bool turned = isTurned(options);
    const double horizontalExtent = turned ? pictureHeight : pictureWidth;
    const double verticalExtent = turned ? pictureWidth : pictureHeight;
    context.saveState();
    if (turnAboutCentre(options, context, left, bottom, horizontalExtent, verticalExtent))
        left = -pictureWidth / 2, bottom = -pictureHeight / 2;
    // The part is drawn where it lies in the whole picture: the pixels it covers are those the whole
    // picture gives there.
    const PlatformGraphics::Image& part = *picture->part;
    const bool drawn = context.drawImage(
        part,
        {left + picture->x, bottom + pictureHeight - picture->y - part.height(), double(part.width()), double(part.height())},
        PlatformGraphics::Interpolation::good);
    context.restoreState();
    if (!drawn) return unopened;
    return std::nullopt;
}

std::uint64_t leastTextBytes(std::string_view text) {
    std::uint64_t costliest = 0;
    for (std::optional<std::string_view> rest = text; rest;) {
        const SplitLine split = firstLine(*rest);
        costliest = std::max(costliest, PlatformText::FontFace::leastLayoutBytes(split.line));
        rest = split.rest;
    }
    return layoutBytesPerText + costliest;
}

Error textTooLong(std::string_view text) { return Error{ErrorKind::textTooLong, characterCount(text)}; }

}  // namespace Watermark
