/*
 * Builds one picture from a movie whose first two video tracks each carry a strip of three cube
 * faces, and samples directions from it. frame takes a frame from each track at the same moment
 * and, through stacked, places them with the first track on top. sample finds the cube face a
 * direction points at and maps it through an arctangent to face coordinates. It then reads that
 * face's strip, either as the middle column or as two split halves at the sides, blended across an
 * overlap that defaultOverlap estimates from the picture size.
 */
#include "Decoding/GoProMax.hpp"

#include "Decoding/PosterFrame.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Media/FrameGenerator.hpp"
#include "Platform/Image/PictureTransform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace GoProMax {

using PanoramaPoster::Colour;
using PanoramaPoster::Vector;

namespace {

struct Face {
    int strip, slot;
    Vector forward, right, up;
};

// Strip 0 (the top half, from the first track) holds the faces looking along -x, -z and +x; strip
// 1 holds -y, +z and +y, with right and up turned. Slot 0 is the left region, slot 1 the middle
// and slot 2 the right.
const Face faces[6] = {
    {0, 0, {-1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {0, 1, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}},
    {0, 2, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}},   {1, 0, {0, -1, 0}, {0, 0, 1}, {1, 0, 0}},
    {1, 1, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}},   {1, 2, {0, 1, 0}, {0, 0, -1}, {1, 0, 0}},
};

// clamp with the lower bound giving way to the upper one when they cross.
double clampLow(double value, double lower, double upper) {
    // For example, clampLow(3, 5, 4) has crossed bounds, so lower becomes 4 and the result is 4.
    if (upper < lower) lower = upper;
    return std::min(std::max(value, lower), upper);
}

// Blends linearly from a at t = 0 to b at t = 1; for example, a 0, b 200 and t 0.25 give 50.
std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) {
    return static_cast<std::uint8_t>(std::clamp(std::round(t * b + (1 - t) * a), 0.0, 255.0));
}

}  // namespace

double defaultOverlap(int width, int height) {
    // The fixed size pair gives 32. Otherwise the result is the width left beyond three square
    // faces of side height/2, never below 0: 3100 by 2000 gives 3100 − 3000 = 100.
    if (width == 2272 && (height == 1472 || height == 1473)) return 32;
    return std::max(width - 3 * (height / 2), 0);
}

Colour sample(const PanoramaPoster::Pixels& pixels, const Vector& d, std::optional<double> overlap) {
    const double W = pixels.width, m = pixels.height * 0.5;
    double o = overlap.value_or(defaultOverlap(pixels.width, pixels.height));
    // A non-finite overlap, whether given or computed, becomes 0, which selects the hard switch
    // below.
    if (!std::isfinite(o)) o = 0;
    int best = 0;
    double f = -std::numeric_limits<double>::infinity();
    // The face whose forward axis has the largest dot product wins, and ties keep the earlier
    // face.
    for (int i = 0; i < 6; ++i) {
        const double product = d.dot(faces[i].forward);
        if (product > f) f = product, best = i;
    }
    const Face& face = faces[best];
    // Dividing by f projects the direction onto the face plane at distance 1, so its right and up
    // components lie in [-1, 1].
    const Vector q{d.x / f, d.y / f, d.z / f};
    // The arctangent maps -1..1 to 0..1 (atan 1 = π/4 gives 1), spacing samples by angle. v runs
    // downward because picture rows go from top to bottom.
    const double u = std::clamp(0.5 + (2 / std::numbers::pi) * std::atan(q.dot(face.right)), 0.0, 1.0);
    const double v = std::clamp(0.5 - (2 / std::numbers::pi) * std::atan(q.dot(face.up)), 0.0, 1.0);
    // Rows are kept half a pixel inside the face's strip so that filtering does not reach into the
    // other strip; vs is that row as a fraction of the stacked height 2m.
    const double y = m * face.strip + clampLow(m * v, 0.5, m - 0.5);
    const double vs = y / (2 * m);
    // The middle face fills an m-wide column centred in the width.
    if (face.slot == 1) return pixels.sample(((W - m) * 0.5 + m * u) / W, vs, false);

    // Each side region is (W − m)/2 wide and split into two halves of K pixels. The face's first
    // (m + o)/2 columns are scaled by s onto one half and its last (m + o)/2 onto the other; the
    // two overlap by o in the face's middle, where t blends them. With W 3100, m 1000 and o 100: K
    // is 525 and s ≈ 0.955, so x 500 gives x2 50, t 0.5, xa ≈ 477 and xb ≈ 573.
    const double K = (W - m) * 0.25;
    const double s = K / (m * 0.5 + o * 0.5);
    const double x = m * u;
    const double x2 = x - (m * 0.5 - o * 0.5);
    // With no overlap, the halves switch at the face centre.
    const double t = o <= 0 ? (x >= m / 2 ? 1 : 0) : std::clamp(x2 / o, 0.0, 1.0);
    const double xa = clampLow(s * x, 0, K - 0.5);
    const double xb = K + clampLow(s * x2, 0.5, K);
    // Slot 0 starts at the left edge; slot 2 starts just right of the middle column, at (W − m)/2
    // + m.
    const double b0 = face.slot == 0 ? 0 : (m + W) * 0.5;
    const Colour c1 = pixels.sample((xa + b0) / W, vs, false);
    // The second half is sampled only when it contributes.
    if (t <= 0) return c1;
    const Colour c2 = pixels.sample((b0 + xb) / W, vs, false);
    if (t >= 1) return c2;
    return {mix(c1.red, c2.red, t), mix(c1.green, c2.green, t), mix(c1.blue, c2.blue, t)};
}

Result<PlatformImage::Picture, DecodeError> stacked(const PlatformImage::Picture& top,
                                                    const PlatformImage::Picture& bottom) {
    const int w = top.width(), h = top.height();
    // An empty top picture, or one whose doubled height would exceed maxSide, gives noImage.
    if (w < 1 || h < 1 || static_cast<std::int64_t>(h) * 2 > PlatformImage::maxSide) return fail(DecodeError::noImage);
    // Both halves become 8-bit sRGB with no alpha, 3 bytes a pixel, which rowBytes relies on; a
    // bottom picture of another size is resized to match the top.
    PlatformImage::Picture upper = PlatformImage::toSRGB8(top, PlatformImage::Alpha::none);
    PlatformImage::Picture lower = PlatformImage::toSRGB8(bottom, PlatformImage::Alpha::none);
    if (lower.width() != w || lower.height() != h) lower = PlatformImage::resized(lower, w, h);
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 3;
    std::vector<std::uint8_t> pixels(rowBytes * h * 2);
    for (int y = 0; y < h; ++y) {
        std::memcpy(pixels.data() + rowBytes * y, upper.row(y), rowBytes);
        std::memcpy(pixels.data() + rowBytes * (h + y), lower.row(y), rowBytes);
    }
    auto picture = PlatformImage::Picture::make(w, 2 * h, {}, rowBytes, std::move(pixels));
    if (!picture) return fail(DecodeError::noImage);
    return picture.value();
}

Result<Frame, MovieDecoder::Failure> frame(Media::MovieAsset& asset, double duration, std::int64_t maxPixel,
                                           std::optional<double> seconds) {
    using MovieDecoder::MovieError;
    const auto& tracks = asset.videoTracks();
    // Fewer than two video tracks cannot supply both strips.
    if (tracks.size() < 2) return fail(MovieDecoder::Failure{MovieError{MovieError::Kind::noVideoTrack, {}}});
    // 0 or less asks for full size.
    const int edge = static_cast<int>(maxPixel > 0 ? std::min<std::int64_t>(maxPixel, PlatformImage::maxSide)
                                                   : PlatformImage::maxSide);
    auto first = Media::FrameGenerator::create(asset, tracks[0], edge, Media::Range::standard);
    if (!first) return fail(MovieDecoder::Failure{MovieError{MovieError::Kind::noFrame, first.error().text}});
    auto second = Media::FrameGenerator::create(asset, tracks[1], edge, Media::Range::standard);
    if (!second) return fail(MovieDecoder::Failure{MovieError{MovieError::Kind::noFrame, second.error().text}});

    std::optional<std::string> lastFailure;
    std::optional<Frame> firstKept, bestBlank;
    double bestDeviation = -1;
    for (const double t : PosterFrame::times(duration, seconds)) {
        auto a = first.value().frame(t, {0, seconds ? 0.0 : 1.0});
        if (!a) {
            lastFailure = a.error().text;
            continue;
        }
        // The second track is sought at the time the first track actually gave, first with {0, 0}
        // and then with {0.05, 0.05}, so both strips show the same moment.
        auto b = second.value().frame(a->seconds, {0, 0});
        if (!b) b = second.value().frame(a->seconds, {0.05, 0.05});
        if (!b) {
            lastFailure = b.error().text;
            continue;
        }
        auto picture = stacked(a->picture, b->picture);
        if (!picture) {
            lastFailure = description(picture.error());
            continue;
        }
        Frame candidate{picture.value(), false, a->seconds};
        // The first stacked frame is kept as a last resort, even when its reading fails.
        if (!firstKept) firstKept = candidate;
        // Blankness is judged on the first track's frame only, not on the stacked picture.
        const std::optional<PosterFrame::Reading> reading = PosterFrame::read(a->picture);
        // When a time was asked for, its first stacked frame returns at once, marked blank if it
        // reads blank.
        if (seconds) {
            candidate.blank = reading && reading->blank();
            return candidate;
        }
        if (!reading) continue;
        if (!reading->blank()) return candidate;
        candidate.blank = true;
        // Among blank frames, the one with the greatest luma deviation is kept; the first one
        // counts only if its deviation is above -1.
        if ((!bestBlank && reading->lumaDeviation > -1) || (bestBlank && reading->lumaDeviation > bestDeviation)) {
            bestBlank = candidate;
            bestDeviation = reading->lumaDeviation;
        }
    }
    // A kept blank frame wins only with a positive deviation. Otherwise the first stacked frame
    // returns, marked blank; with none, the last failure text is reported.
    if (bestBlank && bestDeviation > 0) return *bestBlank;
    if (firstKept) {
        firstKept->blank = true;
        return *firstKept;
    }
    return fail(MovieDecoder::Failure{MovieError{MovieError::Kind::noFrame, lastFailure.value_or("every seek failed")}});
}

}  // namespace GoProMax
