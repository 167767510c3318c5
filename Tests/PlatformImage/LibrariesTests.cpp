#include "Platform/Image/Libraries.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// The assertion handler as the libraries reach it: through the global symbol table.
using Assertion = void (*)(const char*, const char*, int, const char*, const char*);
Assertion reached() {
    PlatformImage::ensureStarted();
    return reinterpret_cast<Assertion>(dlsym(RTLD_DEFAULT, "g_assertion_message_expr"));
}

TEST(Libraries, TheAssertionHookIsTheOneTheLibrariesReach) {
    void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(glib, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(reached()), dlsym(glib, "g_assertion_message_expr"));
    dlclose(glib);
}

TEST(Libraries, OnlyTheStoppingWorkerAssertionIsLetThrough) {
    // The worker's race: the call returns and the worker goes on to wind down.
    reached()("VIPS", "../libvips/iofuncs/threadpool.c", 296, "vips_worker_allocate", "!pool->stop");
    // The picture libraries run threads of their own: the dying child re-executes rather than forks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* func;
        const char* expr;
    };
    for (const Case& other : {Case{"vips_worker_allocate", "pool->stop"}, Case{"vips_thread_main_loop", "!pool->stop"},
                              Case{"vips_worker_allocate", nullptr}}) {
        EXPECT_FALSE(PlatformImage::isStoppingWorkerAssertion(other.func, other.expr)) << other.func;
        EXPECT_DEATH(reached()("VIPS", "threadpool.c", 1, other.func, other.expr), "") << other.func;
    }
}

}  // namespace
