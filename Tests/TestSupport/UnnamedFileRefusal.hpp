// A file system that takes no unnamed file, stood in for the whole test program: the program's own
// openat and openat64 pass every call on to the C library's, except that an O_TMPFILE open fails
// while a refusal lives, as it does on a file system or kernel without such files.
#pragma once

namespace TestSupport {

class UnnamedFileRefusal {
public:
    // Every O_TMPFILE open fails with `error` until the refusal ends; 0 refuses nothing.
    explicit UnnamedFileRefusal(int error);
    ~UnnamedFileRefusal();
    UnnamedFileRefusal(const UnnamedFileRefusal&) = delete;
    UnnamedFileRefusal& operator=(const UnnamedFileRefusal&) = delete;

private:
    int before_;
};

}  // namespace TestSupport
