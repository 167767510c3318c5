// Pictures whose decode's cost their file cannot decide (PlatformImage::setPictureRenderer),
// decoded in a worker of this program (BoundedChild) of their own kind, held to the request's
// gigabyte, which hands the picture back to the service.
#pragma once
#include "Execution/BoundedCall.hpp"
#include "Execution/BoundedChild.hpp"

#include <cstdint>
#include <optional>
#include <time.h>

namespace PictureWorker {

// The processor time of one decode leaves room for the largest ordinary ones on a busy machine (a
// smooth lossless JPEG XL of 49 megapixels took 14 s of it at load 30 on 8 cores, and 20 s on the
// clock; a GIF of two 46 megapixel frames 36 s on the clock at load 55); the clock, as for a
// bounded call, is given up only after several times the processor time, more than the busiest
// machine takes to give a decode its share: a decode in the service had no clock at all.
inline constexpr int pictureProcessorSeconds = 60;
inline constexpr double pictureSeconds = pictureProcessorSeconds * BoundedCall::waitingLimitFactor;

// The first argument of a picture job.
inline constexpr const char* jobName = "picture";

// The bounds of a job of the picture workers: a picture decoded, or a whole export (decoded,
// rendered and encoded, given the processor time of its decode and of its encoder: a lossless WebP
// of 26 megapixels of noise took 40 s of it).
inline constexpr int exportProcessorSeconds = 3 * pictureProcessorSeconds;
BoundedChild::Limits pictureLimits();
BoundedChild::Limits exportLimits();

// The worker's side of a job held to the request's gigabyte of resident memory together with the
// service (which holds `beside`, and waits) and the service's other workers: from its making to
// its end, the job's resident memory is looked at for every few milliseconds of processor time it
// spends (the system's clock of the job's own processor time sends the look, so that a job that
// grows fast is looked at as often on a busy machine as on a quiet one, and never grows more than a
// few megabytes between two looks), and the job ends, saying it ran out of memory, once it holds
// more than its share. So does it where an allocation fails near its address-space limit
// (`largestAllocation` is the largest a decoder may ask for at once) and the library ends the
// process, or refuses it and this process's own allocation fails.
class MemoryWatch {
public:
    MemoryWatch(std::uint64_t beside, std::uint64_t largestAllocation);
    ~MemoryWatch();
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;

    // Whether a failure now is the memory's: the job's address space came within the largest
    // allocation of its limit.
    bool exhausted() const;
    // Whether the job holds more than its share with `more` bytes beside.
    bool pastShareWith(std::uint64_t more) const;
};

// Whether a job's memory watch holds this process now: the job runs where its memory is measured.
bool watched();

// While one lives in a job a memory watch holds, the job ends as one out of its memory
// (outOfMemory) once the process has spent `processorSeconds` more of processor time, or `seconds`
// more on the clock: a library that cannot be stopped, drawing where the job's memory is measured
// (a watermark that is a document), is held so to the bounds it is held to in a worker of its own,
// and the job's caller does without what it drew. Nothing where no watch holds the process.
class TimeLimit {
public:
    TimeLimit(int processorSeconds, double seconds);
    ~TimeLimit();
    TimeLimit(const TimeLimit&) = delete;
    TimeLimit& operator=(const TimeLimit&) = delete;

private:
    timer_t processor_{};
    timer_t clock_{};
    bool armed_ = false;
};

// What the job that runs in this process may still hold beside what it holds now, its freed memory
// given back to the system first so that the figure is the same from run to run: a watch looks at
// it (MemoryWatch). Nothing where no watch looks (the service, or a worker without its limits).
std::optional<std::uint64_t> roomLeft();

// Says the job is too large (the answer that starts "E" and ThumbnailError::tooLarge on standard
// output) and ends the worker.
[[noreturn]] void outOfMemory();

// Holds every job's request to fewer mebibytes of resident memory than its gigabyte, so that a test
// may bring an export to the edge of the request's memory with a small picture; a figure of the
// gigabyte or more leaves it as it is, never raised. Called once at the start of the service and of
// each worker, before any job.
void lowerRequestMemory(std::uint64_t mebibytes);

// Has the picture layer decode such pictures in workers from now on (the service calls it once at
// start).
void install();

// The worker's side of a picture job: decodes the picture the arguments ask for from the file on
// BoundedChild::fileDescriptor and writes it to standard output. Answers the job's status.
int childMain(int argc, char** argv);

}  // namespace PictureWorker
