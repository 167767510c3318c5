#include "Decoding/PictureWorker.hpp"

#include "Decoding/WorkerJob.hpp"
#include "Execution/BoundedChild.hpp"
#include "Execution/FreedMemory.hpp"
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/PictureSource.hpp"
#include "Support/ByteReader.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace PictureWorker {
namespace {

using PlatformImage::Alpha;
using PlatformImage::ColorModel;
using PlatformImage::Picture;
using PlatformImage::Sample;
using PlatformImage::ThumbnailError;

// A picture whose decode's cost its file cannot decide is decoded in a worker held to the
// request's gigabyte of resident memory: what the decoder touches, measured as it decodes. Its
// address space says too little and too much: the worker maps 270 MB it never touches (libraries,
// stacks, arenas), and libjxl reserves far more than it touches for a lossless picture (a smooth
// one of 49 megapixels: 1.1 GB of address space, 225 MB resident). The address space is bounded
// too, so that no allocation may take the machine, at three times the gigabyte. The service, which
// serves one request at a time, holds beside the worker what it held when it handed the picture over
// (its own pages, 35 to 130 MB, and what the request holds), and then the picture handed back whole
// as it comes: the worker has the gigabyte less those.
constexpr std::uint64_t requestResidentBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t workerAddressSpace = 3 * requestResidentBytes;

// The resident memory of the request a job is held to: the gigabyte, or less where the program
// lowered it (lowerRequestMemory); never more.
std::uint64_t loweredRequestBytes = requestResidentBytes;
std::uint64_t requestBytes() { return loweredRequestBytes; }

// What a picture job writes: "R", the flags (1: the loader warned; 2: the bytes of image data read
// follow) and those bytes, then the picture as a "P" answer; or "E" and a thumbnail error.
constexpr std::size_t renderedHead = 1 + 8 + 8;

// Reads a picture job's answer as it comes, its pixels straight into the picture's own buffer.
class PictureReceiver : public BoundedChild::Sink {
public:
    std::span<std::uint8_t> room() override {
        if (head_.size() < 1) return grow(1);
        if (head_[0] == 'E') return head_.size() < 2 ? grow(2) : std::span<std::uint8_t>{};
        if (head_[0] != 'R') return {};
        if (head_.size() < renderedHead + WorkerJob::pictureHeadBytes) return grow(renderedHead + WorkerJob::pictureHeadBytes);
        if (!sized_ && !size()) return {};
        if (iccRead_ < icc_.size()) return std::span(icc_).subspan(iccRead_);
        if (pixelsRead_ < pixels_.size()) return std::span(pixels_).subspan(pixelsRead_);
        return {};
    }
    void filled(std::size_t count) override {
        if (!sized_) {
            head_.resize(head_.size() - (wanted_ - count));
        } else if (iccRead_ < icc_.size()) {
            iccRead_ += count;
        } else {
            pixelsRead_ += count;
        }
    }

    // The answer once the job has ended: its error, else the picture when all of it came.
    Result<PlatformImage::RenderedPicture, ThumbnailError> answer() {
        if (head_.size() == 2 && head_[0] == 'E') {
            if (head_[1] <= static_cast<std::uint8_t>(ThumbnailError::undecodable))
                return fail(static_cast<ThumbnailError>(head_[1]));
            return fail(ThumbnailError::undecodable);
        }
        if (!sized_ || iccRead_ != icc_.size() || pixelsRead_ != pixels_.size()) return fail(ThumbnailError::undecodable);
        auto made = Picture::make(static_cast<int>(width_), static_cast<int>(height_), format_,
                                  static_cast<std::size_t>(rowBytes_), std::move(pixels_), std::move(icc_));
        if (!made) return fail(ThumbnailError::undecodable);
        return PlatformImage::RenderedPicture{std::move(made).value(), (flags_ & 1) != 0,
                                              (flags_ & 2) ? std::optional<std::uint64_t>(read_) : std::nullopt};
    }

private:
    // Room for the head up to `size` bytes.
    std::span<std::uint8_t> grow(std::size_t size) {
        const std::size_t used = head_.size();
        head_.resize(size);
        wanted_ = size - used;
        return std::span(head_).subspan(used);
    }

    // Reads the head and sets the icc and pixels aside at the sizes it gives.
    bool size() {
        ByteCursor cursor(std::span<const std::uint8_t>(head_).subspan(1), ByteOrder::little);
        flags_ = cursor.u64();
        read_ = cursor.u64();
        if (!cursor.ok() || head_[renderedHead] != 'P') return false;
        ByteCursor picture(std::span<const std::uint8_t>(head_).subspan(renderedHead + 1), ByteOrder::little);
        width_ = picture.u64();
        height_ = picture.u64();
        const std::uint64_t model = picture.u64(), sample = picture.u64(), alpha = picture.u64(), linear = picture.u64();
        rowBytes_ = picture.u64();
        const std::uint64_t iccSize = picture.u64(), pixelSize = picture.u64();
        if (!picture.ok() || width_ < 1 || height_ < 1 || width_ > PlatformImage::maxSide ||
            height_ > PlatformImage::maxSide || width_ * height_ > PlatformImage::maxPixels || model > 2 || sample > 2 ||
            alpha > 2 || linear > 1 || iccSize > (std::uint64_t{64} << 20))
            return false;
        format_ = {static_cast<ColorModel>(model), static_cast<Sample>(sample), static_cast<Alpha>(alpha), linear != 0};
        const std::uint64_t rowLength = width_ * static_cast<std::uint64_t>(format_.bytesPerPixel());
        if (rowBytes_ < rowLength || rowBytes_ > rowLength + 64 || pixelSize != rowBytes_ * height_) return false;
        try {
            icc_.resize(static_cast<std::size_t>(iccSize));
            pixels_.resize(static_cast<std::size_t>(pixelSize));
        } catch (const std::bad_alloc&) {
            return false;
        }
        sized_ = true;
        return true;
    }

    std::vector<std::uint8_t> head_;
    std::size_t wanted_ = 0;
    bool sized_ = false;
    std::uint64_t flags_ = 0, read_ = 0, width_ = 0, height_ = 0, rowBytes_ = 0;
    PlatformImage::PixelFormat format_;
    std::vector<std::uint8_t> icc_, pixels_;
    std::size_t iccRead_ = 0, pixelsRead_ = 0;
};

Result<PlatformImage::RenderedPicture, ThumbnailError> pictureInChild(const PlatformImage::PictureRequest& request) {
    const PlatformImage::ThumbnailOptions& options = request.options;
    PictureReceiver receiver;
    const auto failure = BoundedChild::run({jobName, request.extension, std::to_string(request.index),
                                            std::to_string(options.maxPixelSize), options.withTransform ? "1" : "0",
                                            options.eightBitSRGB ? "1" : "0", options.alphaKeepsDepth ? "1" : "0",
                                            std::to_string(FreedMemory::residentBytes())},
                                           request.descriptor, pictureLimits(), receiver);
    auto answer = receiver.answer();
    // A worker that said it ran out of memory before it ended answers so; one ended otherwise
    // (killed, out of its processor time) says nothing of the picture.
    if (!answer && answer.error() == ThumbnailError::tooLarge) return answer;
    if (failure) return fail(ThumbnailError::stopped);
    return answer;
}

// The worker's side. The limit of its address space, read once a job starts (none in a sanitizer
// build, whose workers go without one: neither bound holds there).
std::uint64_t addressLimit = 0;
// The resident memory the job may hold: the request's gigabyte less what the service and its other
// workers hold beside, and less what a job may touch between two looks beyond the pace it grew at
// before: the system's clock of processor time ticks every 4 ms at most (the kernel's 250 a
// second), in which one thread faulting fresh pages in touched 10 MB at the most (a job killed at
// the limit measured up to 7 MB past it, on a quiet machine and beside twelve busy processes
// alike), and libjxl's sixteen threads 20 MB together, at a pace the last look saw.
constexpr std::uint64_t betweenLooks = std::uint64_t{16} << 20;
std::uint64_t residentAllowance = requestResidentBytes - betweenLooks;
// Its /proc/self/status and /proc/self/statm, opened before the job so that a signal handler can
// read them.
int statusFile = -1;
int statmFile = -1;
// How often the job's resident memory is looked at, in its processor time: the clock's tick, which
// the system rounds it up to.
constexpr long lookNanoseconds = 1'000'000;
timer_t lookTimer{};
bool looking = false;
// Whether a watch holds the job, looking or not.
bool watching = false;
// How close to the limit the worker's peak must come for a failed decode to count as out of
// memory: one allocation of the decoder, as large as a 32-bit plane of the picture with its
// padding, may have been refused there.
constexpr std::uint64_t leastExhaustionMargin = std::uint64_t{128} << 20;
std::uint64_t exhaustionMargin = leastExhaustionMargin;

// The first number after `key` in the text a file gives when read from its start; 0 when it cannot
// be read. Safe in a signal handler: one read of a file already open, parsed by hand.
std::uint64_t numberIn(int file, const char* key) {
    if (file < 0) return 0;
    char text[4096];
    const ssize_t count = ::pread(file, text, sizeof text - 1, 0);
    if (count <= 0) return 0;
    text[count] = '\0';
    const char* found = *key ? std::strstr(text, key) : text;
    if (!found) return 0;
    std::uint64_t value = 0;
    const char* at = found + std::strlen(key);
    while (*at == ' ' || *at == '\t') ++at;
    // statm gives its numbers in one line: the resident pages are the second.
    if (!*key) {
        while (*at >= '0' && *at <= '9') ++at;
        while (*at == ' ') ++at;
    }
    for (; *at >= '0' && *at <= '9'; ++at) value = value * 10 + static_cast<std::uint64_t>(*at - '0');
    return value;
}

// The worker's peak address space (VmPeak) and its resident memory now, in bytes.
std::uint64_t peakAddressSpace() { return numberIn(statusFile, "VmPeak:") << 10; }
std::uint64_t residentNow() { return numberIn(statmFile, "") * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

bool nearAddressLimit() { return addressLimit > 0 && peakAddressSpace() + exhaustionMargin >= addressLimit; }

// A library that ends the process when an allocation fails ends it near the limit: GLib aborts,
// libjxl traps (an illegal instruction), and one that does not check dereferences nothing.
void endedBySignal(int signal) {
    if (nearAddressLimit()) outOfMemory();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// The resident memory at the last look.
std::atomic<std::uint64_t> lastLook{0};

// A look at the job's resident memory, sent by the clock of its processor time. A decoder's
// threads grow it together between two looks; the job ends where the next look would find it
// past its share at the pace it grew since the last.
void look(int) {
    const std::uint64_t now = residentNow();
    const std::uint64_t before = lastLook.exchange(now);
    const std::uint64_t grown = before > 0 && now > before ? now - before : 0;
    if (now + grown > residentAllowance) outOfMemory();
}

// What the service's other workers hold while this one works: the children of this worker's
// parent but this one. They count in the request's gigabyte as the service does.
std::uint64_t siblingsResidentBytes() {
    const std::string parent = "/proc/" + std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    std::uint64_t bytes = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(parent + "/task", error)) {
        std::ifstream children(task.path() / "children");
        for (std::string child; children >> child;) {
            if (child == self) continue;
            std::ifstream statm("/proc/" + child + "/statm");
            std::uint64_t size = 0, resident = 0;
            if (statm >> size >> resident) bytes += resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        }
    }
    return bytes;
}

}  // namespace

[[noreturn]] void outOfMemory() {
    // Threads of a decoder may run out together (a look sent to each, an allocation refused in
    // each): one says so, and the others wait for the end it makes. The one saying it takes no
    // look meanwhile: a look that found it past its share would wait for its own end.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    static std::atomic<bool> said{false};
    if (said.exchange(true)) {
        for (;;) ::pause();
    }
    const std::uint8_t answer[] = {'E', static_cast<std::uint8_t>(ThumbnailError::tooLarge)};
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, answer, sizeof answer);
    ::_exit(1);
}

void lowerRequestMemory(std::uint64_t mebibytes) {
    if (mebibytes > 0) loweredRequestBytes = std::min(mebibytes, requestResidentBytes >> 20) << 20;
}

BoundedChild::Limits pictureLimits() { return {pictureProcessorSeconds, pictureSeconds, workerAddressSpace}; }

BoundedChild::Limits exportLimits() {
    return {exportProcessorSeconds, exportProcessorSeconds * BoundedCall::waitingLimitFactor, workerAddressSpace};
}

MemoryWatch::MemoryWatch(std::uint64_t beside, std::uint64_t largestAllocation) {
    const std::uint64_t request = std::max(requestBytes(), 2 * betweenLooks);
    const std::uint64_t held = std::min(beside + siblingsResidentBytes(), request - betweenLooks);
    residentAllowance = request - betweenLooks - held;
    exhaustionMargin = leastExhaustionMargin + largestAllocation;
    watching = true;
    rlimit limit{};
    addressLimit = ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 0;
    if (statusFile < 0) statusFile = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (statmFile < 0) statmFile = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    FreedMemory::residentBytes();  // opens what it reads, before the job takes the memory
    std::set_new_handler(outOfMemory);
    struct sigaction action {};
    action.sa_handler = endedBySignal;
    ::sigaction(SIGABRT, &action, nullptr);
    ::sigaction(SIGSEGV, &action, nullptr);
    ::sigaction(SIGBUS, &action, nullptr);
    ::sigaction(SIGILL, &action, nullptr);
    ::sigaction(SIGTRAP, &action, nullptr);
    // Huge pages would let a job touch two megabytes a fault, many times what it touches between two
    // looks in small pages.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    if (addressLimit == 0) return;
    struct sigaction onLook {};
    onLook.sa_handler = look;
    onLook.sa_flags = SA_RESTART;
    ::sigaction(SIGPROF, &onLook, nullptr);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGPROF;
    if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &lookTimer) != 0) return;
    looking = true;
    lastLook = 0;
    const itimerspec every{{0, lookNanoseconds}, {0, lookNanoseconds}};
    ::timer_settime(lookTimer, 0, &every, nullptr);
    look(SIGPROF);
}

MemoryWatch::~MemoryWatch() {
    watching = false;
    if (!looking) return;
    ::timer_delete(lookTimer);
    // A look the clock sent just before it stopped is of no job any more.
    ::signal(SIGPROF, SIG_IGN);
    looking = false;
}

bool MemoryWatch::exhausted() const { return nearAddressLimit(); }

bool MemoryWatch::pastShareWith(std::uint64_t more) const {
    return addressLimit > 0 && residentNow() + more > residentAllowance;
}

bool watched() { return watching; }

namespace {

// The signal a time limit ends its job with, apart from those of the look and of the processor
// time the job is given in all.
int timeLimitSignal() { return SIGRTMIN + 3; }

void timeRanOut(int) { outOfMemory(); }

}  // namespace

TimeLimit::TimeLimit(int processorSeconds, double seconds) {
    if (!watching) return;
    struct sigaction onEnd {};
    onEnd.sa_handler = timeRanOut;
    ::sigaction(timeLimitSignal(), &onEnd, nullptr);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = timeLimitSignal();
    if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &processor_) != 0) return;
    if (::timer_create(CLOCK_MONOTONIC, &event, &clock_) != 0) {
        ::timer_delete(processor_);
        return;
    }
    armed_ = true;
    const auto whole = static_cast<time_t>(seconds);
    const itimerspec processorEnd{{0, 0}, {static_cast<time_t>(processorSeconds), 0}};
    const itimerspec clockEnd{{0, 0}, {whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)}};
    ::timer_settime(processor_, 0, &processorEnd, nullptr);
    ::timer_settime(clock_, 0, &clockEnd, nullptr);
}

TimeLimit::~TimeLimit() {
    if (!armed_) return;
    ::timer_delete(processor_);
    ::timer_delete(clock_);
    // An end the clocks sent just before they stopped is of no drawing any more.
    ::signal(timeLimitSignal(), SIG_IGN);
}

std::optional<std::uint64_t> roomLeft() {
    if (!looking) return std::nullopt;
    ::malloc_trim(0);
    const std::uint64_t now = residentNow();
    return now < residentAllowance ? residentAllowance - now : 0;
}

namespace {

int decodePicture(const std::string& extension, std::size_t index, const PlatformImage::ThumbnailOptions& options,
                  std::uint64_t beside) {
    const int descriptor = ::fcntl(BoundedChild::fileDescriptor, F_DUPFD_CLOEXEC, 10);
    auto source = descriptor >= 0 ? PlatformImage::PictureSource::adopt(descriptor, extension)
                                  : Result<PlatformImage::PictureSource, PlatformImage::SourceError>(
                                        fail(PlatformImage::SourceError::unopenable));
    if (!source) return WorkerJob::writeError(ThumbnailError::undecodable) ? 0 : 1;
    std::uint64_t largest = 0;
    if (auto stored = source->storedSize(index))
        largest = static_cast<std::uint64_t>(stored->first) * static_cast<std::uint64_t>(stored->second) * 4;
    std::optional<MemoryWatch> watch;
    watch.emplace(beside, largest);
    auto picture = source->thumbnailWithinProcessBound(index, options);
    if (!picture) {
        const ThumbnailError error = picture.error() == ThumbnailError::undecodable && watch->exhausted()
                                         ? ThumbnailError::tooLarge
                                         : picture.error();
        return WorkerJob::writeError(error) ? 0 : 1;
    }
    // While the picture goes over, the service holds all of it beside what this worker still holds.
    if (watch->pastShareWith(picture->pixels().size() + picture->icc().size())) outOfMemory();
    watch.reset();
    std::vector<std::uint8_t> head{'R'};
    auto put = [&head](std::uint64_t value) {
        for (int i = 0; i < 8; ++i) head.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const auto read = source->imageDataRead();
    put((source->loaderWarned() ? 1 : 0) | (read ? 2 : 0));
    put(read.value_or(0));
    return WorkerJob::writeAll(head) && WorkerJob::writePicture(*picture) ? 0 : 1;
}

}  // namespace

void install() { PlatformImage::setPictureRenderer(pictureInChild); }

int childMain(int argc, char** argv) {
    PlatformImage::silenceLibraries();
    const std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() != 8 || arguments[0] != jobName) return 2;
    auto index = WorkerJob::number(arguments[2]), maxPixelSize = WorkerJob::number(arguments[3]),
         beside = WorkerJob::number(arguments[7]);
    if (!index || !maxPixelSize || !beside || *index < 0 || *maxPixelSize > PlatformImage::maxSide || *beside < 0) return 2;
    PlatformImage::ThumbnailOptions options;
    options.maxPixelSize = static_cast<int>(*maxPixelSize);
    options.withTransform = arguments[4] == "1";
    options.eightBitSRGB = arguments[5] == "1";
    options.alphaKeepsDepth = arguments[6] == "1";
    const int status = decodePicture(arguments[1], static_cast<std::size_t>(*index), options, static_cast<std::uint64_t>(*beside));
    // What the decode freed goes back to the system before the job ends: the service goes on once
    // it has ended, and keeps the picture (and what its caller holds beside it) without the
    // worker's freed pages beside them.
    ::malloc_trim(0);
    return status;
}

}  // namespace PictureWorker
