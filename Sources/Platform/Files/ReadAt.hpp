// Reading a run of bytes from an open file with pread, never through a mapping: a file cut while
// mapped would kill the process, a file cut while read just reads shorter.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

namespace ReadAt {

struct Outcome {
    std::size_t count = 0;  // bytes read, fewer than asked at the end of the file or on an error
    int error = 0;          // the system error number that stopped the read, or 0
};

// Reads up to `length` bytes at `offset`, retrying interrupted and partial reads.
inline Outcome read(int descriptor, std::uint8_t* buffer, std::size_t length, off_t offset = 0) {
    Outcome outcome;
    while (outcome.count < length) {
        ssize_t got = ::pread(descriptor, buffer + outcome.count, length - outcome.count,
                              offset + static_cast<off_t>(outcome.count));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) outcome.error = errno;
        if (got <= 0) break;
        outcome.count += static_cast<std::size_t>(got);
    }
    return outcome;
}

}  // namespace ReadAt
