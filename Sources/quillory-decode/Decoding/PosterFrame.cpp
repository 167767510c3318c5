/*
 * Picks a movie's poster frame. times or candidates give the list of times to try, and find makes
 * a frame generator for the drawing: the composited Dolby Vision path always grabs exactly, and
 * every other path grabs through grab, whose tolerances widen or tighten as frames are found or
 * fail. Each grabbed picture is finished (tone-mapped where HDRVideo yields a mapped picture) and
 * measured by read on a 32 x 32 grid. With a requested time the first grabbed frame is the answer;
 * otherwise the first non-blank frame wins, then the blank frame with the largest nonzero luma
 * deviation, then the first frame grabbed.
 */
#include "Decoding/PosterFrame.hpp"

#include "Platform/Media/FrameGenerator.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace PosterFrame {
namespace {

using MovieDecoder::MovieError;

// -1 marks the lead-in time, the lesser of a tenth of the duration and one second; the rest are
// fractions of the duration. For 20 s, with the cap of 19.9 s, the times are 1, 2, 5, 10, 15 and
// 18.
constexpr double candidateFractions[] = {-1, 0.1, 0.25, 0.5, 0.75, 0.9};
// Cells per side of the measuring grid, so each reading is taken over 1024 cell averages.
constexpr int readingSide = 32;

MovieError noFrame(std::string text) { return MovieError{MovieError::Kind::noFrame, std::move(text)}; }

// One grab with the tolerances the poster walk uses; records the last failure.
Result<Media::Frame, Media::Error> grab(Media::FrameGenerator& generator, double time,
                                        std::optional<std::string>& lastError, bool exact) {
    using Media::Tolerance;
    // An exact grab has no fallback: its failure is the answer.
    if (exact) {
        auto frame = generator.frame(time, Tolerance{0, 0});
        if (!frame) lastError = frame.error().text;
        return frame;
    }
    // Tries the looser tolerance first, and falls back to any tolerance only when that fails,
    // keeping each failure's text in lastError.
    auto near = generator.frame(time, Tolerance{0, 1});
    if (!near) {
        lastError = near.error().text;
        auto any = generator.frame(time, Tolerance{Tolerance::any, Tolerance::any});
        if (!any) lastError = any.error().text;
        return any;
    }
    // A near frame that lies more than a second from the time, or that reads as blank or cannot be
    // read, is retried exactly; if the exact grab fails, the near frame is kept and lastError is
    // left unchanged.
    auto reading = read(near->picture);
    if (std::fabs(near->seconds - time) > 1 || !reading || reading->blank()) {
        auto exactFrame = generator.frame(time, Tolerance{0, 0});
        if (exactFrame) return exactFrame;
    }
    return near;
}

// The walk over the times, shared by every drawing: `picture` turns a grabbed frame into the
// finished picture.
Result<Found, MovieError> walk(Media::FrameGenerator& generator, const std::vector<double>& list, bool exact,
                               bool requested, const std::function<PlatformImage::Picture(const Media::Frame&)>& finish) {
    // lastError feeds the final message; first is the fallback when no blank frame has any
    // variation at all.
    std::optional<std::string> lastError;
    std::optional<PlatformImage::Picture> first;
    std::optional<PlatformImage::Picture> bestBlank;
    double bestDeviation = 0;
    for (double time : list) {
        auto frame = grab(generator, time, lastError, exact);
        // A failed time is skipped, so one bad seek does not end the walk.
        if (!frame) continue;
        PlatformImage::Picture picture = finish(frame.value());
        if (!first) first = picture;
        auto reading = read(picture);
        // A requested time takes the first frame grabbed, with or without a reading; its blank
        // flag is false when it cannot be read.
        if (requested) return Found{picture, reading && reading->blank()};
        // An unreadable picture can still be the first frame, but it is never weighed as a blank.
        if (!reading) continue;
        if (!reading->blank()) return Found{picture, false};
        // The strict comparison keeps the earliest of equally flat blanks.
        if (!bestBlank || reading->lumaDeviation > bestDeviation) {
            bestBlank = picture;
            bestDeviation = reading->lumaDeviation;
        }
    }
    // A blank with zero deviation is a perfectly flat picture, so it gives way to the first frame
    // grabbed.
    if (bestBlank && bestDeviation > 0) return Found{*bestBlank, true};
    if (first) return Found{*first, true};
    return fail(noFrame(lastError.value_or("every seek failed")));
}

// A Dolby Vision movie without a compatible base layer, drawn as a player shows it: every frame
// reshaped and composed by our compositor at the render size, each time grabbed exactly.
Result<Found, MovieError> findComposited(Media::MovieAsset& asset, const Media::VideoTrack& track,
                                         const std::vector<double>& list, bool requested, std::int64_t maxPixel,
                                         Shown shown) {
    // The render size fits the shown size within maxPixel and is never enlarged; a maxPixel below
    // 1 keeps the full size. For example, 3840 x 2160 with maxPixel 1024 gives a scale of 0.2667
    // and a render size of 1024 x 576.
    const double width = std::max<std::int64_t>(shown.width, 1), height = std::max<std::int64_t>(shown.height, 1);
    const double scale = maxPixel < 1 ? 1 : std::min(double(maxPixel) / std::max(width, height), 1.0);
    const int renderWidth = std::max(1, int(std::lround(width * scale)));
    const int renderHeight = std::max(1, int(std::lround(height * scale)));
    auto generator =
        Media::FrameGenerator::create(asset, track, std::max(renderWidth, renderHeight), Media::Range::dolbyVision);
    if (!generator) return fail(noFrame("the compositor couldn't be set up"));

    std::optional<PlatformImage::Picture> first;
    std::optional<PlatformImage::Picture> bestBlank;
    double bestDeviation = 0;
    for (double time : list) {
        auto frame = generator->frame(time, Media::Tolerance{0, 0});
        std::optional<PlatformImage::Picture> picture;
        std::string failure;
        if (!frame) failure = frame.error().text;
        else if (!frame->dolbyVision) failure = "the Dolby Vision frame was never shown";
        else if (!(picture = HDRVideo::composited(frame.value()))) failure = "the Dolby Vision frame couldn't be read back";
        if (!picture) {
            // Before any picture, a failure ends the walk: the base layer alone is never shown.
            if (!first) return fail(noFrame(failure));
            continue;
        }
        if (!first) first = *picture;
        auto reading = read(*picture);
        // Reaching the end means some picture was found: a failure before the first picture
        // returns at once, and times never yields an empty list.
        if (requested) return Found{*picture, reading && reading->blank()};
        if (!reading) continue;
        if (!reading->blank()) return Found{*picture, false};
        if (!bestBlank || reading->lumaDeviation > bestDeviation) {
            bestBlank = *picture;
            bestDeviation = reading->lumaDeviation;
        }
    }
    if (bestBlank && bestDeviation > 0) return Found{*bestBlank, true};
    return Found{*first, true};
}

}  // namespace

std::vector<double> candidates(double duration) {
    // A zero, negative or NaN duration yields the single time 0.
    if (!(duration > 0)) return {0};
    // Times stop a tenth of a second short of the end, and any two within a millisecond are kept
    // once. For 0.5 s this gives 0.05, 0.125, 0.25, 0.375 and 0.4, with the 10% time dropped as a
    // duplicate of the lead-in.
    const double cap = std::max(duration - 0.1, 0.0);
    const double lead = std::min(duration * 0.1, 1.0);
    std::vector<double> list;
    for (double fraction : candidateFractions) {
        const double time = fraction < 0 ? std::min(cap, lead) : std::min(cap, duration * fraction);
        const bool near = std::any_of(list.begin(), list.end(), [&](double t) { return std::fabs(t - time) < 0.001; });
        if (!near) list.push_back(time);
    }
    return list;
}

std::vector<double> times(double duration, std::optional<double> seconds) {
    // A missing or non-finite request falls back to the candidate times.
    if (!seconds || !std::isfinite(*seconds)) return candidates(duration);
    if (!(duration > 0)) return {0};
    // The request is clamped into [0, duration - 1 ms]. For a 10 s movie, 12 becomes 9.999 and -3
    // becomes 0.
    return {std::min(std::max(duration - 0.001, 0.0), std::max(*seconds, 0.0))};
}

std::optional<Reading> read(const PlatformImage::Picture& picture) {
    const auto& format = picture.format();
    const int width = picture.width(), height = picture.height();
    // Only RGB pictures with 8-bit or 16-bit samples are measured; float samples give no reading.
    if (width < 1 || height < 1 || format.model != PlatformImage::ColorModel::rgb) return std::nullopt;
    const int pixelBytes = format.bytesPerPixel();
    const bool wide = format.sample == PlatformImage::Sample::uint16;
    if (format.sample == PlatformImage::Sample::float32) return std::nullopt;
    auto sample = [&](const std::uint8_t* pixel, int channel) -> double {
        if (!wide) return pixel[channel];
        // 16-bit samples are scaled to 0 to 255 by dividing by 257, so 65535 reads as 255.
        return reinterpret_cast<const std::uint16_t*>(pixel)[channel] / 257.0;
    };
    double sum = 0, squares = 0;
    int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
    for (int cellY = 0; cellY < readingSide; ++cellY) {
        const int top = cellY * height / readingSide;
        // Each cell spans at least one row and one column, so a picture smaller than 32 pixels on
        // a side reuses pixels across neighbouring cells.
        const int bottom = std::max(top + 1, (cellY + 1) * height / readingSide);
        for (int cellX = 0; cellX < readingSide; ++cellX) {
            const int left = cellX * width / readingSide;
            const int right = std::max(left + 1, (cellX + 1) * width / readingSide);
            double total[3] = {0, 0, 0};
            for (int y = top; y < bottom; ++y) {
                const std::uint8_t* pixel = picture.row(y) + std::size_t(left) * pixelBytes;
                for (int x = left; x < right; ++x, pixel += pixelBytes)
                    for (int c = 0; c < 3; ++c) total[c] += sample(pixel, c);
            }
            const double count = double(bottom - top) * (right - left);
            int rgb[3];
            for (int c = 0; c < 3; ++c) {
                rgb[c] = std::clamp(int(std::lround(total[c] / count)), 0, 255);
                low[c] = std::min(low[c], rgb[c]);
                high[c] = std::max(high[c], rgb[c]);
            }
            // Rec. 601 luma weights applied to the cell's rounded average.
            const double luma = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
            sum += luma;
            squares += luma * luma;
        }
    }
    constexpr double cells = readingSide * readingSide;
    const double mean = sum / cells;
    Reading reading;
    // Population standard deviation over the 1024 cells; the max with 0 keeps rounding from
    // producing a negative square.
    reading.lumaDeviation = std::sqrt(std::max(squares / cells - mean * mean, 0.0));
    // The spread of cell averages in the most varied channel; a reading is blank only when both
    // this and the luma deviation are small.
    reading.channelRange = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    return reading;
}

Result<Found, MovieError> find(Media::MovieAsset& asset, const Media::VideoTrack& track, double duration,
                               std::int64_t maxPixel, HDRVideo::Drawing drawing, Shown shown,
                               std::optional<double> peak, std::optional<double> seconds) {
    const std::vector<double> list = times(duration, seconds);
    // requested follows the presence of seconds alone, so a non-finite request walks the
    // candidates but still takes the first frame grabbed.
    const bool requested = seconds.has_value();
    if (drawing == HDRVideo::Drawing::composited)
        return findComposited(asset, track, list, requested, maxPixel, shown);
    // The generator's edge is clamped to between 1 and 32768, so a maxPixel of 0 or less gives an
    // edge of 1.
    const int edge = int(std::clamp<std::int64_t>(maxPixel, 1, 1 << 15));
    const auto range = drawing == HDRVideo::Drawing::extendedRange ? Media::Range::extended : Media::Range::standard;
    auto generator = Media::FrameGenerator::create(asset, track, edge, range);
    if (!generator) return fail(noFrame(generator.error().text));
    // requested is passed both as exact and as requested: a requested time is grabbed with zero
    // tolerance.
    return walk(generator.value(), list, requested, requested, [&](const Media::Frame& frame) {
        if (auto mapped = HDRVideo::toneMapped(frame, peak)) return std::move(*mapped);
        return frame.picture;
    });
}

}  // namespace PosterFrame
