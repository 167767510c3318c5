/*
 * Checks the sandbox from inside child processes. `enter` lets a process read only the paths it is
 * given, and refuses writes, new files, unlinking and sockets, while a descriptor opened before
 * entering keeps working. A path that cannot be opened makes `enter` fail and names that path.
 * `systemReadablePaths` lists only folders that exist. `limit` ends a spinning child with SIGXCPU,
 * and refuses a large allocation where the address space can be bounded. `collect` reads a child's
 * pipe under a byte cap and a deadline, killing and reaping a child that runs late.
 */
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
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

bool landlockAvailable() {
    // Asks the kernel for its Landlock ABI version. A kernel without Landlock fails the call, so
    // any version from 1 upward means the sandbox tests can run.
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

// Runs a check in a child process, whose sandbox cannot leak into the test runner; the child's
// exit status is the number of the first check that failed, 0 when all held.
int inChild(const std::function<int()>& body) {
    pid_t child = ::fork();
    // _Exit skips atexit handlers and destructors, so the forked copy of the test runner tears
    // nothing down.
    if (child == 0) std::_Exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal reports 200 plus the signal number, which keeps it apart from the
    // check numbers; a CPU-limit kill therefore reads as 200 + SIGXCPU.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

bool refused(int result) {
    // Only EACCES counts as a refusal; a failure for any other reason, such as a missing file,
    // does not pass.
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

    // Each step returns its own number when it fails, so the exit status names the first check
    // that broke.
    int status = inChild([&] {
        // Opened before the sandbox: it keeps what it was opened for.
        int output = ::open((directory / "output.png").c_str(), O_WRONLY | O_CLOEXEC);
        auto entered = Sandbox::enter({directory / "catalog.quillory", directory / "single.qlry"});
        if (!entered) return 1;
        // Reads inside the admitted folder, of a file and of the folder itself, and a read of the
        // admitted single file must all succeed.
        if (::open((directory / "catalog.quillory/Contents/manifest.json").c_str(), O_RDONLY) < 0) return 2;
        if (::open((directory / "catalog.quillory/Contents").c_str(), O_RDONLY | O_DIRECTORY) < 0) return 3;
        if (::open((directory / "single.qlry").c_str(), O_RDONLY) < 0) return 4;
        // Everything else must be refused: reading outside, writing or creating inside, reopening
        // the output for writing, creating a file elsewhere, unlinking, and opening internet or
        // local sockets.
        if (!refused(::open((directory / "outside.txt").c_str(), O_RDONLY))) return 5;
        if (!refused(::open((directory / "catalog.quillory/Contents/manifest.json").c_str(), O_WRONLY))) return 6;
        if (!refused(::open((directory / "catalog.quillory/new").c_str(), O_WRONLY | O_CREAT, 0644))) return 7;
        if (!refused(::open((directory / "output.png").c_str(), O_WRONLY))) return 8;
        if (!refused(::open((directory / "elsewhere.png").c_str(), O_WRONLY | O_CREAT, 0644))) return 9;
        if (!refused(::unlink((directory / "single.qlry").c_str()))) return 10;
        if (!refused(::socket(AF_INET, SOCK_STREAM, 0))) return 11;
        if (!refused(::socket(AF_INET6, SOCK_DGRAM, 0))) return 12;
        if (!refused(::socket(AF_UNIX, SOCK_STREAM, 0))) return 13;
        // The descriptor opened before entering must still write.
        if (::write(output, "new", 3) != 3) return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Checked from outside the child: the refused creations left no files behind.
    EXPECT_FALSE(std::filesystem::exists(directory / "elsewhere.png"));
    EXPECT_FALSE(std::filesystem::exists(directory / "catalog.quillory/new"));
}

TEST(Sandbox, SystemFoldersAreThoseThatExist) {
    auto paths = Sandbox::systemReadablePaths();
    // /usr must be among the paths, and every path listed must exist.
    EXPECT_NE(std::find(paths.begin(), paths.end(), std::filesystem::path("/usr")), paths.end());
    for (const auto& path : paths) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(Sandbox, APathThatCannotBeOpenedIsNamed) {
    if (!landlockAvailable()) GTEST_SKIP() << "this kernel has no Landlock";
    int status = inChild([] {
        auto entered = Sandbox::enter({"/nonexistent/catalog.quillory"});
        if (entered) return 1;
        // The error names the path together with the system's reason.
        return entered.error().description() == "the sandbox cannot admit /nonexistent/catalog.quillory (No such file or directory)" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

TEST(Sandbox, LimitsEndAChildThatSpinsAndRefuseOneThatGrows) {
    // One second of CPU time and 512 MiB of address space.
    const Sandbox::Limits limits{std::chrono::seconds(1), 512ULL * 1024 * 1024};
    if (Sandbox::addressSpaceBounded())
        EXPECT_EQ(inChild([&] {
                  if (!Sandbox::limit(limits).ok()) return 1;
                  // Touched page by page, as a reader filling a huge value would.
                  void* huge = std::malloc(std::size_t{1} << 30);
                  // Under a 512 MiB bound, a 1 GiB request must fail outright.
                  return huge == nullptr ? 0 : 2;
              }),
              0);
    EXPECT_EQ(inChild([&] {
                  if (!Sandbox::limit(limits).ok()) return 1;
                  // volatile keeps the endless loop from being optimised away, so it is the CPU
                  // limit that has to end it, with SIGXCPU.
                  for (volatile unsigned long spin = 0;; spin = spin + 1) {}
                  return 2;
              }),
              200 + SIGXCPU);
}

TEST(Sandbox, CollectReadsWhatAChildWroteAndGivesUpOnOneThatRunsLate) {
    using Clock = std::chrono::steady_clock;
    // Output over the 65536-byte cap comes back empty with tooLarge set, and a late child's
    // partial output is dropped as well. Closing the pipe early does not end collect, which still
    // waits for the child itself until the two-second deadline.
    struct Row {
        const char* name;
        std::function<void(int)> child;  // given the pipe's writing end
        std::string bytes;
        bool overdue;
        bool tooLarge;
    } rows[] = {
        {"finishes", [](int pipe) { (void)!::write(pipe, "picture", 7); }, "picture", false, false},
        {"writes too much", [](int pipe) { std::string big(70000, 'x'); (void)!::write(pipe, big.data(), big.size()); }, "", false, true},
        {"never ends", [](int pipe) { (void)!::write(pipe, "part", 4); ::sleep(60); }, "", true, false},
        {"closes its end and goes on", [](int pipe) { ::close(pipe); ::sleep(60); }, "", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // After the fork each side closes the end it does not use. If the parent kept the writing
        // end open, the pipe would never report end of file.
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ends[0]);
            row.child(ends[1]);
            std::_Exit(0);
        }
        ::close(ends[1]);
        const auto start = Clock::now();
        // Two seconds: a child that finishes is scheduled within them on a busy machine too.
        Sandbox::Collected collected = Sandbox::collect(ends[0], child, 65536, std::chrono::seconds(2));
        const auto took = Clock::now() - start;
        ::close(ends[0]);
        EXPECT_EQ(std::string(collected.bytes.begin(), collected.bytes.end()), row.bytes);
        EXPECT_EQ(collected.overdue, row.overdue);
        EXPECT_EQ(collected.tooLarge, row.tooLarge);
        // Five seconds covers the two-second deadline plus the kill, so the 60-second sleepers are
        // never waited out.
        EXPECT_LT(took, std::chrono::seconds(5));
        // The child has been reaped either way: killed when it ran late.
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
        if (row.overdue) {
            EXPECT_TRUE(WIFSIGNALED(collected.status) && WTERMSIG(collected.status) == SIGKILL);
        } else {
            EXPECT_TRUE(WIFEXITED(collected.status) && WEXITSTATUS(collected.status) == 0);
        }
    }
}
