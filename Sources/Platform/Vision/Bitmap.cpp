/*
 * Resizes, composites and converts the 8-bit pixel buffers declared in Bitmap.hpp. Resizing is
 * separable: tapsFor lists, for each target pixel along one axis, the source pixels and weights
 * that make it, and resample applies the horizontal taps to every row into a float buffer, then
 * the vertical taps down that buffer, rounding to bytes only once at the end. The two resampled
 * overloads fix the output size, at least 1x1, and pass 4 or 1 interleaved channels. drawOver
 * blends premultiplied pixels source-over, and grayOver reduces RGB to one luminance byte.
 */
#include "Platform/Vision/Bitmap.hpp"

#include <algorithm>
#include <cmath>

namespace PlatformVision {
namespace {

// The source pixels that make one target pixel along one axis, and their weights (summing to 1).
struct Taps {
    // first[t] and count[t] mark target t's slice of the flat indices and weights arrays, so all
    // targets share two vectors.
    std::vector<int> first;   // per target: index into indices/weights
    std::vector<int> count;   // per target
    std::vector<int> indices;
    std::vector<float> weights;
};

// Needs source and target of at least 1, since it divides by target and clamps to source - 1; the
// resampled callers ensure both. Nearest example: source 4, target 2, scale 2 gives t=0 at
// floor(0.5*2)=1 and t=1 at floor(1.5*2)=3.
Taps tapsFor(int source, int target, Interpolation interpolation) {
    Taps taps;
    taps.first.resize(target);
    taps.count.resize(target);
    const double scale = static_cast<double>(source) / target;
    for (int t = 0; t < target; ++t) {
        taps.first[t] = static_cast<int>(taps.indices.size());
        if (interpolation == Interpolation::low) {
            int s = std::clamp(static_cast<int>(std::floor((t + 0.5) * scale)), 0, source - 1);
            taps.indices.push_back(s);
            taps.weights.push_back(1.0f);
        } else if (scale > 1.0) {
            // Box filter: each source pixel weighs by how much of it the target pixel covers.
            double from = t * scale;
            double to = from + scale;
            int s0 = static_cast<int>(std::floor(from));
            // Capping at source keeps the last span inside the row when rounding pushes `to` past
            // it.
            int s1 = std::min(source, static_cast<int>(std::ceil(to)));
            for (int s = s0; s < s1; ++s) {
                double overlap = std::min<double>(s + 1, to) - std::max<double>(s, from);
                // Skips a pixel the span only touches, so no zero-weight tap is stored. Example:
                // source 5, target 2, scale 2.5: t=0 covers 0..2.5, giving weights 0.4, 0.4, 0.2
                // for pixels 0, 1, 2.
                if (overlap <= 0) continue;
                taps.indices.push_back(s);
                taps.weights.push_back(static_cast<float>(overlap / scale));
            }
        } else {
            // Enlarging, or equal size, maps the target centre back into source coordinates.
            // Example: source 2, target 4: t=1 gives centre 0.25, so weights 0.75 and 0.25 on
            // pixels 0 and 1; t=0 gives -0.25, clamped to 0, so one tap.
            double centre = (t + 0.5) * scale - 0.5;
            centre = std::clamp(centre, 0.0, static_cast<double>(source - 1));
            int s0 = static_cast<int>(std::floor(centre));
            int s1 = std::min(s0 + 1, source - 1);
            float fraction = static_cast<float>(centre - s0);
            taps.indices.push_back(s0);
            taps.weights.push_back(1.0f - fraction);
            // At the clamped edges s1 equals s0 or fraction is 0, so a single tap of weight 1 is
            // kept.
            if (s1 != s0 && fraction > 0) {
                taps.indices.push_back(s1);
                taps.weights.push_back(fraction);
            }
        }
        taps.count[t] = static_cast<int>(taps.indices.size()) - taps.first[t];
    }
    return taps;
}

// Separable resampling of interleaved 8-bit channels: rows first into floats, then columns.
std::vector<std::uint8_t> resample(const std::uint8_t* source, int width, int height, int channels,
                                   int targetWidth, int targetHeight, Interpolation interpolation) {
    const Taps across = tapsFor(width, targetWidth, interpolation);
    const Taps down = tapsFor(height, targetHeight, interpolation);
    // The intermediate keeps every source row but the target width, held as floats so horizontal
    // sums are not rounded before the vertical pass.
    std::vector<float> rows(static_cast<std::size_t>(targetWidth) * height * channels);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = source + static_cast<std::size_t>(y) * width * channels;
        float* out = rows.data() + static_cast<std::size_t>(y) * targetWidth * channels;
        for (int t = 0; t < targetWidth; ++t) {
            for (int c = 0; c < channels; ++c) {
                float sum = 0;
                for (int k = 0; k < across.count[t]; ++k) {
                    int i = across.first[t] + k;
                    sum += across.weights[i] * in[across.indices[i] * channels + c];
                }
                out[t * channels + c] = sum;
            }
        }
    }
    std::vector<std::uint8_t> result(static_cast<std::size_t>(targetWidth) * targetHeight * channels);
    const std::size_t stride = static_cast<std::size_t>(targetWidth) * channels;
    for (int t = 0; t < targetHeight; ++t) {
        std::uint8_t* out = result.data() + t * stride;
        for (std::size_t x = 0; x < stride; ++x) {
            float sum = 0;
            for (int k = 0; k < down.count[t]; ++k) {
                int i = down.first[t] + k;
                // Each x is one channel of one column; every channel of a column uses the same
                // vertical taps, so the whole row stride is handled in one loop.
                sum += down.weights[i] * rows[down.indices[i] * stride + x];
            }
            // Rounds to nearest, then clamps so float drift just past 0 or 255 cannot wrap.
            out[x] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
        }
    }
    return result;
}

}  // namespace

Bitmap Bitmap::blank(int width, int height) {
    Bitmap bitmap;
    if (width < 1 || height < 1) return bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
    return bitmap;
}

Bitmap resampled(const Bitmap& bitmap, int width, int height, Interpolation interpolation) {
    // A size below 1 becomes 1, and an empty source returns the zero-filled blank unchanged.
    Bitmap result = Bitmap::blank(std::max(width, 1), std::max(height, 1));
    if (bitmap.isEmpty()) return result;
    result.rgba = resample(bitmap.rgba.data(), bitmap.width, bitmap.height, 4, result.width, result.height,
                           interpolation);
    return result;
}

GrayBitmap resampled(const GrayBitmap& bitmap, int width, int height, Interpolation interpolation) {
    // GrayBitmap has no blank or isEmpty, so the empty-source case zero-fills here.
    GrayBitmap result{std::max(width, 1), std::max(height, 1), {}};
    if (bitmap.width < 1 || bitmap.height < 1) {
        result.gray.assign(static_cast<std::size_t>(result.width) * result.height, 0);
        return result;
    }
    result.gray = resample(bitmap.gray.data(), bitmap.width, bitmap.height, 1, result.width, result.height,
                           interpolation);
    return result;
}

// The drawn area is the intersection of canvas, clip and the image's placed rectangle; an image
// partly off the canvas, or a negative position, is simply cut.
void drawOver(Bitmap& canvas, const Bitmap& image, int x, int y, Mirror mirror, Rect clip) {
    int left = std::max({0, clip.x, x});
    int top = std::max({0, clip.y, y});
    int right = std::min({canvas.width, clip.x + clip.width, x + image.width});
    int bottom = std::min({canvas.height, clip.y + clip.height, y + image.height});
    for (int row = top; row < bottom; ++row) {
        int sy = row - y;
        // Mirroring reads the image row from the opposite edge. Example: a 3-wide image at x=10
        // with leftRight maps canvas column 10 to image column 2.
        if (mirror == Mirror::topBottom) sy = image.height - 1 - sy;
        for (int column = left; column < right; ++column) {
            int sx = column - x;
            if (mirror == Mirror::leftRight) sx = image.width - 1 - sx;
            const std::uint8_t* in = image.pixel(sx, sy);
            std::uint8_t* out = canvas.pixel(column, row);
            const int keep = 255 - in[3];
            // Premultiplied source-over: the canvas keeps (255 - alpha)/255 of itself, and +127
            // rounds. Example: in red 100, alpha 128, canvas red 200: 100 + (200*127+127)/255 =
            // 200.
            for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(in[c] + (out[c] * keep + 127) / 255);
        }
    }
}

// Weights 77, 150 and 29 sum to 256, so >> 8 divides by 256 and +128 rounds; white gives 255.
// Colours are premultiplied, so this is the pixel's gray over black.
GrayBitmap grayOver(const Bitmap& bitmap) {
    GrayBitmap result{bitmap.width, bitmap.height, {}};
    result.gray.resize(static_cast<std::size_t>(std::max(bitmap.width, 0)) * std::max(bitmap.height, 0));
    for (std::size_t i = 0; i < result.gray.size(); ++i) {
        const std::uint8_t* p = bitmap.rgba.data() + i * 4;
        result.gray[i] = static_cast<std::uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
    }
    return result;
}

}  // namespace PlatformVision
