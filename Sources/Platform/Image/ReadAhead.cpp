#include "Platform/Image/ReadAhead.hpp"

#include "Support/ThreadGroup.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace PlatformImage::Vips {
namespace {

// Rows the decoding thread asks the loader for at a time, and the height of the rows the pipeline
// asks for through its line cache.
constexpr int stripRows = 16;
// Workers of the pipeline that resamples the rows: the decode no longer waits for them, and two keep
// up with it.
constexpr int readAheadWorkers = 2;

// The rows of the ring for rows of a size.
int capacityFor(std::size_t rowBytes, int height) {
    const auto affordable = static_cast<int>(std::min<std::size_t>(readAheadRows, readAheadBytes / std::max<std::size_t>(rowBytes, 1)));
    return std::min(std::max(affordable, stripRows), height);
}

// The rows between the decoding thread and the pipeline: a ring of `capacity_` rows, which holds
// the rows [produced_ - capacity_, produced_).
class Feed {
public:
    explicit Feed(VipsImage* loaded)
        : loaded_(loaded), width_(vips_image_get_width(loaded)), height_(vips_image_get_height(loaded)),
          rowBytes_(VIPS_IMAGE_SIZEOF_LINE(loaded)), capacity_(capacityFor(rowBytes_, height_)),
          ring_(new std::uint8_t[rowBytes_ * static_cast<std::size_t>(capacity_)]) {
        g_object_ref(loaded_);
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // Stops the decoding thread between two strips and waits for it.
    ~Feed() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        decoder_.join();
        g_object_unref(loaded_);
    }

    bool start() { return decoder_.start([this] { decode(); }); }

    // Copies the rows of the region from the ring, waiting for those not yet decoded.
    int fill(VipsRegion* out) {
        const VipsRect& area = out->valid;
        const std::size_t pixelBytes = VIPS_IMAGE_SIZEOF_PEL(loaded_);
        const std::size_t offset = pixelBytes * static_cast<std::size_t>(area.left);
        const std::size_t bytes = pixelBytes * static_cast<std::size_t>(area.width);
        std::unique_lock guard(lock_);
        // The next row this request copies: every row above it may be replaced.
        int next = area.top;
        inFlight_.push_back(&next);
        const auto leave = [&](int result) {
            inFlight_.erase(std::find(inFlight_.begin(), inFlight_.end(), &next));
            lastTop_ = std::max(lastTop_, area.top);
            changed_.notify_all();
            return result;
        };
        for (int y = area.top; y < VIPS_RECT_BOTTOM(&area); ++y) {
            next = y;
            if (y >= produced_) {
                changed_.notify_all();
                changed_.wait(guard, [&] { return y < produced_ || finished_; });
            }
            if (y >= produced_) {
                if (!failed_) vips_error("readahead", "line %d is past the decoded rows", y);
                return leave(-1);
            }
            // A row asked for again after it was replaced fails, as a loader fails such a read.
            if (y < produced_ - capacity_) {
                vips_error("readahead", "line %d was asked for out of order", y);
                return leave(-1);
            }
            std::memcpy(VIPS_REGION_ADDR(out, area.left, y), slot(y) + offset, bytes);
        }
        return leave(0);
    }

private:
    std::uint8_t* slot(int y) { return ring_.get() + rowBytes_ * static_cast<std::size_t>(y % capacity_); }

    // Rows above this are wanted by no request in progress: the lowest row a request in progress
    // still has to copy, else the top of the last request (rows are asked for in order).
    int released() const {
        if (inFlight_.empty()) return lastTop_;
        int lowest = *inFlight_.front();
        for (const int* next : inFlight_) lowest = std::min(lowest, *next);
        return lowest;
    }

    // Nothing here throws; were something to, the process ends rather than leave a reader waiting.
    void decode() noexcept {
        VipsRegion* region = vips_region_new(loaded_);
        bool failed = !region;
        for (int top = 0; !failed && top < height_; top += stripRows) {
            const int rows = std::min(stripRows, height_ - top);
            VipsRect strip{0, top, width_, rows};
            if (vips_region_prepare(region, &strip)) {
                failed = true;
                break;
            }
            std::unique_lock guard(lock_);
            // The rows this strip replaces must be wanted no more. Requests waiting for rows not
            // yet decoded want nothing below them, so the strip they wait for always fits.
            changed_.wait(guard, [&] { return stopping_ || top + rows - released() <= capacity_; });
            if (stopping_) break;
            for (int y = top; y < top + rows; ++y) std::memcpy(slot(y), VIPS_REGION_ADDR(region, 0, y), rowBytes_);
            produced_ = top + rows;
            changed_.notify_all();
        }
        if (region) g_object_unref(region);
        {
            std::lock_guard guard(lock_);
            failed_ = failed;
            finished_ = true;
        }
        changed_.notify_all();
        // vips keeps buffers for each thread that computes pixels until the thread says it ends.
        vips_thread_shutdown();
    }

    VipsImage* loaded_;
    const int width_;
    const int height_;
    const std::size_t rowBytes_;
    const int capacity_;
    std::unique_ptr<std::uint8_t[]> ring_;  // every row is written before it is read

    std::mutex lock_;
    std::condition_variable changed_;
    int produced_ = 0;  // rows [0, produced_) have been decoded
    std::vector<const int*> inFlight_;  // the next row of each request in progress
    int lastTop_ = 0;                   // the top of the furthest request finished
    bool failed_ = false;
    bool finished_ = false;
    bool stopping_ = false;
    ThreadGroup decoder_;  // the one decoding thread
};

int generate(VipsRegion* out, void*, void* feed, void*, gboolean*) { return static_cast<Feed*>(feed)->fill(out); }

void closeFeed(VipsImage*, gpointer feed) { delete static_cast<Feed*>(feed); }

}  // namespace

Image readAhead(VipsImage* loaded) {
    if (!loaded || vips_image_get_coding(loaded) != VIPS_CODING_NONE) return nullptr;
    if (vips_image_get_height(loaded) < 1 || vips_image_get_width(loaded) < 1) return nullptr;
    Feed* feed = nullptr;
    try {
        feed = new Feed(loaded);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    Image fed(vips_image_new());
    if (!fed) {
        delete feed;
        return nullptr;
    }
    // The feed lives as long as the image: the image's end stops the thread and frees the rows.
    g_signal_connect(fed.get(), "postclose", G_CALLBACK(closeFeed), feed);
    if (vips_image_pipelinev(fed.get(), VIPS_DEMAND_STYLE_THINSTRIP, loaded, nullptr) ||
        vips_image_generate(fed.get(), nullptr, generate, nullptr, feed, nullptr)) {
        vips_error_clear();
        return nullptr;
    }
    // The same line cache that a loader reading in stored order puts before its pipeline.
    VipsImage* ordered = nullptr;
    if (vips_sequential(fed.get(), &ordered, "tile_height", stripRows, nullptr)) {
        vips_error_clear();
        return nullptr;
    }
    Image result(ordered);
    vips_image_set_int(ordered, VIPS_META_CONCURRENCY, readAheadWorkers);
    if (!feed->start()) return nullptr;
    return result;
}

namespace {

// The lives of SizedForReadAhead across threads, and the workers vips had before the first.
std::mutex sizingLock;
int sizingLives = 0;
int sizingSaved = 0;

}  // namespace

SizedForReadAhead::SizedForReadAhead() {
    const std::lock_guard lock(sizingLock);
    if (sizingLives++ == 0) {
        sizingSaved = vips_concurrency_get();
        vips_concurrency_set(readAheadWorkers);
    }
}

SizedForReadAhead::~SizedForReadAhead() {
    const std::lock_guard lock(sizingLock);
    if (--sizingLives == 0) vips_concurrency_set(sizingSaved);
}

}  // namespace PlatformImage::Vips
