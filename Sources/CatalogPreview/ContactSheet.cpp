#include "CatalogPreview/ContactSheet.hpp"

#include "CatalogPreview/ThumbnailDecoding.hpp"
#include "Platform/Text/TextLine.hpp"
#include "Support/ProcessorTime.hpp"
#include "Support/ThreadGroup.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>

namespace ContactSheet {

namespace {

using PlatformGraphics::BitmapContext;
using PlatformGraphics::Color;
using PlatformGraphics::Rect;

const Color ground{0.949, 0.949, 0.957};
const Color ink{0.11, 0.11, 0.118};
const Color secondaryInk{0.424, 0.424, 0.439};
const Color tile{0.878, 0.878, 0.89};

constexpr double margin = 24;
constexpr double titleSize = 22;
constexpr double bodySize = 13;
constexpr double titleBaseline = 46;
constexpr double countsBaseline = 67;
constexpr double noteBaseline = 104;
constexpr double gridTop = 83;
constexpr double gap = 10;
constexpr double columnPitch = 150;
constexpr double smallestGrid = 96;
constexpr int smallestSide = 64;
constexpr int largestSide = 4096;
// Threads that decode a sheet's thumbnails with this component's own decoders, the calling one
// among them.
constexpr std::size_t decodingThreads = 4;

// Draws one line at a baseline measured from the top, cut with "…" when it is wider than the
// sheet's margins allow. A line without a font is left out; the others keep their places.
void drawLine(BitmapContext& context, const std::string& text, PlatformText::Font font, const Color& color, double fromTop) {
    auto line = PlatformText::TextLine::create(text, font, color);
    if (!line) return;
    double room = context.width() - 2 * margin;
    if (line->typographicWidth() > room) line->truncate(room);
    line->draw(context, margin, context.height() - fromTop);
}

void grid(const std::vector<std::vector<std::uint8_t>>& thumbnails, BitmapContext& context, const Rect& area) {
    // A sheet lower than its header gives the area a negative height; like any rectangle, it is
    // measured without its sign.
    double width = std::fabs(area.width);
    double height = std::fabs(area.height);
    if (width <= smallestGrid || height <= smallestGrid || thumbnails.empty()) return;
    double left = area.x;
    double top = area.y + height;

    auto columnRoom = static_cast<std::size_t>((width + gap) / columnPitch);
    std::size_t columns = std::max<std::size_t>(1, std::min(thumbnails.size(), columnRoom));
    double side = std::min((width - gap * static_cast<double>(columns - 1)) / static_cast<double>(columns), height);
    double pitch = side + gap;
    auto rows = static_cast<std::size_t>((height + gap) / pitch);

    std::vector<Rect> cells;
    for (std::size_t i = 0; i < thumbnails.size(); ++i) {
        std::size_t row = i / columns;
        std::size_t column = i % columns;
        if (row >= rows) break;
        cells.push_back({left + pitch * static_cast<double>(column), top - side * static_cast<double>(row + 1) - gap * static_cast<double>(row), side, side});
    }

    // The visible thumbnails are decoded on a few threads, each drawing its picture (under the
    // lock, the context being one) as soon as it has it: cells never share a pixel, so the order
    // of drawing changes nothing, and no more pictures are held at once than there are threads.
    // These threads take only this component's own decoders; what those decline is decoded by the
    // general picture road afterwards, on the calling thread alone. The thumbnails share one
    // budget of processor time: each is decoded within its share of what is left, or left out as
    // a damaged one is, so that the sheet answers in seconds whatever its thumbnails claim, and
    // shows the same thumbnails however busy the machine is.
    const int decodedSide = static_cast<int>(std::ceil(side));
    ProcessorTime::Budget sheetTime(ThumbnailDecoding::sheetTime);
    std::atomic<std::size_t> next{0};
    std::mutex drawing;
    std::vector<std::size_t> declined;
    declined.reserve(cells.size());  // so that adding to it on a helper thread never allocates
    auto place = [&](std::size_t i, const ThumbnailDecoding::DecodedThumbnail& picture) {
        const Rect& cell = cells[i];
        double scale = std::min(side / picture.height, side / picture.width);
        Rect placed{0, 0, picture.width * scale, picture.height * scale};
        placed.x = cell.x + (side - placed.width) / 2;
        placed.y = cell.y + (side - placed.height) / 2;
        context.fill(placed, tile);
        context.drawImage(picture.pixels, picture.width, picture.height, static_cast<std::size_t>(picture.width) * 4, placed);
    };
    auto work = [&] {
        ProcessorTime::Meter meter(sheetTime);  // this thread's part of the sheet's time
        for (std::size_t i; (i = next.fetch_add(1)) < cells.size();) {
            // Decoded at the cell's size: what the file declares never decides how much is decoded.
            std::optional<ThumbnailDecoding::DecodedThumbnail> picture;
            ThumbnailDecoding::Share share(meter, cells.size() - i);
            // Nothing may leave a helper thread: a failure there (memory running out) is left for
            // the general road to meet again, where the request's own handling sees it.
            try {
                picture = ThumbnailDecoding::decodeOwn(thumbnails[i], decodedSide, &share);
            } catch (const std::exception&) {
            }
            const bool spent = share.passed();
            std::lock_guard lock(drawing);
            if (picture)
                place(i, *picture);
            else if (!spent)  // else its share is spent: left out
                declined.push_back(i);
        }
    };
    {
        ThreadGroup helpers;  // joined before anything the calling thread meets leaves here
        for (std::size_t i = 1; i < std::min(decodingThreads, cells.size()); ++i)
            if (!helpers.start(work)) break;  // No thread to be had: the others do the rest.
        work();
    }
    // The general road hands its work to the picture library's own threads, which no meter of
    // ours can follow: it is charged with the time of the whole process, where nothing else works
    // for the sheet now.
    ProcessorTime::Meter meter(sheetTime, ProcessorTime::Scope::process);
    for (std::size_t k = 0; k < declined.size(); ++k) {
        const std::size_t i = declined[k];
        ThumbnailDecoding::Share share(meter, declined.size() - k);
        if (auto picture = ThumbnailDecoding::decode(thumbnails[i], decodedSide, &share)) place(i, *picture);
    }
}

// Sheets are drawn one after another, each consumed before the next begins: a thread keeps the
// pixel memory of its last sheet for the next one, up to this size (an 800 x 600 sheet takes
// under 2 MB), so that a sheet is not drawn on fresh pages every time.
constexpr std::size_t maxKeptSheetBytes = 8 << 20;

std::unique_ptr<BitmapContext> blankSheet(int width, int height) {
    thread_local std::vector<std::uint8_t> kept;
    if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 > maxKeptSheetBytes)
        return BitmapContext::create(width, height);
    return BitmapContext::create(width, height, kept);
}

// The drawn sheet; nothing when the bitmap cannot be made or drawing failed.
std::unique_ptr<BitmapContext> drawn(const CatalogPreview& preview, int width, int height) {
    auto context = blankSheet(width, height);
    if (!context) return nullptr;
    double w = width;
    double h = height;
    context->fill({0, 0, w, h}, ground);

    drawLine(*context, preview.name, {titleSize, PlatformText::Weight::emphasized}, ink, titleBaseline);
    std::string header = preview.header();
    std::size_t dash = header.find(" \u2014 ");
    std::string counts = dash == std::string::npos ? header : header.substr(dash + std::string(" \u2014 ").size());
    drawLine(*context, counts, {bodySize, PlatformText::Weight::regular}, secondaryInk, countsBaseline);

    if (!preview.thumbnails.empty())
        grid(preview.thumbnails, *context, {margin, margin, w - 2 * margin, h - gridTop - margin});
    else
        drawLine(*context, emptyNote, {bodySize, PlatformText::Weight::regular}, secondaryInk, noteBaseline);

    if (!context->isValid()) return nullptr;
    return context;
}

}  // namespace

std::optional<PlatformGraphics::Bitmap> draw(const CatalogPreview& preview, int width, int height) {
    auto context = drawn(preview, width, height);
    if (!context) return std::nullopt;
    return context->bitmap();
}

std::optional<std::vector<std::uint8_t>> drawPNG(const CatalogPreview& preview, int width, int height) {
    auto context = drawn(preview, width, height);
    if (!context) return std::nullopt;
    return context->png();
}

std::optional<std::vector<std::uint8_t>> png(const PlatformGraphics::Bitmap& sheet) {
    return PlatformGraphics::encodePNG(sheet);
}

int clamped(std::int64_t value, int fallback) {
    if (value <= 0) return fallback;
    return static_cast<int>(std::clamp<std::int64_t>(value, smallestSide, largestSide));
}

}  // namespace ContactSheet
