#include "Platform/Image/Libraries.hpp"
#include "Platform/Image/VipsBuild.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <csignal>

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
    // Under another libvips build the hook lets nothing through (see the test below).
    if (!PlatformImage::isExpectedVipsBuildLoaded()) GTEST_SKIP() << "the installed libvips is not the build the hook was read from";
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

TEST(Libraries, UnderAnotherLibvipsBuildTheStoppingWorkerAssertionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The installed build, as the hook would meet a rebuilt package that differs in one thing.
    struct Row {
        const char* name;
        void (*change)(PlatformImage::VipsBuild&);
    };
    const Row rows[] = {
        {"another build id", [](PlatformImage::VipsBuild& build) { build.buildId.assign(40, 'f'); }},
        {"another version", [](PlatformImage::VipsBuild& build) { build.version = "8.14.2"; }},
        {"other code after the call", [](PlatformImage::VipsBuild& build) { build.returnCode.back() ^= 1; }},
    };
    for (const Row& row : rows) {
        PlatformImage::VipsBuild build = PlatformImage::readVipsBuild();
        row.change(build);
        EXPECT_EXIT(
            {
                PlatformImage::expectVipsBuildForTesting(build);
                reached()("VIPS", "../libvips/iofuncs/threadpool.c", 296, "vips_worker_allocate", "!pool->stop");
            },
            testing::KilledBySignal(SIGABRT), "")
            << row.name;
    }
}

}  // namespace
