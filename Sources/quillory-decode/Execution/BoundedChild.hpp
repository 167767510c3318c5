// Runs work that a hostile file can make run without end or take any amount of memory (third-party
// page renderers) in a worker process: this program started again, kept across jobs so that each
// one does not pay for starting it. The worker has an address-space limit; each job gets a limit
// of processor time (the system ends the worker there, however busy the machine is), a deadline
// after which the worker is killed whatever it is doing (waiting included), one open file as
// descriptor 3, and its standard output is collected. A worker that fails, runs out of time or
// writes too much is killed and the next job gets a fresh one, as is one that grew too large. The
// service itself never waits past the deadline nor grows by the worker, and a worker ends with the
// service (parent-death signal, and the end of its socket).
#pragma once
#include "Support/Result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace BoundedChild {

// The first argument that makes this program a worker rather than the service.
inline constexpr const char* workerArgument = "--document-worker";
// The descriptor a job finds its file on.
inline constexpr int fileDescriptor = 3;

struct Limits {
    int processorSeconds = 8;  // processor time of one job
    double seconds = 30;       // the deadline of one job, in time on the clock
    // RLIMIT_AS of the worker: workers of different limits are kept apart.
    std::uint64_t addressSpace = std::uint64_t{1} << 30;
    std::uint64_t outputBytes = std::uint64_t{768} << 20;  // more output than this is a failure
};

enum class Failure {
    couldNotStart,  // no pipe, no process, or the job could not be handed over: nothing of it ran
    timedOut,       // killed at the deadline
    failed,         // ended by a signal or a non-zero status (its memory ran out), or wrote too much
};
std::string description(Failure failure);

// Has a worker run `job(arguments...)` with `descriptor` as its descriptor 3 (the caller keeps its
// own), waits for it until the deadline and answers what the job wrote on standard output when it
// answered status 0. Never throws; safe from several threads (each job has a worker of its own).
Result<std::vector<std::uint8_t>, Failure> run(const std::vector<std::string>& arguments, int descriptor,
                                                const Limits& limits);

// Where the output of a job too large to gather and copy goes as it comes: each read lands in
// room(), and filled() is told how much did. An empty room() before the output ends makes any
// more output a failure (more than the receiver takes).
class Sink {
public:
    virtual ~Sink() = default;
    virtual std::span<std::uint8_t> room() = 0;
    virtual void filled(std::size_t count) = 0;
};

// run() with the output handed to `sink` as it comes (Limits::outputBytes does not apply): nothing
// when the job answered status 0. While the job runs, run() holds nothing of its words beside the
// caller's arguments (long words are handed over in a file let go of once the job has it). A job given a second file (`second`, not -1) finds it at
// secondDescriptor().
std::optional<Failure> run(const std::vector<std::string>& arguments, int descriptor, const Limits& limits, Sink& sink,
                           int second = -1);

// Ends the workers kept idle for jobs of other limits than these (their address space): a job that
// is given the request's memory less what runs beside it then has nothing idle beside it.
void endIdleBeside(const Limits& limits);

// In a job, the descriptor of the second file it was given; -1 when it was given none. It is
// closed when the job ends.
int secondDescriptor();

// The worker's side: takes jobs from the service until its socket ends, and answers the status
// `job` returns for each. Answers the worker's exit status.
using Job = int (*)(int argc, char** argv);
int serve(Job job);

}  // namespace BoundedChild
