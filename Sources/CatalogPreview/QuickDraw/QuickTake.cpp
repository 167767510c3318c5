#include "CatalogPreview/QuickDraw/QuickTake.hpp"

#include "Platform/Media/VideoDecoder.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstdlib>

namespace QuickDraw {

namespace {

constexpr std::size_t streamStart = 12;

constexpr std::array<int, 16> quickTakeLumaSteps = {-89, -60, -44, -32, -22, -15, -8, -2, 2, 8, 15, 22, 32, 44, 60, 89};
constexpr int quickTakeChromaSteps[6][4] = {
    {-3, -1, 1, 3}, {-5, -1, 1, 5}, {-8, -2, 2, 8}, {-13, -3, 3, 13}, {-19, -4, 4, 19}, {-28, -6, 6, 28},
};

int held(int value) { return std::clamp(value, 0, 255); }

// Codes of n bits, most significant bit first; a byte is taken only when the bits in hand run out.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<unsigned, PictureError> read(unsigned bits) {
        if (count_ < bits) {
            if (at_ >= bytes_.size()) return fail(QuickTakeError::bitReadFailed());
            buffer_ = (buffer_ << 8 | bytes_[at_++]) & 0xFFFF;
            count_ += 8;
        }
        count_ -= bits;
        return (buffer_ >> count_) & ((1u << bits) - 1);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    unsigned buffer_ = 0, count_ = 0;
};

// The sample grid: two working rows and columns on every side of the picture, all 128 at the start.
class Grid {
public:
    Grid(std::int64_t width, std::int64_t height)
        : columns_(static_cast<std::size_t>(width + 4)),
          cells_(static_cast<std::size_t>(width + 4) * static_cast<std::size_t>(height + 4), 128) {}
    int& operator()(std::int64_t row, std::int64_t column) {
        return cells_[static_cast<std::size_t>(row) * columns_ + static_cast<std::size_t>(column)];
    }

private:
    std::size_t columns_;
    std::vector<int> cells_;
};

// The sharpness class of a second-pass cell from the differences around it.
int sharpness(Grid& g, std::int64_t r, std::int64_t c) {
    if (r < 4 || c < 4) return 2;
    const int d = std::abs(g(r - 2, c) - g(r, c - 2)) + std::abs(g(r - 2, c) - g(r - 2, c - 2)) +
                  std::abs(g(r, c - 2) - g(r - 2, c - 2));
    return d < 4 ? 0 : d < 8 ? 1 : d < 16 ? 2 : d < 32 ? 3 : d < 48 ? 4 : 5;
}

// The harmonic mean 2ab ÷ (a + b), computed as (2a × b) ÷ (a + b); black for a pair of zero samples.
float harmonic(float a, float b) {
    const float sum = a + b;
    return sum > 0.0f ? (2.0f * a * b) / sum : 0.0f;
}

std::uint8_t chromaByte(float value) { return static_cast<std::uint8_t>(held(static_cast<int>(value) + 128)); }

}  // namespace

Result<std::vector<float>, PictureError> quickTake100Decode(std::span<const std::uint8_t> bitStream, std::int64_t width,
                                                            std::int64_t height) {
    // Every cell takes a code: half of them 4 bits, the other half 2. A stream too short for them all
    // is refused before the grid is made.
    const auto cells = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const std::size_t available = bitStream.size() > streamStart ? bitStream.size() - streamStart : 0;
    if ((cells * 3 + 7) / 8 > available) return fail(QuickTakeError::bitReadFailed());
    BitReader bits(bitStream.subspan(std::min(streamStart, bitStream.size())));
    Grid g(width, height);

    // Pass 1: the first colour plane, predicted from the row above and the cell two to the left.
    for (std::int64_t r = 2; r < height + 2; ++r) {
        for (std::int64_t c = 2 + (r % 2); c < width + 2; c += 2) {
            const int v = held((g(r - 1, c - 1) + 2 * g(r - 1, c + 1) + g(r, c - 2)) / 4 +
                               quickTakeLumaSteps[QD_TRY(bits.read(4))]);
            g(r, c) = v;
            if (c < 4) g(r, c - 2) = v, g(r + 1, r % 2 == 0 ? 1 : 0) = v;
            if (r == 2) g(1, c + 1) = v, g(1, c + 3) = v;
        }
        g(r, width + 2) = g(r, width + 1);
    }
    // Pass 2: the other two planes, even rows first, from the cells two up and two to the left.
    for (std::int64_t first : {2, 3}) {
        for (std::int64_t r = first; r < height + 2; r += 2) {
            for (std::int64_t c = first == 2 ? 3 : 2; c < width + 2; c += 2) {
                const int s = sharpness(g, r, c);
                const int v = held((g(r, c - 2) + g(r - 2, c)) / 2 + quickTakeChromaSteps[s][QD_TRY(bits.read(2))]);
                g(r, c) = v;
                if (r < 4) g(r - 2, c + 2) = v;
                if (c < 4) g(r + 2, c - 2) = v;
            }
        }
    }
    // Pass 3: the second pass's cells against their first-pass neighbours, which stay as they are.
    for (std::int64_t r = 2; r < height + 2; ++r) {
        for (std::int64_t c = 3 - (r % 2); c < width + 2; c += 2) {
            const int t = g(r, c - 1) + 4 * g(r, c) + g(r, c + 1);
            g(r, c) = t < 512 ? 0 : t < 1024 ? t / 2 - 256 : 255;
        }
    }
    std::vector<float> mosaic;
    mosaic.reserve(static_cast<std::size_t>(cells));
    for (std::int64_t r = 0; r < height; ++r) {
        for (std::int64_t c = 0; c < width; ++c) mosaic.push_back(static_cast<float>(g(r + 2, c + 2)) / 255.0f);
    }
    return mosaic;
}

YUV420Image convertCMYGToYuv(std::span<const float> cmyg, std::int64_t width, std::int64_t height) {
    assert(width >= 0 && height >= 0 && cmyg.size() >= static_cast<std::size_t>(width * height) && "mosaic size");
    YUV420Image picture;
    picture.width = width;
    picture.height = height;
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> luma(w * h, 0);
    picture.uPlane.assign((w / 2) * (h / 2), 0);
    picture.vPlane.assign((w / 2) * (h / 2), 0);
    for (std::size_t i = 0; i < h; i += 2) {
        for (std::size_t j = 0; j < w; j += 2) {
            // An odd last row or column has no partner: it stays black, as nothing covers it.
            if (i + 1 >= h || j + 1 >= w) continue;
            const float e = cmyg[i * w + j], f = cmyg[i * w + j + 1], gg = cmyg[(i + 1) * w + j],
                        hh = cmyg[(i + 1) * w + j + 1];
            const float red = harmonic(f, hh);
            const float green = (e + harmonic(gg, hh)) * 0.5f;
            const float blue = harmonic(f, gg);
            const float y = blue * 0.114f + (red * 0.299f + green * 0.587f);
            const float u = (blue * 0.5f + (red * -0.169f + green * -0.331f)) * 5.0f * 255.0f;
            const float v = ((red * 0.5f + green * -0.419f) + blue * -0.081f) * 5.0f * 255.0f;
            const std::size_t chroma = (i / 2) * (w / 2) + j / 2;
            picture.uPlane[chroma] = chromaByte(u);
            picture.vPlane[chroma] = chromaByte(v);
            const int yByte = normalizedBytes(y);
            luma[i * w + j] = static_cast<std::uint8_t>((yByte + normalizedBytes(e)) / 2);
            luma[i * w + j + 1] = static_cast<std::uint8_t>((yByte + normalizedBytes(f)) / 2);
            luma[(i + 1) * w + j] = static_cast<std::uint8_t>((yByte + normalizedBytes(gg)) / 2);
            luma[(i + 1) * w + j + 1] = static_cast<std::uint8_t>((yByte + normalizedBytes(hh)) / 2);
        }
    }
    picture.yPlane = boostShadowsSelective(luma, 1.2f, 64);
    return picture;
}

Result<YUV420Image, PictureError> decodeQuickTake(const CodecInput& input) {
    const std::int64_t width = wholePixels(input.dimensions.dh), height = wholePixels(input.dimensions.dv);
    const bool accepted = (width == 0 && height >= 0) || (height == 0 && width >= -4) ||
                          (width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0);
    if (!accepted) {
        return fail(QuickDrawError::withText(QuickDrawErrorKind::corruptPayload, "QuickTake picture of " +
                                                                                     std::to_string(width) + " × " +
                                                                                     std::to_string(height)));
    }
    if (width == 0 || height == 0) return YUV420Image{width, height, {}, {}, {}};
    // The grid and planes take about 7 bytes a pixel.
    QD_TRY(checkCodecBuffer("QuickTake", static_cast<std::uint64_t>(width * height),
                            static_cast<std::uint64_t>(width * height) * 7, input.data.size(), 0));
    const auto mosaic = QD_TRY(quickTake100Decode(input.data, width, height));
    return convertCMYGToYuv(mosaic, width, height);
}

std::optional<CodecImage> yuv420Pixels(const YUV420Image& picture) {
    if (!picture.hasWholePlanes() || picture.width > INT32_MAX || picture.height > INT32_MAX) return std::nullopt;
    auto frame = Media::convertYUV420(static_cast<int>(picture.width), static_cast<int>(picture.height), picture.yPlane,
                                      picture.uPlane, picture.vPlane);
    if (!frame) return std::nullopt;
    CodecImage image;
    image.meta = convertedImageMeta(static_cast<std::int64_t>(frame->rowBytes), 8, 24,
                                    {FixedPoint::whole(picture.width), FixedPoint::whole(picture.height)}, nullptr);
    image.pixels = std::move(frame->pixels);
    return image;
}

}  // namespace QuickDraw
