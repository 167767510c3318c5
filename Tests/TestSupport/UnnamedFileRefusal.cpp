#include "UnnamedFileRefusal.hpp"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace {

std::atomic<int> refusal{0};

using OpenAt = int (*)(int, const char*, int, ...);

// The mode, which only an open that makes a file passes.
mode_t modeArgument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

// The open passed on to the C library's, unless it asks for an unnamed file while those are refused.
int openUnlessRefused(int folder, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        if (const int error = refusal.load()) {
            errno = error;
            return -1;
        }
    }
    static const auto next = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    return next(folder, path, flags, mode);
}

}  // namespace

extern "C" int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    return openUnlessRefused(folder, path, flags, mode);
}

// The same call under its large-file name, which is the same call on 64-bit systems.
extern "C" int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));

namespace TestSupport {

UnnamedFileRefusal::UnnamedFileRefusal(int error) : before_(refusal.exchange(error)) {}

UnnamedFileRefusal::~UnnamedFileRefusal() { refusal.store(before_); }

}  // namespace TestSupport
