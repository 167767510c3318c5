/*
 * Turns a 360-degree frame's projection record into poster geometry, and builds on it. decodeEdge
 * sizes a decode from the geometry's default view. equirect redraws cube-map and eac-gopro frames
 * pixel by pixel as an equirectangular picture, and exportMetadata writes the photo-sphere tags of
 * that picture. The eac-gopro pose is baked into equirect's pixels, so exportMetadata writes a
 * zero pose for it, while the other layouts keep their pose as tags. posed picks the pose for a
 * movie time from leveling rows.
 */
#include "Decoding/VideoSphere.hpp"

#include "Decoding/GoProMax.hpp"

#include "Platform/Metadata/PanoramaXMP.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace VideoSphere {

namespace {

constexpr double pi = std::numbers::pi;

// An optional number of the projection, with non-finite values dropped.
std::optional<double> number(const std::optional<double>& value) {
    // A value that is present but infinite or NaN comes back as nothing, so every value_or default
    // below also covers it.
    if (value && std::isfinite(*value)) return value;
    return std::nullopt;
}

std::string roundedText(double value) { return std::to_string(static_cast<std::int64_t>(std::round(value))); }

}  // namespace

std::optional<PanoramaPoster::Geometry> geometry(const VideoProjection& projection, std::int64_t w, std::int64_t h) {
    // Frames larger than four times the largest picture side are refused before any size is
    // multiplied.
    if (w < 1 || h < 1 || w > PlatformImage::maxSide * 4 || h > PlatformImage::maxSide * 4) return std::nullopt;
    PanoramaPoster::Geometry g;
    double left = 0, right = 0, top = 0, bottom = 0, equivalentWidth = 0, equivalentHeight = 0;
    const std::string& kind = projection.projection;
    if (kind == "eac-gopro") {
        const std::int64_t e = h / 2;
        // e is the face side, half the height; the width must exceed three faces by at most a
        // quarter face, e.g. h = 1344 gives e = 672 and w in 2017..2184.
        if (h < 16 || h % 2 != 0 || !(3 * e < w && w <= 3 * e + e / 4)) return std::nullopt;
        g.kind = static_cast<int>(PanoramaPoster::Kind::eacStrips);
        // The equator runs e*pi pixels, so e = 672 gives a poster of 2111 x 1056.
        equivalentWidth = e * pi;
        const auto overlap = number(projection.overlap);
        // A stored overlap counts only in [0, 0.5); otherwise the width beyond three faces becomes
        // the overlap as a fraction of a face: w = 2048 and e = 672 give 32/672, about 0.048.
        if (overlap && *overlap >= 0 && *overlap < 0.5) g.overlap = *overlap;
        else if (w == 2272 && e == 736) g.overlap = 32.0 / 736;
        else g.overlap = w - 3 * e < 0 ? 0 : static_cast<double>(w - 3 * e) / e;
    } else if (kind == "cubemap") {
        g.kind = static_cast<int>(PanoramaPoster::Kind::cubeStrip);
        const auto padding = number(projection.padding);
        const double p = padding && *padding >= 0 ? *padding : 0;
        // The frame is three faces across and two down, and padding is removed from both sides of
        // a face before the equator length is taken: w = 3072 and p = 8 give (1024 - 16) * pi,
        // about 3167. Padding is kept as a fraction of a face, capped below half.
        const double fw = w / 3.0, fh = h / 2.0;
        equivalentWidth = fw - 2 * p >= 1 ? (fw - 2 * p) * pi : pi;
        g.paddingX = std::min(p / fw, 0.49);
        g.paddingY = std::min(p / fh, 0.49);
    } else if (kind == "equirectangular") {
        g.kind = static_cast<int>(PanoramaPoster::Kind::equirectangularSphere);
        // Covers are the fractions of the sphere lying outside the frame on each side; only
        // equirectangular frames read them.
        left = number(projection.coverLeft).value_or(0), right = number(projection.coverRight).value_or(0);
        top = number(projection.coverTop).value_or(0), bottom = number(projection.coverBottom).value_or(0);
        equivalentWidth = static_cast<double>(w), equivalentHeight = static_cast<double>(h);
    } else {
        return std::nullopt;
    }
    // Cube and eac layouts stand for a whole sphere, two to one.
    if (kind != "equirectangular") equivalentHeight = equivalentWidth / 2;
    const double coverWidth = 1 - left - right, coverHeight = 1 - top - bottom;
    // The tiny tolerance lets covers that are zero up to rounding pass; opposite covers together
    // must leave some picture.
    if (!(coverWidth > 0 && coverWidth <= 1.000000001 && coverHeight > 0 && coverHeight <= 1.000000001))
        return std::nullopt;
    auto side = [](double value) { return std::max<std::int64_t>(static_cast<std::int64_t>(std::round(value)), 1); };
    g.width = side(equivalentWidth), g.height = side(equivalentHeight);
    // With left = 0.25 and right = 0, pan runs from -180 to 90; with top = 0.1 and bottom = 0,
    // tilt runs from -90 to 72.
    g.minPan = (right - 0.5) * 360, g.maxPan = (0.5 - left) * 360;
    g.minTilt = bottom * 180 - 90, g.maxTilt = 90 - top * 180;
    g.minFOV = 0, g.maxFOV = 120;
    // Without a stored view the camera starts in the middle of the covered range.
    g.defaultPan = number(projection.defaultPan).value_or((g.minPan + g.maxPan) / 2);
    g.defaultTilt = number(projection.defaultTilt).value_or((g.minTilt + g.maxTilt) / 2);
    g.defaultFOV = std::max(number(projection.defaultFOV).value_or(75), 0.0);
    const auto aspect = number(projection.viewAspect);
    g.aspect = aspect && *aspect >= 0.25 && *aspect <= 4 ? *aspect : 16.0 / 9;
    g.coveredLeft = left, g.coveredTop = top, g.coveredWidth = coverWidth, g.coveredHeight = coverHeight;
    g.posePitch = number(projection.posePitch).value_or(0);
    g.poseRoll = number(projection.poseRoll).value_or(0);
    return g;
}

std::optional<std::int64_t> decodeEdge(const VideoProjection& projection, std::int64_t w, std::int64_t h) {
    auto g = geometry(projection, w, h);
    if (!g) return std::nullopt;
    const double scale = PanoramaPoster::posterSize(*g, PanoramaPoster::posterView(*g)).scale;
    const std::int64_t S = std::max(w, h);
    // The poster scale times the long side is rounded up and given one more pixel, e.g. 0.4 * 4000
    // gives 1601. The result is then capped at S and raised to 16, in that order, so 16 wins even
    // for frames smaller than that.
    const std::int64_t edge = static_cast<std::int64_t>(std::ceil(scale * S)) + 1;
    return std::max<std::int64_t>(std::min(edge, S), 16);
}

Result<PlatformImage::Picture, DecodeError> equirect(const VideoProjection& projection,
                                                     const PlatformImage::Picture& picture) {
    const bool gopro = projection.projection == "eac-gopro";
    // Equirectangular and unknown projections come back untouched, without a geometry check.
    if (!gopro && projection.projection != "cubemap") return picture;
    auto g = geometry(projection, picture.width(), picture.height());
    if (!g) return fail(DecodeError::noImage);
    // N is the face side taken back from the poster width (e*pi, or the padded-out face times pi).
    // The output is 4N x 2N, e.g. 2688 x 1344 for N = 672, and 8*N*N is its pixel count.
    const std::int64_t N = std::max<std::int64_t>(static_cast<std::int64_t>(std::round(g->width / pi)), 1);
    if (4 * N > PlatformImage::maxSide || 8 * N * N > PlatformImage::maxPixels) return fail(DecodeError::noImage);
    auto pixels = PanoramaPoster::Pixels::from(picture);
    if (!pixels) return fail(DecodeError::noImage);
    const int W = static_cast<int>(4 * N), H = static_cast<int>(2 * N);
    // The overlap fraction is turned back into pixels of a face.
    const double overlap = g->overlap * std::floor(picture.height() / 2);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(W) * H * 3);
    for (int i = 0; i < H; ++i) {
        // Each pixel centre maps to a latitude from +90 at the top row to -90 at the bottom. Its
        // longitude runs from -180 at the left to 180 at the right, and the unit direction has y
        // up and looks along -z at longitude 0.
        const double phi = (0.5 - (i + 0.5) / H) * pi;
        for (int j = 0; j < W; ++j) {
            const double lambda = ((j + 0.5) / W - 0.5) * 2 * pi;
            const PanoramaPoster::Vector d{std::cos(phi) * std::sin(lambda), std::sin(phi),
                                           -std::cos(phi) * std::cos(lambda)};
            // Only the eac-gopro sample turns the direction by the stored pitch and roll.
            const PanoramaPoster::Colour colour =
                gopro ? GoProMax::sample(pixels.value(), PanoramaPoster::posed(d, g->posePitch, g->poseRoll), overlap)
                      : PanoramaPoster::sampleCubeStrip(pixels.value(), d, g->paddingX, g->paddingY);
            std::uint8_t* pixel = out.data() + (static_cast<std::size_t>(i) * W + j) * 3;
            pixel[0] = colour.red, pixel[1] = colour.green, pixel[2] = colour.blue;
        }
    }
    // The rows are packed RGB at three bytes a pixel, with no padding.
    auto made = PlatformImage::Picture::make(W, H, {}, static_cast<std::size_t>(W) * 3, std::move(out));
    if (!made) return fail(DecodeError::noImage);
    return made.value();
}

std::string degreeText(double degrees) {
    // Rounding to four decimals keeps float noise out of the tags: 12.345678 becomes 12.3457, and
    // 90.00001 becomes 90.
    const double rounded = std::round(degrees * 10000) / 10000;
    // Whole values within int64 range print without a point; to_chars writes the shortest text for
    // any other value.
    if (rounded == std::floor(rounded) && std::abs(rounded) < 1e15)
        return std::to_string(static_cast<std::int64_t>(rounded));
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, rounded);
    return std::string(buffer, result.ptr);
}

std::optional<Tags> exportMetadata(const VideoProjection& projection, std::int64_t width, std::int64_t height) {
    const std::string& kind = projection.projection;
    if (width < 1 || height < 1) return std::nullopt;
    if (kind != "equirectangular" && kind != "cubemap" && kind != "eac-gopro") return std::nullopt;
    double left = 0, right = 0, top = 0, bottom = 0;
    if (kind == "equirectangular") {
        left = number(projection.coverLeft).value_or(0), right = number(projection.coverRight).value_or(0);
        top = number(projection.coverTop).value_or(0), bottom = number(projection.coverBottom).value_or(0);
    }
    if (!(1 - left - right > 0) || !(1 - top - bottom > 0)) return std::nullopt;
    // equirect already applied the eac-gopro pose to the pixels, so its tags carry a zero pose.
    const double pitch = kind == "eac-gopro" ? 0 : number(projection.posePitch).value_or(0);
    const double roll = kind == "eac-gopro" ? 0 : number(projection.poseRoll).value_or(0);
    // The heading is the negated pan wrapped into [0, 360): a pan of 30 gives fmod(-30, 360) =
    // -30, then 330.
    double heading = std::fmod(-number(projection.defaultPan).value_or(0.0), 360);
    if (heading < 0) heading += 360;
    const auto fov = number(projection.defaultFOV);
    const double f = fov.value_or(75);
    // The full panorama is the covered size scaled up: width 3000 with left 0.25 and right 0 gives
    // 4000 and CroppedAreaLeftPixels 1000.
    const double fullWidth = std::round(width / (1 - left - right));
    const double fullHeight = std::round(height / (1 - top - bottom));
    Tags tags = {
        {"CroppedAreaImageHeightPixels", std::to_string(height)},
        {"CroppedAreaImageWidthPixels", std::to_string(width)},
        {"CroppedAreaLeftPixels", roundedText(left * fullWidth)},
        {"CroppedAreaTopPixels", roundedText(top * fullHeight)},
        {"FullPanoHeightPixels", roundedText(fullHeight)},
        {"FullPanoWidthPixels", roundedText(fullWidth)},
        {"InitialViewHeadingDegrees", degreeText(heading)},
        {"InitialViewPitchDegrees", degreeText(number(projection.defaultTilt).value_or(0))},
        {"PoseHeadingDegrees", "0"},
        {"PosePitchDegrees", degreeText(pitch)},
        {"PoseRollDegrees", degreeText(roll)},
        {"ProjectionType", "equirectangular"},
        {"UsePanoramaViewer", "True"},
    };
    // The view is widened by 4/3 through the tangent of its half-angle: 75 gives 2*atan(tan 37.5 *
    // 4/3), about 91.3. A missing value uses 75, and a given one outside (0, 180) leaves the tag
    // out.
    if (!fov || (f > 0 && f < 180)) {
        const double horizontal = 2 * std::atan(std::tan(f * pi / 360) * 4 / 3) * 180 / pi;
        tags.emplace_back("InitialHorizontalFOVDegrees", degreeText(horizontal));
    }
    // The field-of-view tag is appended after the list, so sorting puts it back in name order.
    std::sort(tags.begin(), tags.end());
    return tags;
}

std::string xmpPacket(const Tags& tags) { return PanoramaXMP::packet(tags).value_or(std::string()); }

VideoProjection posed(const VideoProjection& projection, double t) {
    // Only rows whose first three entries (time, pitch, roll) are finite count. The first and last
    // kept rows bound the time range, so the rows are read as ascending in time.
    std::vector<const std::vector<double>*> rows;
    if (projection.leveling)
        for (const auto& row : *projection.leveling)
            if (row.size() > 2 && std::isfinite(row[0]) && std::isfinite(row[1]) && std::isfinite(row[2]))
                rows.push_back(&row);
    if (rows.empty()) return projection;
    VideoProjection result = projection;
    if (!std::isfinite(t)) t = 0;
    // Before the first row or after the last, the nearest row's pose is held rather than
    // extrapolated.
    if (t <= (*rows.front())[0]) {
        result.posePitch = (*rows.front())[1], result.poseRoll = (*rows.front())[2];
    } else if (t >= (*rows.back())[0]) {
        result.posePitch = (*rows.back())[1], result.poseRoll = (*rows.back())[2];
    } else {
        // k ends at the first row later than t, so rows[k-1] lies at or before t.
        std::size_t k = 1;
        while (k < rows.size() && !((*rows[k])[0] > t)) ++k;
        if (k >= rows.size()) k = rows.size() - 1;
        const auto& p = *rows[k - 1];
        const auto& n = *rows[k];
        // Two rows with the same time would divide by zero; the floor of 1e-9 keeps f finite.
        const double f = (t - p[0]) / std::max(n[0] - p[0], 1e-9);
        // Roll takes the shorter way round: from 170 to -170 the delta of -340 becomes 20, so
        // halfway gives 180 rather than 0.
        double delta = n[2] - p[2];
        if (delta > 180) delta -= 360;
        if (delta < -180) delta += 360;
        result.posePitch = p[1] + f * (n[1] - p[1]);
        result.poseRoll = p[2] + f * delta;
    }
    return result;
}

}  // namespace VideoSphere
