// libvips 8.14's worker asserts that its pool was not told to stop, right after checking just that
// under the pool's lock; but when a pipeline fails, the pool's owner sets the flag without the lock
// as it winds the workers down. GLib's assertions end the process, so a damaged picture decoded on
// several threads could, now and then, take the whole service with it. This hook stands in front of
// GLib's handler (the programs export it, so the libraries' calls reach it first), lets that one
// assertion return and hands every other to GLib. In the Debian build of libvips the code after the
// call is the worker's own error exit (mark the pool failed, stop the worker, unlock, return),
// which is what a worker of a stopping pool should do. That was read in one build only: another
// (a rebuilt package, a security update) may place anything after a call that GLib declares never
// returning, so the assertion returns only while the loaded libvips is that build (VipsBuild.hpp),
// and is GLib's, which ends the process, under any other.
//
// GLib declares the handler as never returning; this file declares it itself, without GLib's
// header, so that the compiler keeps the path that returns.
#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/VipsBuild.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" void g_assertion_message_expr(const char* domain, const char* file, int line, const char* func,
                                         const char* expr);

namespace PlatformImage {
namespace {

using Assertion = void (*)(const char*, const char*, int, const char*, const char*);
std::atomic<Assertion> glibAssertion{nullptr};

Assertion glib() {
    Assertion found = glibAssertion.load(std::memory_order_acquire);
    if (!found) {
        found = reinterpret_cast<Assertion>(dlsym(RTLD_NEXT, "g_assertion_message_expr"));
        glibAssertion.store(found, std::memory_order_release);
    }
    return found;
}

}  // namespace

bool isStoppingWorkerAssertion(const char* func, const char* expr) {
    return func && expr && std::strcmp(func, "vips_worker_allocate") == 0 && std::strcmp(expr, "!pool->stop") == 0;
}

void armAssertionHook() {
    glib();
    // Decided here, before the first worker runs, so the hook only reads the answer.
    isExpectedVipsBuildLoaded();
}

}  // namespace PlatformImage

extern "C" void g_assertion_message_expr(const char* domain, const char* file, int line, const char* func,
                                         const char* expr) {
    if (PlatformImage::isStoppingWorkerAssertion(func, expr) && PlatformImage::isExpectedVipsBuildLoaded()) return;
    if (const auto handler = PlatformImage::glib()) handler(domain, file, line, func, expr);
    std::abort();
}
