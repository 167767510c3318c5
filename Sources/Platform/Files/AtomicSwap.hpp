// Exchanges two directory entries in one step, in place of macOS's swapping rename.
#pragma once
#include <string>

namespace AtomicSwap {

// Swaps the files at a and b atomically; returns 0, or the system error number of the failure
// (EINVAL for a path holding a NUL byte, refused before anything is touched). Both files are
// flushed to the device before the exchange and their folders after it, so that the exchange
// survives a power loss whole.
int swap(const std::string& a, const std::string& b);

}  // namespace AtomicSwap
