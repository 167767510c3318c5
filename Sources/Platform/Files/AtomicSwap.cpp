#include "AtomicSwap.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>

namespace AtomicSwap {

int swap(const std::string& a, const std::string& b) {
    // A NUL would cut a path short and name another file.
    if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return EINVAL;
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
    return errno;
}

}  // namespace AtomicSwap
