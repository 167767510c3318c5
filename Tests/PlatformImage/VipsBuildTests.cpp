#include "Platform/Image/VipsBuild.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using PlatformImage::VipsBuild;

TEST(VipsBuild, TheInstalledLibvipsIsTheBuildTheHookWasReadFrom) {
    // Skipped, loudly, after the libvips package changes: the hook then hands the assertion to GLib
    // (which aborts, as before the hook), and the worker's code after the assertion must be read
    // again in the new build before the hook may let it return there.
    const auto mismatch = PlatformImage::vipsBuildMismatch(PlatformImage::readVipsBuild());
    if (mismatch) GTEST_SKIP() << "the installed libvips is not the build the hook was read from: " << *mismatch;
    EXPECT_TRUE(PlatformImage::isExpectedVipsBuildLoaded());
}

TEST(VipsBuild, AnyDifferenceFromTheLoadedBuildIsAMismatch) {
    const VipsBuild read = PlatformImage::readVipsBuild();
    if (auto mismatch = PlatformImage::vipsBuildMismatch(read))
        GTEST_SKIP() << "the installed libvips is not the build the hook was read from: " << *mismatch;
    const std::string code = "libvips' code at the worker's return is not the code the hook was read from";
    struct Row {
        const char* name;
        std::function<void(VipsBuild&)> change;
        std::string reason;
    };
    const Row rows[] = {
        {"another version", [](VipsBuild& build) { build.version = "8.14.2"; }, "libvips is 8.14.1, not 8.14.2"},
        {"another build id", [](VipsBuild& build) { build.buildId.back() = '0'; },
         "libvips' build id is c94835023d7a7d9eba81e10b1c4015b383ff9382, not c94835023d7a7d9eba81e10b1c4015b383ff9380"},
        {"another instruction after the call", [](VipsBuild& build) { build.returnCode[4] = 0x00; }, code},
        {"the return one byte further", [](VipsBuild& build) { build.returnAddress += 1; }, code},
        // Outside every executable segment: compared as absent, never read.
        {"a return past the library's code", [](VipsBuild& build) { build.returnAddress = 0x7fffffff00; }, code},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VipsBuild build = read;
        row.change(build);
        EXPECT_EQ(PlatformImage::vipsBuildMismatch(build), row.reason);
    }
}

}  // namespace
