#include "Analysis/FeaturePrint.hpp"

#include "Analysis/AnalysisBitmap.hpp"
#include "Analysis/Keywords.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Platform/Vision/ImageFeaturePrint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace FeaturePrint {

using PlatformVision::Bitmap;
using PlatformVision::Interpolation;
using PlatformVision::Mirror;
using PlatformVision::Rect;

std::optional<Bitmap> downsample(const Bitmap& bitmap) {
    if (bitmap.isEmpty()) return std::nullopt;
    const int longSide = std::max(bitmap.width, bitmap.height);
    if (longSide <= downsampleEdge) return bitmap;
    const double scale = static_cast<double>(downsampleEdge) / longSide;
    const int width = std::max(1, static_cast<int>(std::lround(scale * bitmap.width)));
    const int height = std::max(1, static_cast<int>(std::lround(scale * bitmap.height)));
    return PlatformVision::resampled(bitmap, width, height, Interpolation::high);
}

std::optional<Bitmap> normalize(const Bitmap& bitmap) {
    auto small = downsample(bitmap);
    if (!small) return std::nullopt;
    Bitmap canvas = Bitmap::blank(canvasSide, canvasSide);
    const double scale = static_cast<double>(canvasSide) / std::max(small->width, small->height);
    const int width = std::max(1, static_cast<int>(std::lround(scale * small->width)));
    const int height = std::max(1, static_cast<int>(std::lround(scale * small->height)));
    const int x = (canvasSide - width) / 2;
    // The margin below the picture gets the remainder's short half, the one above the long one.
    const int below = (canvasSide - height) / 2;
    const int top = canvasSide - below - height;
    const Rect rect{x, top, width, height};
    Bitmap placed = PlatformVision::resampled(*small, width, height, Interpolation::high);
    fillBars(canvas, placed, rect);
    PlatformVision::drawOver(canvas, placed, x, top, Mirror::none, rect);
    return canvas;
}

void fillBars(Bitmap& canvas, const Bitmap& placed, Rect rect) {
    const int right = rect.x + rect.width;
    const int bottom = rect.y + rect.height;
    auto bar = [&](Rect clip, int x, int y, Mirror mirror) {
        if (clip.width > 0 && clip.height > 0) PlatformVision::drawOver(canvas, placed, x, y, mirror, clip);
    };
    if (rect.x > 0) {
        bar({0, rect.y, rect.x, rect.height}, rect.x - rect.width, rect.y, Mirror::leftRight);
        bar({right, rect.y, canvas.width - right, rect.height}, right, rect.y, Mirror::leftRight);
    }
    if (bottom < canvas.height) {
        bar({rect.x, bottom, rect.width, canvas.height - bottom}, rect.x, bottom, Mirror::topBottom);
        bar({rect.x, 0, rect.width, rect.y}, rect.x, rect.y - rect.height, Mirror::topBottom);
    }
}

Outcome generate(const PlatformImage::Picture& picture) {
    Outcome outcome;
    const std::int64_t sourceEdge = std::max(picture.width(), picture.height());
    auto canvas = normalize(AnalysisBitmap::of(picture));
    if (!canvas) {
        outcome.reason = notNormalized;
        return outcome;
    }
    auto data = PlatformVision::featurePrint(*canvas);
    if (!data) {
        outcome.reason = "Vision refused the feature print: " + describeVisionError(data.error());
        return outcome;
    }
    outcome.print = Print{std::move(*data), sourceEdge};
    return outcome;
}

Result<std::vector<std::uint8_t>, std::error_code> readWholeFile(const std::filesystem::path& path) {
    auto failure = [](int number) { return fail(std::error_code(number, std::generic_category())); };
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return failure(errno);
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return failure(errno);
    if (S_ISDIR(status.st_mode)) return failure(EISDIR);
    if (!S_ISREG(status.st_mode)) return failure(EINVAL);
    if (static_cast<std::uintmax_t>(status.st_size) > maxFileBytes) return failure(EFBIG);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failure(errno);
        if (got == 0) break;  // the file was cut while we read: keep what is there
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

std::optional<PlatformImage::Picture> pictureFromBytes(std::span<const std::uint8_t> bytes) {
    auto source = PlatformImage::PictureSource::fromBytes(bytes);
    if (!source) return std::nullopt;
    auto picture = source->thumbnail(0, PlatformImage::ThumbnailOptions{});
    if (!picture) return std::nullopt;
    return std::move(*picture);
}

}  // namespace FeaturePrint
