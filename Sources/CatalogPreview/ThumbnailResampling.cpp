/*
 * Resamples in two separable Lanczos passes in fixed point. tapsFor() works out, once per axis,
 * which source samples and integer weights feed each output sample. resampled() first runs across
 * each row into an intermediate of toWidth x height, then down the columns into the result.
 * Between the passes every sample is rounded and clamped to 8 bits. store() keeps colour at or
 * below alpha, so the output stays premultiplied.
 */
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
// One whole weight is 16384.
constexpr int one = 1 << weightBits;
constexpr double lobes = 3;

double lanczos(double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1;
    if (x >= lobes) return 0;
    const double pix = std::numbers::pi * x;
    // Same as sinc(x) * sinc(x / 3) written out: sin(πx)/(πx) · sin(πx/3)/(πx/3) =
    // 3·sin(πx)·sin(πx/3)/(πx)². Near 0 the function returns 1 to avoid 0/0; from 3 outwards it
    // returns 0.
    return lobes * std::sin(pix) * std::sin(pix / lobes) / (pix * pix);
}

// For each output sample along one axis: `count` source samples (clamped to the edges) and their
// weights.
struct Taps {
    std::size_t count = 0;
    std::vector<std::size_t> sources;
    std::vector<int> weights;
};

Taps tapsFor(int from, int to) {
    // `ratio` is the number of source samples per output sample. When shrinking, `widen` stretches
    // the kernel by it; when enlarging it stays 1. For 400 -> 100, ratio 4 gives support 12 and 25
    // taps. For 100 -> 200, support is 3 and there are 7 taps.
    const double ratio = static_cast<double>(from) / to;
    const double widen = std::max(ratio, 1.0);
    const double support = lobes * widen;
    Taps taps;
    taps.count = static_cast<std::size_t>(std::ceil(2 * support)) + 1;
    taps.sources.resize(static_cast<std::size_t>(to) * taps.count);
    taps.weights.resize(static_cast<std::size_t>(to) * taps.count);
    std::vector<double> exact(taps.count);
    for (std::size_t i = 0; i < static_cast<std::size_t>(to); ++i) {
        // Maps the output sample's centre into source coordinates on pixel centres. With ratio 4,
        // output 0 lands at 1.5.
        const double centre = (static_cast<double>(i) + 0.5) * ratio - 0.5;
        // The first tap is the first whole sample above centre - support. With centre 1.5 and
        // support 12, that is floor(-10.5) + 1 = -10, so the taps run from -10 to 14.
        const int first = static_cast<int>(std::floor(centre - support)) + 1;
        double sum = 0;
        // The kernel is read at distance / widen, and the exact weights are kept so they can be
        // divided by their sum.
        for (std::size_t k = 0; k < taps.count; ++k) sum += exact[k] = lanczos((first + static_cast<int>(k) - centre) / widen);
        std::size_t* sources = taps.sources.data() + i * taps.count;
        int* weights = taps.weights.data() + i * taps.count;
        int total = 0;
        std::size_t largest = 0;
        for (std::size_t k = 0; k < taps.count; ++k) {
            // Indices past either edge clamp to 0 or from - 1, which repeats the outermost pixels.
            sources[k] = static_cast<std::size_t>(std::clamp(first + static_cast<int>(k), 0, from - 1));
            weights[k] = static_cast<int>(std::lround(exact[k] / sum * one));
            total += weights[k];
            if (weights[k] > weights[largest]) largest = k;
        }
        // Rounding each weight can leave the total a few units off `one`. The largest weight takes
        // up the difference, so the weights add to exactly `one` and a flat area of value v sums
        // to v·one.
        weights[largest] += one - total;
    }
    return taps;
}

// Adds a half before the shift so the result rounds to the nearest value. Negative lobes can push
// a sum below 0 or past the ceiling, so it is clamped.
std::uint8_t clamped(int sum, int ceiling) { return static_cast<std::uint8_t>(std::clamp((sum + one / 2) >> weightBits, 0, ceiling)); }

// Colour is kept no larger than alpha, as premultiplied pixels must be.
void store(const int* sums, std::uint8_t* out) {
    // Alpha is stored first because it is the ceiling for the three colour channels.
    out[3] = clamped(sums[3], 255);
    for (int c = 0; c < 3; ++c) out[c] = clamped(sums[c], out[3]);
}

}  // namespace

std::vector<std::uint8_t> resampled(std::span<const std::uint8_t> pixels, int width, int height, int toWidth, int toHeight) {
    assert(width >= 1 && height >= 1 && toWidth >= 1 && toHeight >= 1 && "sizes of at least one pixel");
    assert(pixels.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 && "tightly packed RGBA");
    const Taps across = tapsFor(width, toWidth), down = tapsFor(height, toHeight);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4, toRowBytes = static_cast<std::size_t>(toWidth) * 4;

    // Across each row, pixel by pixel.
    std::vector<std::uint8_t> narrowed(toRowBytes * static_cast<std::size_t>(height));
    // The intermediate holds toWidth x height pixels, already rounded to 8 bits.
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
        const std::uint8_t* row = pixels.data() + y * rowBytes;
        std::uint8_t* out = narrowed.data() + y * toRowBytes;
        for (std::size_t x = 0; x < static_cast<std::size_t>(toWidth); ++x, out += 4) {
            const std::size_t* sources = across.sources.data() + x * across.count;
            const int* weights = across.weights.data() + x * across.count;
            int sums[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < across.count; ++k) {
                const std::uint8_t* pixel = row + sources[k] * 4;
                for (int c = 0; c < 4; ++c) sums[c] += weights[k] * pixel[c];
            }
            store(sums, out);
        }
    }

    // Down the columns, a whole row at a time.
    std::vector<std::uint8_t> out(toRowBytes * static_cast<std::size_t>(toHeight));
    // One row of integer sums is reused for every output row and cleared at the start of each.
    std::vector<int> sums(toRowBytes);
    for (std::size_t y = 0; y < static_cast<std::size_t>(toHeight); ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        const std::size_t* sources = down.sources.data() + y * down.count;
        const int* weights = down.weights.data() + y * down.count;
        for (std::size_t k = 0; k < down.count; ++k) {
            // Each tap adds a whole row of the intermediate at once, so memory is read in order.
            const std::uint8_t* row = narrowed.data() + sources[k] * toRowBytes;
            const int weight = weights[k];
            for (std::size_t i = 0; i < toRowBytes; ++i) sums[i] += weight * row[i];
        }
        for (std::size_t x = 0; x < toRowBytes; x += 4) store(sums.data() + x, out.data() + y * toRowBytes + x);
    }
    return out;
}

}  // namespace ThumbnailResampling
