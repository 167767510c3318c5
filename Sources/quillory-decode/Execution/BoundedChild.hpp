// Runs this program again as a child process for work that a hostile file can make run without
// end or take any amount of memory (third-party page renderers): the child gets an address-space
// limit, a limit of processor time (the system ends it there, however busy the machine is), a
// deadline after which it is killed whatever it is doing (waiting included), one open file as
// descriptor 3, and its standard output is collected. The service itself never waits past the
// deadline nor grows by the child.
#pragma once
#include "Support/Result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace BoundedChild {

// The first argument that makes this program a child rather than the service.
inline constexpr const char* childArgument = "--bounded-child";
// The descriptor the child finds its file on.
inline constexpr int fileDescriptor = 3;

struct Limits {
    int processorSeconds = 8;  // RLIMIT_CPU of the child
    double seconds = 30;       // the deadline, in time on the clock
    std::uint64_t addressSpace = std::uint64_t{1} << 30;  // RLIMIT_AS of the child
    std::uint64_t outputBytes = std::uint64_t{768} << 20;  // more output than this is a failure
};

enum class Failure {
    couldNotStart,  // no pipe, no process
    timedOut,       // killed at the deadline
    failed,         // ended by a signal or a non-zero status (its memory ran out), or wrote too much
};
std::string description(Failure failure);

// Starts `/proc/self/exe childArgument arguments...` with `descriptor` as its descriptor 3 (the
// caller keeps its own), waits for it until the deadline and answers what it wrote on standard
// output when it ended with status 0. Never throws.
Result<std::vector<std::uint8_t>, Failure> run(const std::vector<std::string>& arguments, int descriptor,
                                                const Limits& limits);

}  // namespace BoundedChild
