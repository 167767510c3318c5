#include "Encoding/Watermark.hpp"

#include "Platform/Image/PictureConversion.hpp"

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

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result(1);
    while (!text.empty()) {
        auto [c, length] = codePoint(text);
        if (isLineBreak(c)) result.emplace_back();
        else result.back().append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return result;
}

std::optional<Error> drawText(const Options& options, BitmapContext& context, int width, int height) {
    if (!draws(options)) return std::nullopt;
    const std::vector<std::string> textLines = lines(options.text);
    auto resolved = resolveFont(options);
    if (!resolved) return resolved.error();
    const PlatformText::FontFace& font = *resolved.value();
    const PlatformGraphics::Color ink = color(options.color);

    std::vector<double> widths;
    for (const auto& line : textLines) widths.push_back(font.lineWidth(line));
    const double lineStep = font.ascent() + font.descent() + font.leading();
    const double blockWidth = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
    const double blockHeight =
        font.ascent() + font.descent() + static_cast<double>(textLines.size() - 1) * lineStep;

    const bool turned = isTurned(options);
    const double horizontalExtent = turned ? blockHeight : blockWidth;
    const double verticalExtent = turned ? blockWidth : blockHeight;
    double left = originX(options, horizontalExtent, width);
    double bottom = originY(options, verticalExtent, height);
    context.saveState();
    if (turnAboutCentre(options, context, left, bottom, horizontalExtent, verticalExtent))
        left = -blockWidth / 2, bottom = -blockHeight / 2;
    for (std::size_t i = 0; i < textLines.size(); ++i) {
        double x = left + (blockWidth - widths[i]);
        if (options.horizontal == "left") x = left;
        else if (options.horizontal == "center") x = left + (blockWidth - widths[i]) / 2;
        const double baseline = bottom + blockHeight - font.ascent() - static_cast<double>(i) * lineStep;
        font.drawLine(context, textLines[i], ink, x, baseline);
    }
    context.restoreState();
    return std::nullopt;
}

std::optional<Error> drawImage(const Options& options, const std::optional<PlatformImage::Picture>& decoded,
                               BitmapContext& context, int width, int height) {
    if (!draws(options)) return std::nullopt;
    const Error unopened{ErrorKind::imageUnopened, options.imagePath};
    if (!decoded) return unopened;
    const PlatformImage::Picture& picture = *decoded;
    const double pictureWidth = picture.width(), pictureHeight = picture.height();

    const bool turned = isTurned(options);
    const double horizontalExtent = turned ? pictureHeight : pictureWidth;
    const double verticalExtent = turned ? pictureWidth : pictureHeight;
    double left = std::round(originX(options, horizontalExtent, width));
    double bottom = std::round(originY(options, verticalExtent, height));
    const std::vector<std::uint8_t> pixels = PlatformImage::rgba8(picture, PlatformImage::Alpha::premultiplied);
    context.saveState();
    if (turnAboutCentre(options, context, left, bottom, horizontalExtent, verticalExtent))
        left = -pictureWidth / 2, bottom = -pictureHeight / 2;
    const bool drawn = context.drawImage(pixels, picture.width(), picture.height(),
                                         static_cast<std::size_t>(picture.width()) * 4,
                                         {left, bottom, pictureWidth, pictureHeight});
    context.restoreState();
    // A picture the context cannot take (larger than its largest side) is as good as unopened.
    if (!drawn) return unopened;
    return std::nullopt;
}

}  // namespace Watermark
