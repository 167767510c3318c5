/*
 * Renders a flat perspective poster view from a panoramic picture. `Geometry` chooses among
 * cylinder, six cube faces, equirectangular sphere, cube strip and two-strip EAC sources.
 * `posterView` clamps the requested or default angles through `clampView`, and `posterSize` turns
 * the field of view into an output size capped at 2048. `render` casts one ray per output pixel,
 * turns it by tilt and pan, maps it into source coordinates for the chosen kind, and samples
 * bilinearly through `Pixels::sample`. Rows are split into bands drawn in parallel. `scaled` then
 * shrinks a result to a requested long side.
 */
#include "Decoding/PanoramaPoster.hpp"

#include "Decoding/GoProMax.hpp"
#include "Platform/Image/PictureConversion.hpp"
#include "Platform/Image/PictureTransform.hpp"
#include "Support/ThreadGroup.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace PanoramaPoster {

// Each face gives the direction it faces, then its right and up directions. `cubeTexel` divides by
// the winning face's projection to reach face coordinates.
const CubeFace cubeFaces[6] = {
    {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}},   // front
    {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}},    // right
    {{0, 0, 1}, {-1, 0, 0}, {0, 1, 0}},   // back
    {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}},  // left
    {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}},    // top
    {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},  // bottom
};

// Each strip face first gives its column (0–2) and row (0–1) in a three-by-two layout, then its
// forward, right and up directions.
const StripFace cubeStripFaces[6] = {
    {1, 1, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}},   {0, 0, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
    {2, 1, {0, 0, 1}, {-1, 0, 0}, {0, 1, 0}},   {1, 0, {-1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
    {2, 0, {0, 1, 0}, {-1, 0, 0}, {0, 0, -1}},  {0, 1, {0, -1, 0}, {-1, 0, 0}, {0, 0, 1}},
};

namespace {

constexpr double pi = std::numbers::pi;
// Posters are drawn in at most this many bands of rows, each of at least minBandPixels pixels.
constexpr std::int64_t maxRenderBands = 8;
// Worked example: a 200×200 poster has 40000 pixels, under one band's worth, so it is drawn in a
// single band.
constexpr std::int64_t minBandPixels = 65536;

double radians(double degrees) { return degrees * pi / 180; }
double degrees(double radians) { return radians * 180 / pi; }

std::uint8_t channel(double value) {
    const double rounded = std::round(value);  // halves away from zero
    // NaN and negative values both become 0, and values over 255 clip to 255.
    if (!(rounded >= 0)) return 0;
    return static_cast<std::uint8_t>(std::min(rounded, 255.0));
}

// The remainder with the sign of the dividend, as fmod gives it; nan stays nan.
double truncatingRemainder(double value, double divisor) { return std::fmod(value, divisor); }

// A non-finite value read from a file or a request becomes the given fallback.
double finite(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

}  // namespace

Result<Pixels, DecodeError> Pixels::from(const PlatformImage::Picture& picture) {
    if (picture.width() < 1 || picture.height() < 1) return fail(DecodeError::noImage);
    // Straight colour converted once, straight into the four-byte layout sampled here; the fourth
    // byte carries nothing.
    std::vector<std::uint8_t> rgba = PlatformImage::rgba8(picture, PlatformImage::Alpha::straight);
    const std::size_t count = static_cast<std::size_t>(picture.width()) * picture.height();
    if (rgba.size() != count * 4) return fail(DecodeError::noImage);
    // Zeroing the fourth byte leaves only the three colour bytes that `sample` reads.
    for (std::size_t i = 0; i < count; ++i) rgba[4 * i + 3] = 0;
    return Pixels{picture.width(), picture.height(), std::move(rgba)};
}

Colour Pixels::sample(double u, double v, bool wrap) const {
    if (width < 1 || height < 1 || data.size() < static_cast<std::size_t>(width) * height * 4) return {};
    // Far-off or non-finite coordinates read the edges; keep the floor within int range.
    const double X = std::clamp(finite(u, 0) * width - 0.5, -4.0 * width - 4, 4.0 * width + 4);
    const double Y = std::clamp(finite(v, 0) * height - 0.5, -2.0, height + 2.0);
    const double fx0 = std::floor(X), fy0 = std::floor(Y);
    const double fx = X - fx0, fy = Y - fy0;
    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
    // The double modulo keeps negative columns in range, so −1 maps to width − 1.
    auto column = [&](int c) { return wrap ? ((c % width) + width) % width : std::clamp(c, 0, width - 1); };
    auto row = [&](int r) { return std::clamp(r, 0, height - 1); };
    const int xa = column(x0), xb = column(x0 + 1), ya = row(y0), yb = row(y0 + 1);
    auto at = [&](int x, int y, int c) {
        return static_cast<double>(data[(static_cast<std::size_t>(y) * width + x) * 4 + c]);
    };
    std::uint8_t out[3];
    for (int c = 0; c < 3; ++c) {
        out[c] = channel((1 - fy) * ((1 - fx) * at(xa, ya, c) + fx * at(xb, ya, c)) +
                         fy * ((1 - fx) * at(xa, yb, c) + fx * at(xb, yb, c)));
    }
    return {out[0], out[1], out[2]};
}

ViewAngles clampView(ViewAngles view, const Geometry& g, double aspect) {
    const bool cube = g.kind == static_cast<int>(Kind::cube);
    const double tiltSpan = g.maxTilt - g.minTilt;
    // When no maximum is given, a cube allows 90° and other kinds allow their tilt span. The final
    // cap is 170°.
    const double base = g.maxFOV > 0 ? g.maxFOV : (cube ? 90 : tiltSpan);
    double hi = cube ? base : std::min(base, tiltSpan);
    hi = std::min(hi, 170.0);
    // The lower limit is never below 5° and never above the upper limit.
    double lo = g.minFOV <= 5 ? 5 : g.minFOV;
    lo = std::min(lo, hi);
    const double fov = std::min(std::max(finite(view.fov, hi), lo), hi);

    // The tilt is held so that the view's top and bottom stay inside the covered tilt range. A
    // range touching a pole leaves that side at ±90. Worked example: tilts −45…45 with fov 90 pin
    // the tilt at 0.
    const double lower = g.minTilt <= -90 ? -90 : g.minTilt + fov / 2;
    const double upper = g.maxTilt >= 90 ? 90 : g.maxTilt - fov / 2;
    const double requestedTilt = finite(view.tilt, 0);
    const double tilt = upper >= lower ? std::min(std::max(requestedTilt, lower), upper) : (lower + upper) / 2;

    double pan = finite(view.pan, 0);
    if (g.maxPan - g.minPan >= 359.999) {
        // A full circle wraps the pan into [minPan, minPan + 360). Worked example: minPan −180 and
        // pan 200 give 380 mod 360 = 20, so the pan is −160.
        pan = g.minPan + truncatingRemainder(truncatingRemainder(pan - g.minPan, 360) + 360, 360);
    } else {
        const double a = aspect <= 0.01 || !std::isfinite(aspect) ? 0.01 : aspect;
        // The half horizontal angle comes from the aspect. Worked example: fov 90 with aspect 1
        // gives 45°, so the pan stays 45° inside each edge.
        const double h = degrees(std::atan(a * std::tan(radians(fov / 2))));
        const double panLo = g.minPan + h, panHi = g.maxPan - h;
        pan = panHi >= panLo ? std::min(std::max(pan, panLo), panHi) : (g.minPan + g.maxPan) / 2;
    }
    return {pan, tilt, fov};
}

ViewAngles posterView(const Geometry& g) {
    if (g.view) return clampView(*g.view, g, g.aspect);
    ViewAngles view{g.defaultPan, g.defaultTilt, g.defaultFOV};
    // A missing or zero default field of view is raised to 1000, which `clampView` then lowers to
    // its upper limit.
    if (!(g.defaultFOV > 0)) view.fov = 1000;  // raised past every limit: the largest allowed
    return clampView(view, g, g.aspect);
}

PosterSize posterSize(const Geometry& g, const ViewAngles& view) {
    const double span = radians(g.maxPan - g.minPan);
    // `f` is the source's focal length in pixels. A cube face spans 90°, so f is half its width;
    // other kinds use width over the pan span in radians.
    const double f = g.kind == static_cast<int>(Kind::cube) ? g.width * 0.5 : g.width / span;
    const double H = 2 * f * std::tan(view.fov * pi / 360);
    const double W = H * g.aspect;
    if (!std::isfinite(W) || !std::isfinite(H) || !(W > 0) || !(H > 0)) return {1, 1, 1};
    // Worked example: width 4096 over 2π gives f≈651.9. Then fov 90 gives H≈1303.8, aspect 16/9
    // gives W≈2317.9, and the scale ≈0.8836 yields 2048×1152. Smaller views are never enlarged.
    const double scale = std::min(2048 / std::max(W, H), 1.0);
    auto side = [](double value) { return std::max<std::int64_t>(static_cast<std::int64_t>(std::round(value)), 1); };
    return {side(W * scale), side(H * scale), scale};
}

CubeTexel cubeTexel(const Vector& d) {
    int best = 0;
    double m = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < 6; ++i) {
        const double product = d.dot(cubeFaces[i].forward);
        if (product > m) m = product, best = i;
    }
    // `m` is the winning face's projection, so dividing by it puts the ray on that face's plane.
    // The coordinates then run 0…1, with v growing downward.
    return {best, 0.5 * (1 + d.dot(cubeFaces[best].right) / m), 0.5 * (1 - d.dot(cubeFaces[best].up) / m)};
}

Colour sampleCubeStrip(const Pixels& pixels, const Vector& d, double paddingX, double paddingY) {
    int best = 0;
    double m = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < 6; ++i) {
        const double product = d.dot(cubeStripFaces[i].forward);
        if (product > m) m = product, best = i;
    }
    const StripFace& face = cubeStripFaces[best];
    const double fu = std::clamp((1 + d.dot(face.right) / m) * 0.5, 0.0, 1.0);
    // Clamped so that an edge ray does not read into the neighbouring face's cell.
    const double fv = std::clamp((1 - d.dot(face.up) / m) * 0.5, 0.0, 1.0);
    // The padding insets each face inside its cell. Worked example: column 1 with no padding and
    // fu 0.5 gives u = 1.5/3 = 0.5.
    return pixels.sample((face.column + paddingX + (1 - 2 * paddingX) * fu) / 3,
                         (face.row + paddingY + (1 - 2 * paddingY) * fv) / 2, false);
}

Vector posed(const Vector& d, double pitchDegrees, double rollDegrees) {
    const double p = radians(finite(pitchDegrees, 0)), q = radians(finite(rollDegrees, 0));
    // Pitch first turns the ray's y and z. Roll then turns x together with the pitched y, leaving
    // z as pitched.
    const double t = d.y * std::cos(p) + d.z * std::sin(p);
    Vector r;
    r.z = d.z * std::cos(p) - d.y * std::sin(p);
    r.x = d.x * std::cos(q) - t * std::sin(q);
    r.y = d.x * std::sin(q) + t * std::cos(q);
    return r;
}

Result<PlatformImage::Picture, DecodeError> render(const Geometry& g, const std::vector<PlatformImage::Picture>& images) {
    const Kind kind = static_cast<Kind>(g.kind);
    const std::size_t needed = kind == Kind::cube ? 6 : 1;
    // A cube needs six source pictures and every other kind needs one. A kind outside 0–4 fails.
    if (images.size() < needed || g.kind < 0 || g.kind > 4) return fail(DecodeError::noImage);
    const ViewAngles view = posterView(g);
    const PosterSize size = posterSize(g, view);
    std::vector<Pixels> sources;
    for (std::size_t i = 0; i < needed; ++i) {
        auto pixels = Pixels::from(images[i]);
        if (!pixels) return fail(DecodeError::noImage);
        sources.push_back(std::move(pixels.value()));
    }
    const int W = static_cast<int>(size.width), H = static_cast<int>(size.height);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(W) * H * 3);
    const double T = std::tan(view.fov * pi / 360);
    const double pan = radians(view.pan), tilt = radians(view.tilt);
    const double span = radians(g.maxPan - g.minPan);
    const bool fullCircle = g.maxPan - g.minPan >= 359.999;
    // The EAC overlap is a fraction of half the source height, floored to whole pixels.
    const double eacOverlap = g.overlap * std::floor(sources[0].height / 2);
    auto renderRows = [&](int first, int last) {
        for (int i = first; i < last; ++i) {
            for (int j = 0; j < W; ++j) {
                // Each pixel centre is placed on an image plane one unit in front of the camera.
                // The plane's half-height is the tangent of half the field of view, and its
                // half-width is that times the aspect.
                const double y = T * (1 - 2 * (i + 0.5) / H);
                const double x = T * (static_cast<double>(W) / H) * (2 * (j + 0.5) / W - 1);
                const double a = std::sin(tilt) * y - std::cos(tilt);
                // Starts from a camera looking down −z, then turns the ray by tilt about x and by
                // pan about y.
                Vector d{std::sin(pan) * a + std::cos(pan) * x, std::sin(tilt) + std::cos(tilt) * y,
                         std::cos(pan) * a - std::sin(pan) * x};
                const double length = std::sqrt(d.dot(d));
                d = {d.x / length, d.y / length, d.z / length};
                Colour colour;
                switch (kind) {
                case Kind::cylinder: {
                    const double theta = std::atan2(-d.x, -d.z);
                    double u = (radians(g.maxPan) - theta) / span;
                    // Pan coordinates run from `maxPan` down. A full circle wraps them into [0,
                    // 1); otherwise rays outside the range stay black.
                    if (fullCircle) u -= std::floor(u);
                    // Projects onto the cylinder wall, measuring height in units of the source
                    // width per radian.
                    const double v = 0.5 - d.y / std::sqrt(d.x * d.x + d.z * d.z) * g.width / (span * g.height);
                    if (u >= 0 && u <= 1 && v >= 0 && v <= 1) colour = sources[0].sample(u, v, fullCircle);
                    break;
                }
                case Kind::cube: {
                    const CubeTexel texel = cubeTexel(d);
                    colour = sources[texel.face].sample(texel.u, texel.v, false);
                    break;
                }
                case Kind::equirectangularSphere: {
                    const Vector r = posed(d, g.posePitch, g.poseRoll);
                    const double rLength = std::sqrt(r.dot(r));
                    const double lambda = std::atan2(r.x, -r.z);
                    const double phi = std::asin(std::clamp(rLength > 0 ? r.y / rLength : r.y, -1.0, 1.0));
                    const double su = lambda / (2 * pi) + 0.5, sv = 0.5 - phi / pi;
                    // The floor keeps u non-negative, so only its upper end needs checking below.
                    // The small tolerances admit rays landing exactly on the covered edges.
                    const double u = ((su - g.coveredLeft) - std::floor(su - g.coveredLeft)) / g.coveredWidth;
                    const double v = (sv - g.coveredTop) / g.coveredHeight;
                    if (u <= 1.000000001 && v >= -1e-9 && v <= 1.000000001)
                        colour = sources[0].sample(u, v, g.coveredWidth >= 0.999);
                    break;
                }
                case Kind::cubeStrip:
                    colour = sampleCubeStrip(sources[0], posed(d, g.posePitch, g.poseRoll), g.paddingX, g.paddingY);
                    break;
                case Kind::eacStrips:
                    colour = GoProMax::sample(sources[0], posed(d, g.posePitch, g.poseRoll), eacOverlap);
                    break;
                }
                std::uint8_t* pixel = out.data() + (static_cast<std::size_t>(i) * W + j) * 3;
                pixel[0] = colour.red, pixel[1] = colour.green, pixel[2] = colour.blue;
            }
        }
    };
    // Every poster pixel is projected and sampled on its own: the rows are split into bands drawn
    // side by side, each band writing only its own rows.
    const int bands = static_cast<int>(std::clamp<std::int64_t>(
        std::min<std::int64_t>({ThreadGroup::cores(), maxRenderBands, std::int64_t{W} * H / minBandPixels}), 1, H));
    ThreadGroup::forEach(bands, [&](int index) {
        // Band edges come from integer division, so every row is drawn exactly once. The 64-bit
        // product avoids overflow.
        renderRows(static_cast<int>(std::int64_t{H} * index / bands), static_cast<int>(std::int64_t{H} * (index + 1) / bands));
    });
    auto picture = PlatformImage::Picture::make(W, H, {}, static_cast<std::size_t>(W) * 3, std::move(out));
    if (!picture) return fail(DecodeError::noImage);
    return picture.value();
}

Result<PlatformImage::Picture, DecodeError> scaled(const PlatformImage::Picture& picture, std::int64_t maxPixel) {
    const int longSide = std::max(picture.width(), picture.height());
    // A picture that already fits is returned unchanged, as is any picture when `maxPixel` is zero
    // or negative.
    if (maxPixel <= 0 || longSide <= maxPixel) return picture;
    if (longSide < 1) return fail(DecodeError::noImage);
    const auto [width, height] = PlatformImage::fitLongSide(picture.width(), picture.height(), static_cast<double>(maxPixel));
    // Converts to opaque 8-bit sRGB before resizing.
    PlatformImage::Picture opaque = PlatformImage::toSRGB8(picture, PlatformImage::Alpha::none);
    return PlatformImage::resized(opaque, static_cast<int>(width), static_cast<int>(height));
}

}  // namespace PanoramaPoster
