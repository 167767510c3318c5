// The leak check of a program that leaves through _exit: LeakSanitizer runs its check from exit
// handlers, which _exit skips, so such a program asks for the check itself just before it leaves.
// The check is there whenever LeakSanitizer is in the process (a sanitizer build, or its runtime
// preloaded into a release build with LD_PRELOAD); otherwise, and when the run turned leak
// detection off, this does nothing.
#pragma once

extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace LeakCheck {

// Whether LeakSanitizer's runtime is in the process. Its allocator reserves terabytes of address
// space up front, so such a process cannot run under an address-space limit either.
inline bool inProcess() { return __lsan_do_leak_check != nullptr; }

inline void beforeExit() {
    if (__lsan_do_leak_check) __lsan_do_leak_check();
}

}  // namespace LeakCheck
