#include "CatalogPreview/ThumbnailResampling.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace ThumbnailResampling {

namespace {

// Weights are fixed-point numbers of 14 fractional bits; those of one output sample add up to
// exactly one, so a flat area keeps its colour.
constexpr int weightBits = 14;
constexpr int one = 1 << weightBits;
constexpr double lobes = 3;

double lanczos(double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1;
    if (x >= lobes) return 0;
    const double pix = std::numbers::pi * x;
    return lobes * std::sin(pix) * std::sin(pix / lobes) / (pix * pix);
}

// For each output sample along one axis: its first source sample and `count` weights (samples past
// an edge are clamped to it).
struct Taps {
    int count = 0;
    std::vector<int> first;
    std::vector<int> weights;
};

Taps tapsFor(int from, int to) {
    const double ratio = static_cast<double>(from) / to;
    const double widen = std::max(ratio, 1.0);
    const double support = lobes * widen;
    Taps taps;
    taps.count = static_cast<int>(std::ceil(2 * support)) + 1;
    taps.first.resize(static_cast<std::size_t>(to));
    taps.weights.assign(static_cast<std::size_t>(to) * static_cast<std::size_t>(taps.count), 0);
    std::vector<double> exact(static_cast<std::size_t>(taps.count));
    for (int i = 0; i < to; ++i) {
        const double centre = (i + 0.5) * ratio - 0.5;
        const int first = static_cast<int>(std::floor(centre - support)) + 1;
        taps.first[static_cast<std::size_t>(i)] = first;
        double sum = 0;
        for (int k = 0; k < taps.count; ++k) sum += exact[static_cast<std::size_t>(k)] = lanczos((first + k - centre) / widen);
        int* weights = taps.weights.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(taps.count);
        int total = 0, largest = 0;
        for (int k = 0; k < taps.count; ++k) {
            weights[k] = static_cast<int>(std::lround(exact[static_cast<std::size_t>(k)] / sum * one));
            total += weights[k];
            if (weights[k] > weights[largest]) largest = k;
        }
        weights[largest] += one - total;
    }
    return taps;
}

std::uint8_t clamped(int sum, int ceiling) { return static_cast<std::uint8_t>(std::clamp((sum + one / 2) >> weightBits, 0, ceiling)); }

// One pass along one axis: `stride` steps between neighbouring source samples of that axis.
// Colour is kept no larger than alpha, as premultiplied pixels must be.
void pass(const std::uint8_t* source, std::size_t stride, int from, const Taps& taps, std::size_t index, std::uint8_t* out) {
    const int* weights = taps.weights.data() + index * static_cast<std::size_t>(taps.count);
    const int first = taps.first[index];
    int sums[4] = {0, 0, 0, 0};
    for (int k = 0; k < taps.count; ++k) {
        const std::uint8_t* pixel = source + static_cast<std::size_t>(std::clamp(first + k, 0, from - 1)) * stride;
        for (int c = 0; c < 4; ++c) sums[c] += weights[k] * pixel[c];
    }
    out[3] = clamped(sums[3], 255);
    for (int c = 0; c < 3; ++c) out[c] = clamped(sums[c], out[3]);
}

}  // namespace

std::vector<std::uint8_t> resampled(std::span<const std::uint8_t> pixels, int width, int height, int toWidth, int toHeight) {
    assert(width >= 1 && height >= 1 && toWidth >= 1 && toHeight >= 1 && "sizes of at least one pixel");
    assert(pixels.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 && "tightly packed RGBA");
    const Taps across = tapsFor(width, toWidth), down = tapsFor(height, toHeight);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4, toRowBytes = static_cast<std::size_t>(toWidth) * 4;

    std::vector<std::uint8_t> narrowed(toRowBytes * static_cast<std::size_t>(height));
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y)
        for (std::size_t x = 0; x < static_cast<std::size_t>(toWidth); ++x)
            pass(pixels.data() + y * rowBytes, 4, width, across, x, narrowed.data() + y * toRowBytes + x * 4);

    std::vector<std::uint8_t> out(toRowBytes * static_cast<std::size_t>(toHeight));
    for (std::size_t y = 0; y < static_cast<std::size_t>(toHeight); ++y)
        for (std::size_t x = 0; x < static_cast<std::size_t>(toWidth); ++x)
            pass(narrowed.data() + x * 4, toRowBytes, height, down, y, out.data() + y * toRowBytes + x * 4);
    return out;
}

}  // namespace ThumbnailResampling
