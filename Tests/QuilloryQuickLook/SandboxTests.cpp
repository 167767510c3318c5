#include "Sandbox.hpp"

#include "TestSupport/CatalogFixture.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/landlock.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

namespace {

bool landlockAvailable() {
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

// Runs a check in a child process, whose sandbox cannot leak into the test runner; the child's
// exit status is the number of the first check that failed, 0 when all held.
int inChild(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0) std::_Exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

bool refused(int result) {
    return result < 0 && errno == EACCES;
}

}  // namespace

TEST(Sandbox, ReadsOnlyWhatItWasGivenAndWritesNothing) {
    if (!landlockAvailable()) GTEST_SKIP() << "this kernel has no Landlock";
    TestSupport::TemporaryDirectory directory;
    std::filesystem::create_directories(directory / "catalog.quillory/Contents");
    std::ofstream(directory / "catalog.quillory/Contents/manifest.json") << "{}";
    std::ofstream(directory / "single.qlry") << "catalog";
    std::ofstream(directory / "outside.txt") << "secret";
    std::ofstream(directory / "output.png") << "old";

    int status = inChild([&] {
        // Opened before the sandbox: it keeps what it was opened for.
        int output = ::open((directory / "output.png").c_str(), O_WRONLY | O_CLOEXEC);
        auto entered = Sandbox::enter({directory / "catalog.quillory", directory / "single.qlry"});
        if (!entered) return 1;
        if (::open((directory / "catalog.quillory/Contents/manifest.json").c_str(), O_RDONLY) < 0) return 2;
        if (::open((directory / "catalog.quillory/Contents").c_str(), O_RDONLY | O_DIRECTORY) < 0) return 3;
        if (::open((directory / "single.qlry").c_str(), O_RDONLY) < 0) return 4;
        if (!refused(::open((directory / "outside.txt").c_str(), O_RDONLY))) return 5;
        if (!refused(::open((directory / "catalog.quillory/Contents/manifest.json").c_str(), O_WRONLY))) return 6;
        if (!refused(::open((directory / "catalog.quillory/new").c_str(), O_WRONLY | O_CREAT, 0644))) return 7;
        if (!refused(::open((directory / "output.png").c_str(), O_WRONLY))) return 8;
        if (!refused(::open((directory / "elsewhere.png").c_str(), O_WRONLY | O_CREAT, 0644))) return 9;
        if (!refused(::unlink((directory / "single.qlry").c_str()))) return 10;
        if (!refused(::socket(AF_INET, SOCK_STREAM, 0))) return 11;
        if (!refused(::socket(AF_INET6, SOCK_DGRAM, 0))) return 12;
        if (!refused(::socket(AF_UNIX, SOCK_STREAM, 0))) return 13;
        if (::write(output, "new", 3) != 3) return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(directory / "elsewhere.png"));
    EXPECT_FALSE(std::filesystem::exists(directory / "catalog.quillory/new"));
}

TEST(Sandbox, SystemFoldersAreThoseThatExist) {
    auto paths = Sandbox::systemReadablePaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), std::filesystem::path("/usr")), paths.end());
    for (const auto& path : paths) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(Sandbox, APathThatCannotBeOpenedIsNamed) {
    if (!landlockAvailable()) GTEST_SKIP() << "this kernel has no Landlock";
    int status = inChild([] {
        auto entered = Sandbox::enter({"/nonexistent/catalog.quillory"});
        if (entered) return 1;
        return entered.error().description() == "the sandbox cannot admit /nonexistent/catalog.quillory (No such file or directory)" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}
