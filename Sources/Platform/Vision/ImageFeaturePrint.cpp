/*
 * Builds a fixed-size similarity print of a picture and reads prints back for comparison.
 * featurePrint reduces the bitmap to 64 x 64 and turns each pixel into luma, two colour
 * differences and plain rgb. It fills three spans laid end to end over one vector (layout,
 * gradients, histogram), normalises each part to its weight and then the whole, and stores the
 * floats as little-endian bytes. featurePrintValuesOf undoes that packing, and
 * featurePrintDistance runs it on both prints before summing squared differences.
 */
#include "Platform/Vision/ImageFeaturePrint.hpp"

#include "Support/Endian.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace PlatformVision {
namespace {

// side must divide evenly by both cell counts: 64 / 8 gives 8-pixel layout cells, and 64 / 4 gives
// 16-pixel gradient cells.
constexpr int side = 64;
constexpr int layoutCells = 8;
constexpr int gradientCells = 4;
constexpr int orientationBins = 8;
constexpr int histogramLevels = 4;
constexpr float layoutWeight = 1.0f;
constexpr float gradientWeight = 1.0f;
// Each weight is its part's length before the final normalise, so with all parts nonzero the
// histogram holds 0.5625 / 2.5625, about 22%, of the squared length.
constexpr float histogramWeight = 0.75f;

// Scales values to Euclidean length `weight`. A part whose squared sum is at most 1e-18, such as
// the gradients of a flat picture, stays zero and is not divided by zero.
void normalize(std::span<float> values, float weight) {
    double sum = 0;
    for (float value : values) sum += static_cast<double>(value) * value;
    if (sum <= 1e-18) return;
    const float factor = static_cast<float>(weight / std::sqrt(sum));
    for (float& value : values) value *= factor;
}

}  // namespace

Result<std::vector<std::uint8_t>, Error> featurePrint(const Bitmap& bitmap) {
    if (bitmap.isEmpty()) return fail(Error{ErrorKind::emptyPicture, {}, 1});
    const Bitmap small = resampled(bitmap, side, side, Interpolation::high);
    constexpr int count = side * side;
    std::vector<float> luma(count), blue(count), red(count), rgb(count * 3);
    double lumaSum = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* p = small.rgba.data() + i * 4;
        float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
        rgb[i * 3] = r;
        rgb[i * 3 + 1] = g;
        rgb[i * 3 + 2] = b;
        // In each colour-difference row the coefficients sum to zero, so a grey pixel (r = g = b)
        // gives 0 for both blue and red.
        luma[i] = 0.299f * r + 0.587f * g + 0.114f * b;
        blue[i] = -0.168736f * r - 0.331264f * g + 0.5f * b;
        red[i] = 0.5f * r - 0.418688f * g - 0.081312f * b;
        lumaSum += luma[i];
    }
    const float meanLuma = static_cast<float>(lumaSum / count);

    // The spans alias this vector, so normalising a part changes `values` in place, and the last
    // normalize covers all three parts.
    std::vector<float> values(featurePrintValues, 0.0f);
    std::span<float> layout(values.data(), layoutCells * layoutCells * 3);
    std::span<float> gradients(layout.data() + layout.size(), gradientCells * gradientCells * orientationBins);
    std::span<float> histogram(gradients.data() + gradients.size(),
                               histogramLevels * histogramLevels * histogramLevels);

    constexpr int layoutCell = side / layoutCells;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            int i = y * side + x;
            // Pixel (20, 45) lies in cell column 2, row 5, which is index (5 * 8 + 2) * 3 = 126:
            // the sums of centred luma, blue and red.
            float* cell = &layout[((y / layoutCell) * layoutCells + x / layoutCell) * 3];
            cell[0] += luma[i] - meanLuma;
            cell[1] += blue[i];
            cell[2] += red[i];
        }
    }
    // Divides each sum by the 64 pixels of a cell, giving per-cell means.
    for (float& value : layout) value /= layoutCell * layoutCell;

    constexpr int gradientCell = side / gradientCells;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Clamping repeats the edge pixel, so at a border the central difference becomes a
            // one-sided one.
            auto at = [&](int xx, int yy) { return luma[std::clamp(yy, 0, side - 1) * side + std::clamp(xx, 0, side - 1)]; };
            float dx = at(x + 1, y) - at(x - 1, y);
            float dy = at(x, y + 1) - at(x, y - 1);
            float magnitude = std::sqrt(dx * dx + dy * dy);
            if (magnitude <= 0) continue;
            // Unsigned orientation, shared between the two nearest bins.
            float angle = std::atan2(dy, dx);
            if (angle < 0) angle += std::numbers::pi_v<float>;
            // Bin centres lie at (k + 0.5) * pi / 8. Angle pi/4 gives position 1.5, so bins 1 and
            // 2 take half each. Angle 0 gives -0.5, so bin 7 and bin 0 share it.
            float position = angle / std::numbers::pi_v<float> * orientationBins - 0.5f;
            int lower = static_cast<int>(std::floor(position));
            float upperShare = position - lower;
            // Adding orientationBins keeps the C++ remainder non-negative, so lower -1 becomes bin
            // 7.
            int lowerBin = (lower + orientationBins) % orientationBins;
            int upperBin = (lower + 1 + orientationBins) % orientationBins;
            float* cell = &gradients[((y / gradientCell) * gradientCells + x / gradientCell) * orientationBins];
            cell[lowerBin] += magnitude * (1 - upperShare);
            cell[upperBin] += magnitude * upperShare;
        }
    }

    for (int i = 0; i < count; ++i) {
        int bin = 0;
        for (int c = 0; c < 3; ++c) {
            // A value of 1.0 would give level 4 and is held at 3. Levels (2, 0, 3) make bin (2 * 4
            // + 0) * 4 + 3 = 35.
            int level = std::min(histogramLevels - 1, static_cast<int>(rgb[i * 3 + c] * histogramLevels));
            bin = bin * histogramLevels + level;
        }
        histogram[bin] += 1.0f;
    }
    // Square roots of pixel fractions narrow the gap between colours: shares 0.25 and 0.01 become
    // 0.5 and 0.1, a ratio of 5 instead of 25.
    for (float& value : histogram) value = std::sqrt(value / count);

    normalize(layout, layoutWeight);
    normalize(gradients, gradientWeight);
    normalize(histogram, histogramWeight);
    // Every pixel lands in a histogram bin, so the whole is never zero and each print ends at unit
    // length.
    normalize(values, 1.0f);

    std::vector<std::uint8_t> bytes(featurePrintBytes);
    for (std::size_t i = 0; i < featurePrintValues; ++i)
        Endian::storeLE32(bytes.data() + i * 4, std::bit_cast<std::uint32_t>(values[i]));
    return bytes;
}

std::optional<std::vector<float>> featurePrintValuesOf(std::span<const std::uint8_t> print) {
    // Only the exact byte length is checked; the decoded floats are not checked.
    if (print.size() != featurePrintBytes) return std::nullopt;
    std::vector<float> values(featurePrintValues);
    for (std::size_t i = 0; i < featurePrintValues; ++i)
        values[i] = std::bit_cast<float>(Endian::loadLE32(print.data() + i * 4));
    return values;
}

std::optional<double> featurePrintDistance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    auto first = featurePrintValuesOf(a);
    auto second = featurePrintValuesOf(b);
    if (!first || !second) return std::nullopt;
    double sum = 0;
    for (std::size_t i = 0; i < featurePrintValues; ++i) {
        double difference = (*first)[i] - (*second)[i];
        sum += difference * difference;
    }
    return std::sqrt(sum);
}

}  // namespace PlatformVision
