// The system thumbnail fallback: fresh cache entries, the installed thumbnailer run for real, and
// fake thumbnailers that misbehave.
#include "Platform/Thumbnails/ThumbnailGenerator.hpp"

#include "Platform/Thumbnails/ThumbnailCache.hpp"
#include "TestSupport/PNGBytes.hpp"
#include "ThumbnailFixtures.hpp"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

namespace {

using PNGBytes::declaredSize;
using PNGBytes::gradient;
using ThumbnailGenerator::ErrorKind;

// Gives an empty string when the file cannot be opened. The /proc polls below count an empty stat
// as a process that no longer exists, and a helpers file not yet made as size zero.
std::string readText(const std::filesystem::path& path) {
    std::ifstream stream(path);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

class SystemThumbnails : public ThumbnailFixtures::ScratchFolder {
protected:
    // Options that see only this test's thumbnailers and cache.
    ThumbnailGenerator::Options isolated(std::vector<std::filesystem::path> thumbnailers = {}) {
        // With no thumbnailer directories, no entry can be found, so a cache miss ends in
        // ErrorKind::noThumbnailer; the cache test relies on that.
        ThumbnailGenerator::Options options;
        options.thumbnailerDirectories = std::move(thumbnailers);
        options.cacheDirectory = folder_ / "cache";
        return options;
    }
    // A thumbnailer entry for PNG files that runs a shell script of this test.
    std::filesystem::path fakeThumbnailer(const std::string& script, const std::string& exec = "%i %o %s %u") {
        // Each call writes the same two files, so inside a loop each row replaces the previous
        // row's script. With the default Exec, the script gets $1 input path, $2 output path, $3
        // size and $4 URI, the order the argument test checks.
        auto program = executable("bin/fake-thumbnailer", "#!/bin/sh\n" + script);
        write("thumbnailers/fake.thumbnailer",
              "[Thumbnailer Entry]\nTryExec=" + program.string() + "\nExec=" + program.string() + " " + exec +
                  "\nMimeType=image/png;\n");
        return folder_ / "thumbnailers";
    }
};

// Needs a PNG thumbnailer installed under /usr/share/thumbnailers. A 300×200 picture asked for at
// 128 should come back with its long side at 128 and its 3:2 shape kept, about 128×85.
TEST_F(SystemThumbnails, runsTheInstalledThumbnailerForReal) {
    auto picture = write("picture.png", gradient(300, 200));
    auto thumbnail = ThumbnailGenerator::thumbnail(picture, 128, isolated({"/usr/share/thumbnailers"}));
    ASSERT_TRUE(thumbnail.ok()) << thumbnail.error().description();
    auto [width, height] = declaredSize(thumbnail.value());
    EXPECT_EQ(std::max(width, height), 128u);
    EXPECT_NEAR(static_cast<double>(width) / height, 1.5, 0.05);
    EXPECT_EQ(ThumbnailGenerator::mimeTypeOf(picture), "image/png");
}

TEST_F(SystemThumbnails, takesAFreshCacheEntryOfALargeEnoughSize) {
    auto picture = write("picture.png", gradient(40, 30));
    // The file's own mtime and size are written into the entries, so only the rows that change
    // them go stale.
    struct stat status {};
    ASSERT_EQ(::stat(picture.c_str(), &status), 0);
    std::string uri = ThumbnailCache::uriOf(picture);
    // The entry's file name is the MD5 hex digest of the file's URI plus .png; the hits show this
    // is the name the generator looks up.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
    std::string name = std::string(digest) + ".png";
    g_free(digest);
    std::string mtime = std::to_string(status.st_mtime), size = std::to_string(status.st_size);

    struct Row {
        const char* name;
        const char* folder;
        std::vector<std::pair<std::string, std::string>> texts;
        int maxPixel;
        bool hit;
    } rows[] = {
        {"fresh", "x-large", {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}}, 512, true},
        {"fresh, with size", "normal", {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}, {"Thumb::Size", size}}, 100, true},
        {"too small for the ask", "x-large", {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}}, 600, false},
        {"older than the file", "large", {{"Thumb::URI", uri}, {"Thumb::MTime", "1"}}, 200, false},
        {"another size", "large", {{"Thumb::URI", uri}, {"Thumb::MTime", mtime}, {"Thumb::Size", "1"}}, 200, false},
        {"another file", "large", {{"Thumb::URI", uri + "x"}, {"Thumb::MTime", mtime}}, 200, false},
        {"no time", "large", {{"Thumb::URI", uri}}, 200, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing the cache for each row stops an earlier row's entry from answering for this
        // one.
        std::filesystem::remove_all(folder_ / "cache");
        // The entry is always a 64×48 picture, so its folder name decides which sizes it may
        // serve: x-large answers 512 but not 600, and normal answers 100.
        auto entry = gradient(64, 48, row.texts);
        write(std::filesystem::path("cache") / row.folder / name, entry);
        auto thumbnail = ThumbnailGenerator::thumbnail(picture, row.maxPixel, isolated());
        // Every miss falls through to the thumbnailer search and ends in noThumbnailer, because
        // isolated() was given no directories.
        ASSERT_EQ(thumbnail.ok(), row.hit);
        if (row.hit)
            EXPECT_EQ(thumbnail.value(), entry);
        else
            EXPECT_EQ(thumbnail.error().kind, ErrorKind::noThumbnailer);
    }
}

TEST_F(SystemThumbnails, handsFileNamesOverAsSingleArgumentsWithoutInheritedDescriptors) {
    // A descriptor of ours without close-on-exec, as the response stream might be.
    int ours = ::open("/dev/null", O_RDONLY);
    // A number above 2 makes the /proc check look at this descriptor and not at stdin, stdout or
    // stderr, which the child gets anyway.
    ASSERT_GE(ours, 3);
    // The script writes each argument on its own line, exits 9 if it inherited our descriptor, and
    // copies its input to its output so the run succeeds.
    auto thumbnailers = fakeThumbnailer("for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > '" +
                                        (folder_ / "arguments.txt").string() + "'\n" +
                                        "[ -e /proc/$$/fd/" + std::to_string(ours) + " ] && exit 9\n" +
                                        "cp \"$1\" \"$2\"\n");
    // The name has a space, a semicolon, a command substitution and both quote marks. A shell
    // would split it or create pwned, but a single argument carries it unchanged.
    auto picture = write("a b;$(touch pwned)'\".png", gradient(20, 10));
    auto thumbnail = ThumbnailGenerator::thumbnail(picture, 64, isolated({thumbnailers}));
    ::close(ours);
    ASSERT_TRUE(thumbnail.ok()) << thumbnail.error().description();
    EXPECT_EQ(declaredSize(thumbnail.value()), (std::pair<std::uint32_t, std::uint32_t>{20, 10}));

    std::string arguments = readText(folder_ / "arguments.txt");
    // The generator picks the output path itself, so it is read back from the second line before
    // the whole list is compared.
    auto output = arguments.substr(arguments.find('\n') + 1);
    output = output.substr(0, output.find('\n'));
    // Exactly four lines means exactly four arguments, none split or merged: input, output, size
    // 64 and URI.
    EXPECT_EQ(arguments, picture.string() + "\n" + output + "\n64\n" + ThumbnailCache::uriOf(picture) + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(output).parent_path()));  // cleaned up
}

TEST_F(SystemThumbnails, reportsThumbnailersThatFail) {
    struct Row {
        const char* name;
        std::string script;
        ErrorKind kind;
        std::string message;
    } rows[] = {
        {"exit status", "exit 3\n", ErrorKind::failed, "the thumbnailer failed: it exited with status 3"},
        {"signal", "kill -TERM $$\n", ErrorKind::failed, "the thumbnailer failed: it was ended by signal 15"},
        {"no output", "exit 0\n", ErrorKind::noPicture, "the thumbnailer left no picture"},
        {"not a PNG", "echo text > \"$2\"\n", ErrorKind::noPicture, "the thumbnailer left no picture"},
        {"a link for output", "ln -s \"$1\" \"$2\"\n", ErrorKind::noPicture, "the thumbnailer left no picture"},
    };
    auto picture = write("picture.png", gradient(20, 10));
    // In the symlink row the output points at a valid PNG, yet the result is no picture, so an
    // output that is a link is refused, not followed. In the signal row, kill -TERM gives signal
    // 15 in the message.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto thumbnail = ThumbnailGenerator::thumbnail(picture, 64, isolated({fakeThumbnailer(row.script)}));
        ASSERT_FALSE(thumbnail.ok());
        EXPECT_EQ(thumbnail.error().kind, row.kind);
        EXPECT_EQ(thumbnail.error().description(), row.message);
    }

    auto text = write("notes.txt", std::string("plain words\n"));
    auto none = ThumbnailGenerator::thumbnail(text, 64, isolated({fakeThumbnailer("exit 0\n")}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().description(), "no thumbnailer is installed for text/plain");
    // Because of the embedded NUL, the name's C-string form stops at picture.png, a file that
    // exists. The generator still refuses it as notAFile and does not thumbnail the shorter name.
    auto cut = ThumbnailGenerator::thumbnail(picture.string() + std::string("\0.txt", 5), 64, isolated());
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, ErrorKind::notAFile);
    auto missing = ThumbnailGenerator::thumbnail(folder_ / "missing.png", 64, isolated());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::notAFile);
}

TEST_F(SystemThumbnails, killsAHangingThumbnailerAndWhatItStartedAtTwentySeconds) {
    auto helper = folder_ / "helper.pid";
    // The script starts a background sleep, records that pid for the check below, then sleeps
    // itself, so both would outlive the 20 s limit unless killed.
    auto thumbnailers = fakeThumbnailer("sleep 600 &\necho $! > '" + helper.string() + "'\nsleep 600\n");
    auto picture = write("picture.png", gradient(20, 10));
    ThumbnailGenerator::Options options = isolated({thumbnailers});
    // The timing bounds below assume this default limit.
    ASSERT_EQ(options.limit, std::chrono::seconds(20));

    auto started = std::chrono::steady_clock::now();
    auto thumbnail = ThumbnailGenerator::thumbnail(picture, 64, options);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(thumbnail.ok());
    EXPECT_EQ(thumbnail.error().description(), "the thumbnailer did not finish in time");
    // The 20 to 23 s window allows time for the kill after the deadline, but not for waiting out
    // either 600 s sleep.
    EXPECT_GE(waited, std::chrono::seconds(20));
    EXPECT_LT(waited, std::chrono::seconds(23));

    // The helper the thumbnailer started is killed with it (and reaped by whoever adopted it).
    pid_t pid = std::stoi(readText(helper));
    bool gone = false;
    // Polls for about 2 s (100 × 20 ms). In /proc/<pid>/stat the state letter follows the
    // parenthesis that closes the command name, so ") Z" marks a zombie: dead but not yet reaped.
    for (int attempt = 0; attempt < 100 && !gone; ++attempt) {
        std::string state = readText("/proc/" + std::to_string(pid) + "/stat");
        gone = state.empty() || state.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

// A thumbnailer's scratch files and cache go into its own folder, and it runs held to its address
// space.
TEST_F(SystemThumbnails, keepsTheThumbnailersFilesInItsFolderAndItsMemoryBounded) {
    auto seen = folder_ / "seen.txt";
    // ulimit -v prints the address-space limit in kilobytes, hence the division by 1024 below.
    auto thumbnailers = fakeThumbnailer("printf '%s\\n%s\\n%s\\n' \"$TMPDIR\" \"$XDG_CACHE_HOME\" \"$(ulimit -v)\" > '" +
                                        seen.string() + "'\ncp \"$1\" \"$2\"\n");
    auto picture = write("picture.png", gradient(20, 10));
    auto options = isolated({thumbnailers});
    options.temporaryDirectory = folder_ / "temporary";
    std::filesystem::create_directories(*options.temporaryDirectory);
    auto thumbnail = ThumbnailGenerator::thumbnail(picture, 64, options);
    ASSERT_TRUE(thumbnail.ok()) << thumbnail.error().description();
    std::istringstream lines(readText(seen));
    std::string temporary, cache, limit;
    std::getline(lines, temporary);
    std::getline(lines, cache);
    std::getline(lines, limit);
    // TMPDIR must be a folder made directly inside the given temporary directory, and
    // XDG_CACHE_HOME must be that same folder.
    EXPECT_EQ(std::filesystem::path(temporary).parent_path(), *options.temporaryDirectory);
    EXPECT_EQ(cache, temporary);
    EXPECT_EQ(limit, std::to_string(ThumbnailGenerator::maxThumbnailerBytes / 1024));
    // An empty directory afterwards means the per-run folder was removed once the thumbnailer
    // finished.
    EXPECT_TRUE(std::filesystem::is_empty(*options.temporaryDirectory));

    // The installed thumbnailer's copy of an X pixmap is made there too, and goes with the folder when
    // the service is killed as it reads.
    auto pixmap = folder_ / "large.xpm";
    {
        std::ofstream stream(pixmap);
        // A 3000×3000 XPM with two colours and one character per pixel, about 9 MB of text. The
        // real thumbnailer takes long enough to read it that the kill below lands while it reads.
        stream << "/* XPM */\nstatic char *p[] = {\n\"3000 3000 2 1\",\n\". c #ff0000\",\n\"# c #0000ff\",\n";
        const std::string row = "\"" + std::string(1500, '.') + std::string(1500, '#') + "\",\n";
        for (int line = 0; line < 3000; ++line) stream << row;
        stream << "};\n";
    }
    // The child plays the service so it can be sent SIGKILL, which it cannot catch; any cleanup
    // seen afterwards cannot be its own doing. It leaves through _exit, which skips the atexit and
    // stdio cleanup it would share with the parent.
    const pid_t service = ::fork();
    ASSERT_GE(service, 0);
    // Setting TMPDIR makes anything the service itself places there land in the watched folder as
    // well.
    if (service == 0) {
        ::setenv("TMPDIR", options.temporaryDirectory->c_str(), 1);
        auto installed = isolated({"/usr/share/thumbnailers"});
        installed.temporaryDirectory = options.temporaryDirectory;
        (void)ThumbnailGenerator::thumbnail(pixmap, 64, installed);
        ::_exit(0);
    }
    // Killed once the thumbnailer's copy is there (or after 10 s, where it never is).
    auto copyMade = [&] {
        // Searched at any depth, because the copy is made inside the thumbnailer's own folder
        // within the temporary directory.
        for (auto it = std::filesystem::recursive_directory_iterator(*options.temporaryDirectory,
                                                                     std::filesystem::directory_options::skip_permission_denied);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            if (it->path().filename().string().starts_with("gdkpixbuf-xpm-tmp")) return true;
        return false;
    };
    bool copied = false;
    // Polls up to 1000 times, sleeping 5 ms between checks.
    for (int wait = 0; wait < 1000 && !copied; ++wait) {
        copied = copyMade();
        if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    // After the kill, the folder gets about 5 s (500 × 10 ms) to empty.
    bool empty = false;
    for (int wait = 0; wait < 500 && !empty; ++wait) {
        empty = std::filesystem::is_empty(*options.temporaryDirectory);
        if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // copied must also hold; otherwise an empty folder would only show that the kill came before
    // anything was made.
    EXPECT_TRUE(copied);
    EXPECT_TRUE(empty);
}

// A service killed at any moment of a thumbnailer's start leaves no thumbnailer, nothing it
// started and no folder: the watcher runs before either is made.
TEST_F(SystemThumbnails, leavesNothingWhenTheServiceIsKilledAsTheThumbnailerStarts) {
    auto helpers = folder_ / "helpers.txt";
    // The helper is known by an argument of its own.
    auto thumbnailers = fakeThumbnailer("sleep 8585 &\necho $! >> '" + helpers.string() + "'\nwait\n");
    auto picture = write("picture.png", gradient(20, 10));
    auto options = isolated({thumbnailers});
    options.temporaryDirectory = folder_ / "temporary";
    // A service that outlived its signal would wait no longer than this.
    options.limit = std::chrono::seconds(5);
    std::filesystem::create_directories(*options.temporaryDirectory);
    // A fixed seed gives the same kill delays on every run.
    std::mt19937 random(85);
    // The signal depends on service % 3 and the timing on service % 4, so each signal meets both
    // timings. For example, services 3, 7 and 11 are all killed after their helper starts, by
    // SIGKILL, SIGTERM and SIGINT in turn.
    for (int service = 0; service < 120; ++service) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A run in the background of a shell has SIGINT ignored.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            (void)ThumbnailGenerator::thumbnail(picture, 64, options);
            ::_exit(0);
        }
        // Most are killed within 60 ms of their start; every fourth once its thumbnailer has started
        // the helper (a slow build may reach no thumbnailer within 60 ms at all).
        if (service % 4 == 3) {
            // Waits up to about 2 s for a new pid to be appended. The file does not exist at
            // first, which reads as size zero.
            const std::size_t before = readText(helpers).size();
            for (int wait = 0; wait < 1000 && readText(helpers).size() == before; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
            // A delay from 0 to just under 60 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        }
        ::kill(child, service % 3 == 0 ? SIGKILL : service % 3 == 1 ? SIGTERM : SIGINT);
        ::waitpid(child, nullptr, 0);
    }
    // A pid counts only if its command line still holds 8585 and it is not a zombie, since a
    // listed pid may by now belong to an unrelated process.
    auto helperRunning = [&] {
        std::istringstream pids(readText(helpers));
        for (std::string pid; std::getline(pids, pid);) {
            std::string command = readText("/proc/" + pid + "/cmdline");
            std::string state = readText("/proc/" + pid + "/stat");
            if (command.find("8585") != std::string::npos && state.find(") Z") == std::string::npos) return true;
        }
        return false;
    };
    bool clean = false;
    // Cleanup can lag behind the kills, so both conditions get about 5 s before the final checks.
    for (int wait = 0; wait < 500 && !clean; ++wait) {
        clean = std::filesystem::is_empty(*options.temporaryDirectory) && !helperRunning();
        if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::is_empty(*options.temporaryDirectory));
    EXPECT_FALSE(helperRunning());
    EXPECT_FALSE(readText(helpers).empty());  // some thumbnailers got as far as their helper
}

}  // namespace
